#pragma once
// The embedded engine: one SQLite file in WAL mode. Every change goes through one writer
// thread (sqlite_writer.h); a caller is answered only once the transaction holding its
// change is on disk. Reads use connections of their own, from a small pool.
#include "store/sqlite_conn.h"
#include "store/sqlite_tallies.h"
#include "store/sqlite_writer.h"
#include "store/store.h"

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace velmora::server {

class SqliteEngine : public StoreEngine {
public:
    // Creates the file (owner-only) when `schema` allows it. A path that SQLite would keep
    // in memory is refused: the orders would be lost. Throws StoreError.
    SqliteEngine(const QString& path, Store::Schema schema, const StoreLimits& limits = {});
    ~SqliteEngine() override;

    int schema_version() override;
    void record_report(const QString& install_id, const QString& peer, qint64 now_ms) override;
    bool issue_code(const CodeIssue& c) override;
    RedeemResult redeem(const Redemption& r) override;
    void record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                            Then<bool> then, const LimitRule& new_ids = {}) override;
    void count_day_then(const QString& kind, qint64 n, qint64 now_ms, Then<bool> then) override;
    qint64 free_bytes() override;
    std::vector<DayCount> daily_counts(const QString& from_day, const QString& to_day) override;
    void issue_code_then(const CodeIssue& c, Then<bool> then) override;
    void redeem_then(const Redemption& r, Then<RedeemResult> then) override;
    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) override;
    std::vector<Order> orders() override;
    Stats stats(qint64 now_ms) override;

private:
    // The changes, run on the writer.
    bool report_in(SqliteConn& db, const QString& install_id, const QString& peer, qint64 now_ms,
                   const LimitRule& new_ids = {});
    bool issue_in(SqliteConn& db, const CodeIssue& c);
    RedeemResult redeem_in(SqliteConn& db, const Redemption& r);
    void count_day(const char* kind, qint64 n, qint64 now_ms);
    // Into the kind's row of the UTC hour (hour_kind).
    void count_hour(const char* kind, qint64 n, qint64 now_ms);
    void prune_now_and_then(SqliteConn& db, qint64 now, const std::vector<LimitRule>& rules);
    static Stats stats_in(SqliteConn& db, qint64 now_ms);

    // A reader connection for the time of `f`.
    template <class F> std::invoke_result_t<F, SqliteConn&> read(F f);
    std::unique_ptr<SqliteConn> take_reader();
    void give_back(std::unique_ptr<SqliteConn> db);

    QString m_path;
    int m_busy_ms;
    // Touched by the writer thread only. The counts of the day are written at most once a
    // second: a page fewer for every commit of a single order.
    SqliteTallies m_tallies{1000};
    qint64 m_last_prune = 0;
    qint64 m_longest_window = 3600'000;
    std::mutex m_reader_mutex;
    std::vector<std::unique_ptr<SqliteConn>> m_readers;
    // Last: its thread stops first, while the rest still exists.
    std::unique_ptr<SqliteWriter> m_writer;
};

} // namespace velmora::server
