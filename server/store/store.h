#pragma once
// The server's store: usage reports, live verification codes, orders and abuse counters.
// Two engines behind one interface: an embedded SQLite file (one server) and PostgreSQL
// (several servers sharing one database). Every statement binds its values; no text from a
// request is ever part of SQL.
#include "store/store_health.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::server {

struct Order {
    qint64 id = 0;
    QString created_at; // UTC, ISO 8601
    QString keyword;
    QString site;
    QString mail;
    QString install_id;
    QString peer;
    QString server_name;
};

struct Stats {
    qint64 installs = 0;
    qint64 reports = 0;
    qint64 orders = 0;
    qint64 orders_last_day = 0;
    qint64 live_codes = 0;
    QString last_order_at;
    std::vector<std::pair<QString, qint64>> orders_by_server;
};

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A counter of events under `key` (for instance "code requests from this peer") in a fixed
// window of `window_ms`; at most `max` events are let through per window. A request that a
// counter refuses charges none of its counters and writes nothing: the rules are checked in
// their order (the peer's first), and charged only when all of them let it through.
struct LimitRule {
    QString key;
    qint64 window_ms = 0;
    qint64 max = 0;
};

// A code request: the counters to charge, the new code and how many codes of one install id
// stay live (the latest ones; older ones are removed).
struct CodeIssue {
    std::vector<LimitRule> limits;
    QString install_id;
    // Whose code it is (the peer's address group): the latest `keep` codes stay live per
    // install id and peer, so that another address's requests never push out a customer's.
    QString peer;
    QString code;
    qint64 now_ms = 0;
    qint64 expires_ms = 0;
    int keep = 8;
    // And at most `keep_all` over all peers (see codes_beyond).
    int keep_all = 64;
};

// A keyword order: the counters of wrong codes, the code typed, the code that replaces it.
struct Redemption {
    // Orders let through (the peer's first); charged only for an order accepted.
    std::vector<LimitRule> order_limits;
    std::vector<LimitRule> wrong_code_limits;
    QString code;
    QString next_code;
    qint64 now_ms = 0;
    qint64 expires_ms = 0;
    int keep = 8;
    // The same bound for the used codes a resubmission is found by (where an engine keeps
    // them), per the code's owner and over all of them.
    int keep_all = 64;
    QString peer; // the owner of `next_code`, as in CodeIssue; the code typed may be anyone's
    Order order;  // id and created_at are set by the store
};

enum class Outcome {
    Accepted, // a new order; `next_code` is live
    Replayed, // the same order was accepted before: the same answer, no second order
    WrongCode,
    Limited, // refused by a counter, nothing checked or stored
};

// What happened on one day (UTC, "2026-12-24"), by kind: kDayReports, kDayCodes, kDayOrders,
// kDayRefusals. A row per day and kind; other kinds may be added by name.
struct DayCount {
    QString day;
    QString kind;
    qint64 count = 0;
};
inline constexpr const char* kDayReports = "usage reports";
inline constexpr const char* kDayCodes = "code requests";
inline constexpr const char* kDayOrders = "orders";
inline constexpr const char* kDayRefusals = "refusals";
// Requests the store could not serve: counted while it fails, written once it works again.
inline constexpr const char* kDayStoreFailures = "store failures";
// Reports, code requests, refusals and store failures are kept per UTC hour of their day,
// as the kind "refusals at 13" for 13:00 to 13:59, so that the console counts them by the
// days of its own zone. A row of the kind alone holds those stored before the hours were;
// the day's count is that row and its hours together. (Orders count from the orders.)
inline constexpr const char* kAtHour = " at ";
inline constexpr const char* kHourRefusals = "refusals at ";
// `kind` with the UTC hour of `ms`: "code requests at 09".
QString hour_kind(const QString& kind, qint64 ms);
// The kind an hour's row counts, and its hour; -1 for a row of the day alone.
std::pair<QString, int> kind_and_hour(const QString& kind);
// The rows by UTC day, then kind, each day's hours added to its count of the kind.
std::vector<DayCount> by_utc_day(const std::vector<DayCount>& rows);

struct RedeemResult {
    Outcome outcome = Outcome::WrongCode;
    QString next_code; // Accepted and Replayed
};

// Bounds on every wait for the database, below the client's 15 s phase: a statement (and on
// PostgreSQL the whole of one request's transaction, a commit waiting for a standby
// included) and a lock another session holds.
struct StoreLimits {
    qint64 statement_timeout_ms = 4000;
    qint64 lock_timeout_ms = 2000;
};

// The schema this build reads and writes.
inline constexpr int kSchemaVersion = 15;

// One engine. Implementations are thread-safe.
class StoreEngine {
public:
    virtual ~StoreEngine() = default;
    int version_at_open = 0; // before any migration
    virtual int schema_version() = 0;
    virtual void record_report(const QString& install_id, const QString& peer, qint64 now_ms) = 0;
    // False when a counter refused the request, which then changed nothing.
    virtual bool issue_code(const CodeIssue& issue) = 0;
    virtual RedeemResult redeem(const Redemption& r) = 0;

