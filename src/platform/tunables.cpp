#include "platform/tunables.h"

namespace velmora {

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
