/*
 * Compares the device and inode numbers in JOURNAL_STREAM with those of descriptor 2, and gives
 * lines a priority prefix only when both match.
 */
#include "log/journal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::server::journal {

bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    if (fstat(2, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

QString priority_prefix(Priority p)
{
    // Worked out once, at the first call; redirecting stderr afterwards does not change the
    // answer.
    static const bool journal = stderr_is_journal();
    if (!journal)
        return {};
    return QStringLiteral("<%1>").arg(int(p));
}

} // namespace velmora::server::journal
