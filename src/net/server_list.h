#pragma once
#include <QString>

namespace velmora::net {

// Chooses the server (A twice, then B twice), sets server_url and applies the
// configuration list to the main window. No trap: list errors go to the caller.
void load_server_list();

} // namespace velmora::net
