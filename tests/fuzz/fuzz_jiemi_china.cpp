// The hex-nibble decoder: it fails exactly when the last group is short; otherwise only
// the low four bits of each character's code matter, so the same text written with the
// characters "0" to "?" decodes alike.
#include "core/codepage.h"
#include "core/runtime_error.h"
#include "fuzz_support.h"
#include "utility/mycode.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString code = fuzz::utf16_of(data, size).left(256);
    QString result;
    try {
        result = mycode::jiemi_china(code);
        FUZZ_CHECK(code.size() % 4 == 0);
    } catch (const RuntimeError& e) {
        FUZZ_CHECK(e.number() == err::InvalidCall && code.size() % 4 != 0);
        return 0;
    }
    FUZZ_CHECK(result.size() >= code.size() / 4 && result.size() <= code.size() / 2);
    QString nibbles;
    for (const QChar c : code)
        nibbles += QChar(u'0' + (mycode::char_code(c) & 0xF));
    FUZZ_CHECK(mycode::jiemi_china(nibbles) == result);
    return 0;
}
