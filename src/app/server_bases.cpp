// The one unit that carries the build's server addresses (compile definitions of the
// program that links it), so that a client for other servers is one compile and a link.
#include "app/server_bases.h"

#include "platform/tunables.h"

namespace velmora::app {

void install_server_bases()
{
    set_build_server_bases(QStringLiteral(VELMORA_SERVER_A), QStringLiteral(VELMORA_SERVER_B));
}

} // namespace velmora::app
