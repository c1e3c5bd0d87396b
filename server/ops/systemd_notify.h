#pragma once
// What the server tells systemd: readiness and state changes (sd_notify).
#include <QString>

namespace velmora::server::systemd {

// Sends a state to the service manager ("READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=..."); nothing when the server was not started by systemd.
void notify(const QString& state);

} // namespace velmora::server::systemd
