#pragma once
// Whether a call raises the program's runtime error (with the given number, if any).
#include "core/runtime_error.h"

namespace velmora::test {

template <typename F> bool raises(F&& f, int number = -1)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        return number < 0 || e.number() == number;
    }
    return false;
}

} // namespace velmora::test