    // The same three, answered through `then` once the change is durable (or has failed:
    // the exception, and a default value). An engine that commits on a thread of its own
    // calls `then` there, later, and the caller's thread is free meanwhile; the default
    // runs the call on the caller's thread. `then` must be quick and must not call the
    // store back.
    template <class T> using Then = std::function<void(T, std::exception_ptr)>;
    // A report of an install id not seen before is let through by `new_ids` (none: an
    // empty key); false when it refused the report, which then changed nothing.
    virtual void record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                                    Then<bool> then, const LimitRule& new_ids = {});
    virtual void issue_code_then(const CodeIssue& issue, Then<bool> then);
    virtual void redeem_then(const Redemption& r, Then<RedeemResult> then);

    // The live codes of an install id, newest first.
    virtual std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) = 0;
    virtual std::vector<Order> orders() = 0;
    virtual Stats stats(qint64 now_ms) = 0;

    // Room for the store: the bytes free on the SQLite file's filesystem, and the size of
    // the PostgreSQL database; -1 where an engine has no such figure.
    virtual qint64 free_bytes() { return -1; }
    virtual qint64 database_bytes() { return -1; }

    // Adds `n` to the day's count of `kind`. Reports, codes and orders are counted by the
    // store itself, with the change they count; this is for the others (refusals, which
    // write nothing each, are added up and counted now and then).
    virtual void count_day_then(const QString& kind, qint64 n, qint64 now_ms, Then<bool> then) = 0;
    // The counts of the days from `from_day` to `to_day` (UTC, "YYYY-MM-DD", both included),
    // by day, then kind: the hours summed into their day (by_utc_day).
    virtual std::vector<DayCount> daily_counts(const QString& from_day, const QString& to_day) = 0;
};

// Runs `call` and gives its value to `then`, or its failure with a default value.
template <class T, class F> void answer(const StoreEngine::Then<T>& then, F call)
{
    T value{};
    try {
        value = call();
    } catch (...) {
        then(T{}, std::current_exception());
        return;
    }
    then(std::move(value), nullptr);
}

class Store {
public:
    enum class Schema {
        Migrate, // bring an older schema up to date (the server, "migrate")
        Current, // use as it is; an older schema is refused too (operator reads)
    };
    // `db` is a SQLite file path, or "postgresql://..." / "postgres://..." (a libpq URI), or
    // "postgresql:" alone for the PG* environment. A schema newer than this build's is
    // refused. Throws StoreError.
    explicit Store(const QString& db, Schema schema = Schema::Migrate, StoreLimits limits = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static bool is_postgres(const QString& db);
    // `db` for a log line: a PostgreSQL address without its password.
    static QString display_name(const QString& db);
    // Applies the migrations and returns the versions before and after.
    static std::pair<int, int> migrate(const QString& db);

    StoreEngine& engine() { return *m_engine; }
    // Told of every change's outcome: the log lines and the count of failures.
    StoreHealth& health() { return m_health; }
    int schema_version() { return m_engine->schema_version(); }

    void record_report(const QString& install_id, const QString& peer, qint64 now_ms)
    {
        m_engine->record_report(install_id, peer, now_ms);
    }
    bool issue_code(const CodeIssue& issue) { return m_engine->issue_code(issue); }
    RedeemResult redeem(const Redemption& r) { return m_engine->redeem(r); }
    void record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                            StoreEngine::Then<bool> then, const LimitRule& new_ids = {})
    {
        m_engine->record_report_then(install_id, peer, now_ms, told(std::move(then)), new_ids);
    }
    void count_day_then(const QString& kind, qint64 n, qint64 now_ms, StoreEngine::Then<bool> then)
    {
        m_engine->count_day_then(kind, n, now_ms, told(std::move(then)));
    }
    std::vector<DayCount> daily_counts(const QString& from_day, const QString& to_day)
    {
        return m_engine->daily_counts(from_day, to_day);
    }
    qint64 free_bytes() { return m_engine->free_bytes(); }
    qint64 database_bytes() { return m_engine->database_bytes(); }
    void issue_code_then(const CodeIssue& issue, StoreEngine::Then<bool> then)
    {
        m_engine->issue_code_then(issue, told(std::move(then)));
    }
    void redeem_then(const Redemption& r, StoreEngine::Then<RedeemResult> then)
    {
        m_engine->redeem_then(r, told(std::move(then)));
    }
    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms)
    {
        return m_engine->live_codes(install_id, now_ms);
    }
    std::vector<Order> orders() { return m_engine->orders(); }
    Stats stats(qint64 now_ms) { return m_engine->stats(now_ms); }

private:
    // `then`, after telling the health of the outcome.
    template <class T> StoreEngine::Then<T> told(StoreEngine::Then<T> then)
    {
        return [this, then = std::move(then)](T value, std::exception_ptr e) {
            if (e)
                m_health.failed(describe(e));
            else
                m_health.worked();
            then(std::move(value), e);
            if (!e)
                write_failures();
        };
    }
    static std::string describe(const std::exception_ptr& e);
    // The failures counted while the store failed, into its daily counts once it works
    // again; kept for later when that fails too.
    void write_failures();

    StoreHealth m_health;
    std::unique_ptr<StoreEngine> m_engine;
};

// One of an install id's codes, with its owner (the peer group that asked for it).
struct HeldCode {
    qint64 id = 0;
    QString peer;
};
// The ids of the codes in `held` (oldest first) that go so that at most `bound` stay, with
// `stay_id` (the code just added or used) among them. The peer holding the most goes first,
// its oldest code. Once each peer holds one, the newest other one goes: a stranger asking
// from ever more addresses only pushes out the codes of that flood, never one that was
// there before it.
std::vector<qint64> codes_beyond(std::vector<HeldCode> held, int bound, qint64 stay_id);

// Engines; Store picks one by the form of `db`.
std::unique_ptr<StoreEngine> open_sqlite(const QString& path, Store::Schema schema,
                                         const StoreLimits& limits = {});
std::unique_ptr<StoreEngine> open_postgres(const QString& conninfo, Store::Schema schema,
                                           const StoreLimits& limits = {});

// UTC ISO 8601 with milliseconds, as stored.
QString iso_time(qint64 ms);
// The UTC day of `ms`, "YYYY-MM-DD".
QString iso_day(qint64 ms);

} // namespace velmora::server
