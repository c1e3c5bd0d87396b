#include "net/server_list.h"

#include "startup/run_state.h"

namespace velmora::net {

void load_server_list() { run_state().server_url = QStringLiteral(VELMORA_SERVER_A); }

} // namespace velmora::net
