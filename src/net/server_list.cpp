#include "net/server_list.h"

#include "startup/run_state.h"

namespace velmora::net {

ServerBases& server_bases()
{
    static ServerBases bases;
    return bases;
}

void load_server_list() { run_state().server_url = server_bases().a; }

} // namespace velmora::net
