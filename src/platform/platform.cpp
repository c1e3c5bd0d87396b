/*
 * Hands out the installed platform, or else one QtPlatform, built at the first call that finds
 * none installed.
 */
#include "platform/platform.h"

#include "platform/qt_platform.h"

namespace velmora {

Platform::~Platform() = default;

namespace {
Platform* g_installed = nullptr;
}

Platform& platform()
{
    if (g_installed)
        return *g_installed;
    static QtPlatform real;
    return real;
}

Platform* setPlatform(Platform* p)
{
    Platform* old = g_installed;
    g_installed = p;
    return old;
}

} // namespace velmora
