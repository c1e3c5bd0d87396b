#include "ops/systemd_notify.h"

#include <systemd/sd-daemon.h>

namespace velmora::server::systemd {

void notify(const QString& state)
{
    // Keeps NOTIFY_SOCKET: a reload or the stop later sends again.
    sd_notify(0, state.toUtf8().constData());
}

} // namespace velmora::server::systemd
