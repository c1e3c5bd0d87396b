#pragma once
// What the server tells systemd: readiness and state changes (sd_notify), and the priority
// of the lines it writes to the journal.
#include <QString>

namespace velmora::server::systemd {

// Sends a state to the service manager ("READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=..."); nothing when the server was not started by systemd.
void notify(const QString& state);

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// True when standard error is the journal's stream (JOURNAL_STREAM names it): only then do
// lines carry the "<N>" prefix the journal reads as their priority. A terminal, a file or a
// pipe that stderr was redirected to gets the plain line.
bool stderr_is_journal();

// "<3>" for an error line when stderr is the journal, else "".
QString priority_prefix(Priority p);

} // namespace velmora::server::systemd
