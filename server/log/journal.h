#pragma once
// The priority of the lines the server writes to the journal.
#include <QString>

namespace velmora::server::journal {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// True when standard error is the journal's stream (JOURNAL_STREAM names it): only then do
// lines carry the "<N>" prefix the journal reads as their priority. A terminal, a file or a
// pipe that stderr was redirected to gets the plain line.
bool stderr_is_journal();

// "<3>" for an error line when stderr is the journal, else "".
QString priority_prefix(Priority p);

} // namespace velmora::server::journal
