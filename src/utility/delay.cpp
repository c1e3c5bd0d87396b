#include "core/runtime_error.h"
#include "platform/platform.h"
#include "utility/mycode.h"

#include <cmath>
#include <random>

namespace mycode {

void yanshi(double ys_time)
{
    using velmora::platform;
    try {
        const double ms = ys_time * 1000.0;
        // Nothing to wait for: no sleep, no event handling. NaN and infinities too.
        if (!std::isfinite(ms) || ms <= 0)
            return;
        const double target = platform().msClock() + ms;
        if (!(target > platform().msClock()))
            return;
        do {
            platform().sleepMs(1);
            platform().pumpEvents();
        } while (platform().msClock() < target);
    } catch (const velmora::RuntimeError&) {
    }
}

QString get_sjm(int16_t cd)
{
    using velmora::platform;
    platform().pumpEvents();
    if (cd < 0)
        velmora::err::raise(velmora::err::InvalidCall);
    // Re-seeded from the time of day at every call.
    const float seed = float(platform().secondsSinceMidnight());
    std::mt19937 gen(std::uint32_t(seed * 1000.0f));
    // 24 random bits over 2^24: exact in single precision and never 1 (a float
    // uniform distribution can round up to 1).
    const float r = float(gen() >> 8) * (1.0f / 16777216.0f);
    const double v = std::floor(double(r) * 999999.0) + 999999.0;
    const QString digits = QString::number(qint64(v));
    return cd >= digits.size() ? digits : digits.right(cd);
}

} // namespace mycode
