#include "store/sqlite_tallies.h"

#include <chrono>

namespace velmora::server {

namespace {

qint64 steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Subtracts `taken` from `days`, dropping what comes to nothing.
template <class Days, class Taken> void take_back(Days& days, const Taken& taken)
{
    for (const auto& [key, n] : taken)
        if ((days[key] -= n) == 0)
            days.erase(key);
}

} // namespace

SqliteTallies::Counter& SqliteTallies::counter(SqliteConn& db, const QString& key)
{
    auto it = m_counters.find(key);
    if (it != m_counters.end())
        return *it;
    Counter c;
    Statement st(db, "SELECT window_start, count FROM limits WHERE key = ?1");
    st.bind(1, key);
    if (st.step())
        c = {st.integer(0), st.integer(1), true};
    return *m_counters.insert(key, c);
}

qint64 SqliteTallies::peek(SqliteConn& db, const LimitRule& rule, qint64 now)
{
    const Counter& c = counter(db, rule.key);
    return c.stored && c.start + rule.window_ms > now ? c.count : 0;
}

bool SqliteTallies::room(SqliteConn& db, const std::vector<LimitRule>& rules, qint64 now)
{
    for (const LimitRule& rule : rules)
        if (peek(db, rule, now) >= rule.max)
            return false;
    return true;
}

void SqliteTallies::charge(SqliteConn& db, const LimitRule& rule, qint64 now)
{
    Counter& c = counter(db, rule.key);
    m_job_counters.emplace_back(rule.key, c);
    // A new window starts with this event once the last one has passed.
    if (!c.stored || c.start + rule.window_ms <= now)
        c = {now, 1, true, c.dirty};
    else
        ++c.count;
    if (!c.dirty)
        m_dirty.push_back(rule.key);
    c.dirty = true;
}

void SqliteTallies::add_day(const QString& day, const QString& kind, qint64 n)
{
    m_days[{day, kind}] += n;
    m_job_days.emplace_back(std::pair{day, kind}, n);
    m_txn_days.emplace_back(std::pair{day, kind}, n);
    if (m_days_since < 0)
        m_days_since = steady_ms();
}

void SqliteTallies::begun(SqliteConn& db)
{
    m_txn_days.clear();
    m_writing_days = false;
    // Changes only when another connection committed: the counters kept may be out of
    // date. (The counts of the day only add up: what is kept is added to the file's.)
    Statement st(db, "PRAGMA data_version");
    const qint64 version = st.step() ? st.integer(0) : -1;
    if (version != m_data_version)
        forget_counters();
    m_data_version = version;
}

void SqliteTallies::job_begun()
{
    m_job_counters.clear();
    m_job_days.clear();
}

void SqliteTallies::job_undone()
{
    for (auto it = m_job_counters.rbegin(); it != m_job_counters.rend(); ++it)
        m_counters[it->first] = it->second;
    take_back(m_days, m_job_days);
    job_begun();
}

qint64 SqliteTallies::unwritten_for_ms() const
{
    return m_days_since < 0 ? -1 : std::max<qint64>(0, steady_ms() - m_days_since);
}

void SqliteTallies::before_commit(SqliteConn& db)
{
    for (const QString& key : m_dirty) {
        const auto it = m_counters.find(key);
        if (it == m_counters.end() || !it->dirty)
            continue; // given back
        it->dirty = false;
        Statement st(db, "INSERT INTO limits (key, window_start, count) VALUES (?1, ?2, ?3)"
                         " ON CONFLICT (key) DO UPDATE SET window_start = excluded.window_start,"
                         " count = excluded.count");
        st.bind(1, key).bind(2, it->start).bind(3, it->count).step();
    }
    m_dirty.clear();
    const bool due = m_write_now || m_days_every_ms <= 0 || unwritten_for_ms() >= m_days_every_ms;
    if (m_days.empty() || !due)
        return;
    for (const auto& [key, n] : m_days) {
        Statement st(db, "INSERT INTO daily_counts (day, kind, count) VALUES (?1, ?2, ?3)"
                         " ON CONFLICT (day, kind) DO UPDATE SET count = count + ?3");
        st.bind(1, key.first).bind(2, key.second).bind(3, n).step();
    }
    m_writing_days = true;
}

void SqliteTallies::committed()
{
    job_begun();
    m_txn_days.clear();
    if (m_writing_days || m_days.empty()) {
        m_days.clear();
        m_days_since = -1;
        m_write_now = false;
    }
    m_writing_days = false;
    if (m_counters.size() > kMaxKept)
        m_counters.clear(); // every one is written: nothing is lost
}

// The counters are read again; the transaction's counts of the day are taken back, those
// of earlier ones not yet written stay for a later one.
void SqliteTallies::rolled_back()
{
    forget_counters();
    take_back(m_days, m_txn_days);
    m_txn_days.clear();
    m_writing_days = false;
    if (m_days.empty())
        m_days_since = -1;
    job_begun();
}

void SqliteTallies::forget_counters()
{
    m_counters.clear();
    m_dirty.clear();
    job_begun();
}

} // namespace velmora::server
