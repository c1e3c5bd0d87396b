#pragma once
// Whether the store works, as the requests find it. The operator's log gets one line when it
// starts failing (with the reason) and one when it works again, however many requests fail
// in between; the failed requests are counted per day. A store that fails now and then
// (some connections good, others not) is failing until a few seconds pass without a failure.
#include "log/line_writer.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::server {

class StoreHealth {
public:
    using Log = log::Sink;
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    // Lines go to stderr unless `log` is set; the wall clock unless `clock` is.
    explicit StoreHealth(Log log = {}, Clock clock = {});
    void set_log(Log log);

    // A change (or read) the store could not make.
    void failed(const std::string& reason);
    // One it made: cheap while nothing failed.
    void worked();
    bool failing() const { return m_failing.load(std::memory_order_relaxed); }
    // How long without a failure ends a failing spell.
    static constexpr qint64 kQuietMs = 3000;

    // Failed requests per UTC day ("2026-12-24"), oldest first, since the server started.
    std::vector<std::pair<QString, qint64>> failures_by_day() const;
    // Those not yet written to the store's daily counts, by the start of their UTC hour (ms),
    // taken away for writing; what could not be written is given back.
    bool has_unwritten() const { return m_unwritten_count.load(std::memory_order_relaxed) > 0; }
    // The same, left where they are: what the console adds to the stored counts.
    std::vector<std::pair<qint64, qint64>> unwritten() const;
    std::vector<std::pair<qint64, qint64>> take_unwritten();
    void give_back(const std::vector<std::pair<qint64, qint64>>& hours);

private:
    void write(const std::string& line) const;
    qint64 now() const;

    Log m_log;
    Clock m_clock;
    mutable log::LineWriter m_lines{20, [](int n) {
                                        return "velmora_server: " + std::to_string(n) +
                                               " more store lines left out";
                                    }};
    std::atomic<bool> m_failing{false};
    mutable std::mutex m_mutex;
    qint64 m_failing_since = 0;
    qint64 m_last_failure = 0;
    qint64 m_failures_now = 0; // in this spell
    std::map<QString, qint64> m_days;
    std::map<qint64, qint64> m_unwritten;
    std::atomic<qint64> m_unwritten_count{0};
};

} // namespace velmora::server
