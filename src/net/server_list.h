#pragma once
#include <QString>

namespace velmora::net {

// The two fixed base addresses, from the build. Tests point them at loopback servers.
struct ServerBases {
    QString a = QStringLiteral(VELMORA_SERVER_A);
    QString b = QStringLiteral(VELMORA_SERVER_B);
};
ServerBases& server_bases();

// The build's own version; a list announcing a greater one forces an upgrade.
inline constexpr double kBuildVersion = 20170826;

// The value of a tag: from its first occurrence to its second, or to the end of the
// list when it occurs once. Absent tags give nothing.
struct TagValue {
    bool present = false;
    QString value;
};
TagValue tag_value(const QString& list, const QString& tag);

// Chooses the server (A twice, then B twice), sets server_url and applies the
// configuration list to the main window. No trap: list errors go to the caller.
void load_server_list();

} // namespace velmora::net
