#pragma once
// The shared engine: PostgreSQL through libpq, for several servers on one database. Each
// change is one transaction on a pooled connection; a code is taken by a conditional DELETE
// inside that transaction, so two servers can never both accept it. The changes a request
// makes run on the engine's own database threads, one per pooled connection: the request's
// HTTP connection waits suspended meanwhile, so a slow or stuck database never holds the
// threads that serve list.txt. Each change is answered within the statement time-out,
// whatever the database does. An order and a code request are one statement each (functions
// the migrations install): one round trip. Texts are text columns (UTF-8), readable by the
// operator's own SQL; the service refuses a request whose fields hold a NUL, which a text
// column cannot.
#include "store/pg_conn.h"
#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora::server {

class PgEngine : public StoreEngine {
public:
    // Connects and migrates (or checks) the schema. Throws StoreError.
    PgEngine(const QString& conninfo, Store::Schema schema, const StoreLimits& limits = {});
    // Answers what is queued as failed, and stops the threads.
    ~PgEngine() override;

    int schema_version() override;
    void record_report(const QString& install_id, const QString& peer, qint64 now_ms) override;
    bool report(const QString& install_id, const QString& peer, qint64 now_ms,
                const LimitRule& new_ids);
    static void report_row(PGconn* c, const QString& install_id, const QString& peer,
                           qint64 now_ms);
    bool issue_code(const CodeIssue& ci) override;
    RedeemResult redeem(const Redemption& r) override;
    void record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                            Then<bool> then, const LimitRule& new_ids = {}) override;
    void count_day_then(const QString& kind, qint64 n, qint64 now_ms, Then<bool> then) override;
    qint64 database_bytes() override;
    std::vector<DayCount> daily_counts(const QString& from_day, const QString& to_day) override;
    void issue_code_then(const CodeIssue& ci, Then<bool> then) override;
    void redeem_then(const Redemption& r, Then<RedeemResult> then) override;
    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) override;
    std::vector<Order> orders() override;
    Stats stats(qint64 now_ms) override;

private:
    static Stats stats_in(PGconn* c, qint64 now_ms);
    // Durable: BEGIN, the body's statements, COMMIT. Single: the body runs one statement
    // through run_committed, a transaction of its own: one round trip.
    enum class Tx { Durable, Single };
    // Runs `body` in one transaction, again on a deadlock, a serialization failure or a
    // broken connection while time is left. Every commit waits until it is on disk (and on a
    // synchronous standby). `bounded`: within the time limits (changes), or as long as it
    // takes (the operator's reads of the whole store).
    template <class F>
    std::invoke_result_t<F, PGconn*> transaction(F body, Tx tx = Tx::Durable, bool bounded = true);
    void prune_now_and_then(qint64 now, const std::vector<LimitRule>& rules);

    // A change for the database threads; `run` answers it, `fail` when its time ran out
    // before a thread was free.
    struct Job {
        PgClock::time_point deadline;
        std::function<void()> run;
        std::function<void(std::exception_ptr)> fail;
    };
    void submit(Job job);
    void work();
    PgClock::duration budget() const;

    StoreLimits m_limits;
    PgPool m_pool;
    std::mutex m_jobs_mutex;
    std::condition_variable m_jobs_ready;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::mutex m_prune_mutex;
    qint64 m_last_prune = 0;
    qint64 m_longest_window = 3600'000;
    // Last: they start once everything above exists.
    std::vector<std::thread> m_workers;
};

} // namespace velmora::server
