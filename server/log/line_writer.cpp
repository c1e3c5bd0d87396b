/*
 * Limits output per clock second with one set of counters, shared by all callers under a mutex.
 * write() asks admit() first and emits its line after the lock is released. No timer runs: the
 * count of dropped lines comes out only when a call arrives in another second.
 */
#include "log/line_writer.h"

#include <QDateTime>

#include <cstdio>

namespace velmora::server::log {

void write_stderr(const std::string& line)
{
    // One call per line, so that lines of several threads never interleave.
    std::fprintf(stderr, "%s\n", line.c_str());
}

LineWriter::LineWriter(int per_second, std::function<std::string(int)> left_out,
                       std::function<qint64()> clock)
    : m_per_second(per_second), m_left_out(std::move(left_out)), m_clock(std::move(clock))
{}

bool LineWriter::admit(const Sink& sink, int per_second)
{
    const int limit = per_second > 0 ? per_second : m_per_second;
    std::lock_guard l(m_mutex);
    const qint64 second = (m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch()) / 1000;
    if (second != m_second) {
        if (m_dropped > 0) {
            const std::string line = m_left_out(m_dropped);
            // Runs while m_mutex is held, so the sink must not call back into this writer.
            sink ? sink(line) : write_stderr(line);
        }
        m_second = second;
        m_shown = 0;
        m_dropped = 0;
    }
    // With a limit of 2, the third call in a second raises m_shown to 3 and is dropped.
    if (++m_shown > limit) {
        ++m_dropped;
        return false;
    }
    return true;
}

bool LineWriter::write(const std::string& line, const Sink& sink, int per_second)
{
    if (!admit(sink, per_second))
        return false;
    sink ? sink(line) : write_stderr(line);
    return true;
}

} // namespace velmora::server::log
