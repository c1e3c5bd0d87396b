/*
 * Keeps the build's two server bases and the one shared Tunables that takes its defaults from
 * them.
 */
#include "platform/tunables.h"

namespace velmora {

namespace {
QString& base(int which)
{
    static QString bases[2];
    return bases[which];
}
} // namespace

void set_build_server_bases(const QString& a, const QString& b)
{
    base(0) = a;
    base(1) = b;
    // Tunables copies the bases when constructed, so one built earlier would keep the old pair.
    reset_tunables();
}

const QString& build_server_a()
{
    return base(0);
}

const QString& build_server_b()
{
    return base(1);
}

Tunables& tunables()
{
    static Tunables t;
    return t;
}

void reset_tunables()
{
    tunables() = Tunables{};
}

} // namespace velmora
