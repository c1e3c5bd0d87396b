#pragma once
// The secret of the console's device cookies, kept in a file of the server's state so that
// the operators' browsers stay known across restarts.
#include "ops/settings.h"

#include <QByteArray>
#include <QString>

namespace velmora::server {

// The key file: in the state folder that systemd gives the service, else beside a SQLite
// store; empty where there is neither (a PostgreSQL store, by hand).
QString device_key_file(const ServerSettings& s);
// The key of `file`, made (owner-only) when there is none; with no file, or one that cannot
// be read or made, a key for this run, said in `warning`.
QByteArray device_key(const QString& file, QString* warning);

} // namespace velmora::server
