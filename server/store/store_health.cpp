#include "store/store_health.h"

#include "log/journal.h"
#include "log/line_writer.h"
#include "log/operator_text.h"

#include <QDateTime>

#include <cstdio>

namespace velmora::server {

StoreHealth::StoreHealth(Log log, Clock clock) : m_log(std::move(log)), m_clock(std::move(clock)) {}

void StoreHealth::set_log(Log log)
{
    std::lock_guard l(m_mutex);
    m_log = std::move(log);
}

qint64 StoreHealth::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void StoreHealth::write(const std::string& line) const
{
    m_lines.write(line, m_log);
}

void StoreHealth::failed(const std::string& reason)
{
    const qint64 t = now();
    std::lock_guard l(m_mutex);
    const QString day = QDateTime::fromMSecsSinceEpoch(t, Qt::UTC).date().toString(Qt::ISODate);
    ++m_days[day];
    constexpr qint64 kHourMs = 3600 * 1000;
    ++m_unwritten[t - (t % kHourMs + kHourMs) % kHourMs];
    ++m_unwritten_count;
    ++m_failures_now;
    m_last_failure = t;
    if (m_failing.load(std::memory_order_relaxed))
        return;
    m_failing.store(true, std::memory_order_relaxed);
    m_failing_since = t;
    // The reason may quote a file name or a server's message: escaped like request text.
    write(journal::priority_prefix(journal::Priority::Error).toStdString() +
          "velmora_server: the store is failing: " + log_escape(reason) +
          " (requests that need it are answered as failures; the next line says when it works "
          "again)");
}

void StoreHealth::worked()
{
    // The usual case, a working store, ends here without taking the lock.
    if (!m_failing.load(std::memory_order_relaxed))
        return;
    const qint64 t = now();
    std::lock_guard l(m_mutex);
    // Checked again because another thread may have ended the spell meanwhile. With failures at 0
    // and 2000 ms, a success at 4000 changes nothing, while one at 5000 ends the spell and reports
    // 2.0 s.
    if (!m_failing.load(std::memory_order_relaxed) || t - m_last_failure < kQuietMs)
        return;
    m_failing.store(false, std::memory_order_relaxed);
    char text[160];
    std::snprintf(text, sizeof text,
                  "velmora_server: the store works again, after %lld failed requests in %.1f s",
                  static_cast<long long>(m_failures_now),
                  double(m_last_failure - m_failing_since) / 1000.0);
    m_failures_now = 0;
    write(text);
}

std::vector<std::pair<QString, qint64>> StoreHealth::failures_by_day() const
{
    std::lock_guard l(m_mutex);
    // ISO day names sort by date, so the map's order is oldest first.
    return {m_days.begin(), m_days.end()};
}

std::vector<std::pair<qint64, qint64>> StoreHealth::unwritten() const
{
    std::lock_guard l(m_mutex);
    return {m_unwritten.begin(), m_unwritten.end()};
}

std::vector<std::pair<qint64, qint64>> StoreHealth::take_unwritten()
{
    std::lock_guard l(m_mutex);
    std::vector<std::pair<qint64, qint64>> out(m_unwritten.begin(), m_unwritten.end());
    m_unwritten.clear();
    m_unwritten_count = 0;
    return out;
}

void StoreHealth::give_back(const std::vector<std::pair<qint64, qint64>>& hours)
{
    std::lock_guard l(m_mutex);
    for (const auto& [hour, n] : hours) {
        m_unwritten[hour] += n;
        m_unwritten_count += n;
    }
}

} // namespace velmora::server
