#pragma once
#include <QString>

namespace velmora::net {

// The two fixed base addresses, from the build. Tests point them at loopback servers.
struct ServerBases {
    QString a = QStringLiteral(VELMORA_SERVER_A);
    QString b = QStringLiteral(VELMORA_SERVER_B);
};
ServerBases& server_bases();

// Chooses the server (A twice, then B twice), sets server_url and applies the
// configuration list to the main window. No trap: list errors go to the caller.
void load_server_list();

} // namespace velmora::net
