#include "store/pg_engine.h"

#include "store/pg_schema.h"

#include <optional>

namespace velmora::server {

namespace {

constexpr int kPoolSize = 16;

// "$3", "r0": a name with a number appended, not prepended to, since GCC 12 at -O3 takes
// the prepending operator+ for an overlapping copy (a false -Werror=restrict).
std::string numbered(const char* name, size_t n)
{
    std::string out = name;
    out += std::to_string(n);
    return out;
}

// Charges each rule that has room (a new install id's report), in one statement that is all
// or nothing. Check and charge in one statement hold the limit exactly under any number of
// concurrent requests: the row's lock orders them, and each sees the count the one before
// it left. False when a rule had no room, and nothing is charged. A rule already full is seen by
// the statement's first read, and then nothing is inserted or locked at all: a refusal writes no
// row and no WAL, however many come. Only a request that lost the last place to another one between
// that read and its charge fails on purpose (a division by zero that only a missing charge makes),
// which undoes what it charged. (Inside a transaction, the caller then rolls back.)
bool charge_all(PGconn* c, const std::vector<LimitRule>& rules, qint64 now)
{
    std::vector<Arg> args{Arg(now)};
    std::vector<std::string> parts;
    std::string full = "false";
    std::string sum = "0::bigint";
    for (size_t i = 0; i < rules.size(); ++i) {
        const LimitRule& rule = rules[i];
        if (rule.max <= 0)
            return false;
        const std::string k = numbered("$", args.size() + 1);
        const std::string w = numbered("$", args.size() + 2);
        const std::string m = numbered("$", args.size() + 3);
        args.insert(args.end(), {Arg(rule.key), Arg(rule.window_ms), Arg(rule.max)});
        full += " OR EXISTS (SELECT 1 FROM limits WHERE key = " + k + " AND window_start + " + w +
                " > $1 AND count >= " + m + ")";
        const std::string r = numbered("r", i);
        parts.push_back(r + " AS (INSERT INTO limits (key, window_start, count) SELECT " + k +
                        ", $1, 1 WHERE NOT (SELECT is_full FROM f) ON CONFLICT (key) DO UPDATE" +
                        " SET count = CASE WHEN limits.window_start + " + w + " <= $1 THEN 1" +
                        " ELSE limits.count + 1 END, window_start = CASE WHEN" +
                        " limits.window_start + " + w + " <= $1 THEN $1 ELSE" +
                        " limits.window_start END WHERE limits.window_start + " + w +
                        " <= $1 OR limits.count < " + m + " RETURNING 1)");
        sum += " + (SELECT count(*) FROM " + r + ")";
    }
    if (parts.empty())
        return true;
    std::string sql = "WITH f AS (SELECT " + full + " AS is_full)";
    for (const std::string& part : parts)
        sql += ", " + part;
    sql += " SELECT CASE WHEN (SELECT is_full FROM f) THEN 0 ELSE 1 / (CASE WHEN " + sum + " = " +
           std::to_string(rules.size()) + " THEN 1 ELSE 0 END) END";
    try {
        return run(c, sql.c_str(), args).integer(0, 0) == 1;
    } catch (const PgError& e) {
        if (e.sqlstate == "22012")
            return false;
        throw;
    }
}

// Into the connection's own row of the day's counts: concurrent requests never wait for
// each other there.
void count_day(PGconn* c, const char* kind, qint64 n, qint64 now)
{
    run(c, "SELECT velmora_count_day($1, $2, $3)", {iso_day(now), QString::fromUtf8(kind), n});
}

// The rules as three array parameters: their keys, windows and bounds.
void add_rules(std::vector<Arg>& args, const std::vector<LimitRule>& rules)
{
    std::vector<QString> keys;
    std::vector<qint64> windows, maxes;
    for (const LimitRule& rule : rules) {
        keys.push_back(rule.key);
        windows.push_back(rule.window_ms);
        maxes.push_back(rule.max);
    }
    args.emplace_back(keys);
    args.emplace_back(windows);
    args.emplace_back(maxes);
}

// A rule another request filled between the check and the charge: nothing was written.
bool lost_the_last_place(const PgError& e)
{
    return e.sqlstate == "VL429";
}

// The requests of every customer, prepared on each connection.
const Prepared kIssueCode{"velmora_issue_code",
                          "SELECT velmora_issue_code($1, $2, $3, $4, $5, $6, $7, $8, $9,"
                          " $10::int, $11::int, $12, $13)::int"};
const Prepared kRedeem{"velmora_redeem",
                       "SELECT outcome, answer FROM velmora_redeem($1, $2, $3, $4, $5, $6, $7,"
                       " $8, $9, $10, $11, $12, $13::int, $14::int, $15, $16, $17, $18, $19, $20,"
                       " $21, $22)"};

// A rule without room: the transaction is rolled back, so the rules charged before it in
// that transaction are not charged either.
struct NoRoom {};

} // namespace

// The whole of a request's wait: for a free connection, a new one, its statements, and the
// commit.
PgClock::duration PgEngine::budget() const
{
    return std::chrono::milliseconds(m_limits.statement_timeout_ms);
}

// Each body is safe to run twice: a redemption whose first commit did land finds its own
// order and answers the same. A commit that may have landed on the primary alone
// (unconfirmed by its standby) or whose answer never came is not run again: answering it
// would acknowledge an order a fail-over could lose.
template <class F>
std::invoke_result_t<F, PGconn*> PgEngine::transaction(F body, Tx tx, bool bounded)
{
    // Single: the body's one statement is its own transaction (run_committed), no BEGIN or
    // COMMIT around it, and nothing to roll back when it fails.
    const bool wrapped = tx == Tx::Durable;
    std::optional<PgDeadline> deadline;
    if (bounded && !PgDeadline::current())
        deadline.emplace(PgClock::now() + budget());
    for (int attempt = 0;; ++attempt) {
        PgConn c = m_pool.acquire();
        try {
            if (wrapped)
                run(c.get(), "BEGIN");
            if (wrapped && !bounded)
                run(c.get(), "SET LOCAL statement_timeout TO 0");
            auto result = body(c.get());
            if (wrapped)
                commit(c.get());
            m_pool.release(std::move(c));
            return result;
        } catch (const PgError& e) {
            using Kind = PgError::Kind;
            const bool broken = e.kind == Kind::Broken || e.kind == Kind::TimedOut ||
                                PQstatus(c.get()) != CONNECTION_OK;
            if (e.kind == Kind::TimedOut && c)
                m_pool.timed_out(c.get());
            if (broken || (wrapped && !run_quietly(c.get(), "ROLLBACK")))
                c.reset();
            m_pool.release(std::move(c));
            const bool again = (e.sqlstate == "40P01" || e.sqlstate == "40001" || broken) &&
                               e.kind != Kind::TimedOut && e.kind != Kind::Unconfirmed;
            const PgClock::time_point* until = PgDeadline::current();
            if (!again || attempt >= 3 || (until && PgClock::now() >= *until))
                throw;
        } catch (...) {
            if (wrapped && !run_quietly(c.get(), "ROLLBACK"))
                c.reset();
            m_pool.release(std::move(c));
            throw;
        }
    }
}

PgEngine::PgEngine(const QString& conninfo, Store::Schema schema, const StoreLimits& limits)
    : m_limits(limits), m_pool(conninfo.toUtf8(), kPoolSize, limits)
{
    PgConn c = m_pool.connect();
    version_at_open = migrate_pg(c.get(), schema);
    m_pool.adopt(std::move(c));
    for (int i = 0; i < kPoolSize; ++i)
        m_workers.emplace_back([this] { work(); });
}

PgEngine::~PgEngine()
{
    {
        std::lock_guard l(m_jobs_mutex);
        m_stopping = true;
    }
    m_jobs_ready.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

void PgEngine::submit(Job job)
{
    {
        std::lock_guard l(m_jobs_mutex);
        if (!m_stopping) {
            m_jobs.push_back(std::move(job));
            m_jobs_ready.notify_one();
            return;
        }
    }
    job.fail(std::make_exception_ptr(StoreError("store closed")));
}

void PgEngine::work()
{
    std::unique_lock l(m_jobs_mutex);
    for (;;) {
        m_jobs_ready.wait(l, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Stopping: the rest is answered at once, not run.
        const bool stopping = m_stopping;
        l.unlock();
        if (stopping)
            job.fail(std::make_exception_ptr(StoreError("store closed")));
        else if (PgClock::now() >= job.deadline)
            job.fail(std::make_exception_ptr(
                StoreError("postgresql: every connection busy beyond the time limit")));
        else {
            const PgDeadline deadline(job.deadline);
            job.run();
        }
        l.lock();
    }
}

namespace {

template <class T> std::function<void(std::exception_ptr)> failing(StoreEngine::Then<T> then)
{
    return [then = std::move(then)](std::exception_ptr e) { then(T{}, e); };
}

} // namespace

void PgEngine::record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                                  Then<bool> then, const LimitRule& new_ids)
{
    submit({PgClock::now() + budget(),
            [=, this] {
                answer<bool>(then, [&] { return report(install_id, peer, now_ms, new_ids); });
            },
            failing(then)});
}

void PgEngine::count_day_then(const QString& kind, qint64 n, qint64 now_ms, Then<bool> then)
{
    const QByteArray k = kind.toUtf8();
    submit({PgClock::now() + budget(),
            [=, this] {
                answer<bool>(then, [&] {
                    transaction([&](PGconn* c) {
                        count_day(c, k.constData(), n, now_ms);
                        return 0;
                    });
                    return true;
                });
            },
            failing(then)});
}

// The database's size less the room VACUUM has made reusable in its tables: a flood's dead
// rows count until they are vacuumed, and then no more, so that the service falls back
// under the bound by itself. The room is an estimate from the tables' own statistics, what
// every role may read (no extension, no superuser): a table's pages at its last VACUUM or
// ANALYZE (what it has grown by since counts in full) less its rows live and dead, each at
// twice its columns' average width and a row's overhead, in the table and in each index. A
// table never vacuumed or analyzed counts in full.
qint64 PgEngine::database_bytes()
{
    return transaction([](PGconn* c) {
        Result r = run(c, "WITH w AS (SELECT schemaname, tablename, sum(avg_width) AS width"
                          " FROM pg_stats GROUP BY schemaname, tablename),"
                          " t AS (SELECT s.relid, s.n_live_tup + s.n_dead_tup AS n, w.width,"
                          " (SELECT count(*) FROM pg_index i WHERE i.indrelid = s.relid) AS ni,"
                          " 8192 * (k.relpages + coalesce((SELECT sum(x.relpages) FROM pg_index i"
                          " JOIN pg_class x ON x.oid = i.indexrelid WHERE i.indrelid = s.relid),"
                          " 0)) AS vacuumed"
                          " FROM pg_stat_user_tables s JOIN pg_class k ON k.oid = s.relid"
                          " JOIN w ON w.schemaname = s.schemaname AND w.tablename = s.relname)"
                          " SELECT (pg_database_size(current_database()) - coalesce((SELECT"
                          " sum(greatest(0, least(pg_total_relation_size(relid), vacuumed)"
                          " - 2 * n * (1 + ni) * (32 + width) - 8192 * (3 + ni))) FROM t), 0))"
                          "::bigint");
        return r.rows() ? r.integer(0, 0) : qint64(-1);
    });
}

std::vector<DayCount> PgEngine::daily_counts(const QString& from_day, const QString& to_day)
{
    return transaction([&](PGconn* c) {
        Result r = run(c,
                       "SELECT day, kind, count FROM daily_counts WHERE day >= $1 AND day <= $2"
                       " ORDER BY day, kind",
                       {from_day, to_day});
        std::vector<DayCount> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back({r.text(i, 0), r.text(i, 1), r.integer(i, 2)});
        return by_utc_day(out);
    });
}

void PgEngine::issue_code_then(const CodeIssue& ci, Then<bool> then)
{
    submit({PgClock::now() + budget(),
            [=, this] { answer<bool>(then, [&] { return issue_code(ci); }); }, failing(then)});
}

void PgEngine::redeem_then(const Redemption& r, Then<RedeemResult> then)
{
    submit({PgClock::now() + budget(),
            [=, this] { answer<RedeemResult>(then, [&] { return redeem(r); }); }, failing(then)});
}

int PgEngine::schema_version()
{
    return transaction([](PGconn* c) { return pg_schema_version(c); });
}

void PgEngine::record_report(const QString& install_id, const QString& peer, qint64 now_ms)
{
    report(install_id, peer, now_ms, {});
}

bool PgEngine::report(const QString& install_id, const QString& peer, qint64 now_ms,
                      const LimitRule& new_ids)
{
    try {
        return transaction([&](PGconn* c) {
            // A known install id is counted in its row; only a new one is charged to its peer,
            // in the statement that checks it.
            if (!new_ids.key.isEmpty() &&
                run(c, "SELECT 1 FROM installs WHERE install_id = $1", {install_id}).rows() == 0 &&
                !charge_all(c, {new_ids}, now_ms))
                throw NoRoom{};
            count_day(c, hour_kind(QLatin1String(kDayReports), now_ms).toUtf8().constData(), 1,
                      now_ms);
            report_row(c, install_id, peer, now_ms);
            return true;
        });
    } catch (const NoRoom&) {
        return false;
    }
}

void PgEngine::report_row(PGconn* c, const QString& install_id, const QString& peer, qint64 now_ms)
{
    {
        const QString now = iso_time(now_ms);
        run(c,
            "INSERT INTO installs (install_id, first_seen, last_seen, count, peer)"
            " VALUES ($1, $2, $2, 1, $3) ON CONFLICT (install_id) DO UPDATE"
            " SET last_seen = $2, count = installs.count + 1, peer = $3",
            {install_id, now, peer});
    }
}

bool PgEngine::issue_code(const CodeIssue& ci)
{
    std::vector<Arg> args{Arg(ci.now_ms)};
    add_rules(args, ci.limits);
    args.insert(args.end(),
                {Arg(ci.install_id), Arg(ci.peer), Arg(ci.code), Arg(iso_time(ci.now_ms)),
                 Arg(ci.expires_ms), Arg(qint64(ci.keep)), Arg(qint64(ci.keep_all)),
                 Arg(iso_day(ci.now_ms)), Arg(hour_kind(QLatin1String(kDayCodes), ci.now_ms))});
    try {
        const bool issued = transaction(
            [&](PGconn* c) { return run_committed(c, kIssueCode, args).integer(0, 0) == 1; },
            Tx::Single);
        if (!issued)
            return false;
    } catch (const PgError& e) {
        if (lost_the_last_place(e))
            return false;
        throw;
    }
    prune_now_and_then(ci.now_ms, ci.limits);
    return true;
}

RedeemResult PgEngine::redeem(const Redemption& r)
{
    const Order& o = r.order;
    std::vector<Arg> args{Arg(r.now_ms)};
    add_rules(args, r.order_limits);
    add_rules(args, r.wrong_code_limits);
    args.insert(args.end(),
                {Arg(o.install_id), Arg(r.code), Arg(r.next_code), Arg(r.peer), Arg(r.expires_ms),
                 Arg(qint64(r.keep)), Arg(qint64(r.keep_all)), Arg(iso_time(r.now_ms)),
                 Arg(iso_day(r.now_ms)), Arg(QString::fromUtf8(kDayOrders)), Arg(o.keyword),
                 Arg(o.site), Arg(o.mail), Arg(o.peer), Arg(o.server_name)});
    try {
        return transaction(
            [&](PGconn* c) {
                const Result x = run_committed(c, kRedeem, args);
                static constexpr Outcome kOutcomes[] = {Outcome::Accepted, Outcome::Replayed,
                                                        Outcome::WrongCode, Outcome::Limited};
                const qint64 i = x.integer(0, 0);
                if (i < 0 || i >= qint64(std::size(kOutcomes)))
                    throw StoreError("postgresql: an order's answer this build does not know");
                const Outcome outcome = kOutcomes[i];
                const bool coded = outcome == Outcome::Accepted || outcome == Outcome::Replayed;
                return RedeemResult{outcome, coded ? x.text(0, 1) : QString()};
            },
            Tx::Single);
    } catch (const PgError& e) {
        if (lost_the_last_place(e))
            return RedeemResult{Outcome::Limited, {}};
        throw;
    }
}

std::vector<QString> PgEngine::live_codes(const QString& install_id, qint64 now_ms)
{
    return transaction([&](PGconn* c) {
        Result r = run(c,
                       "SELECT code FROM codes WHERE install_id = $1 AND expires_ms > $2"
                       " ORDER BY id DESC",
                       {install_id, now_ms});
        std::vector<QString> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back(r.text(i, 0));
        return out;
    });
}

std::vector<Order> PgEngine::orders()
{
    return transaction(
        [](PGconn* c) {
            Result r = run(c, "SELECT id, created_at, keyword, site, mail, install_id, peer,"
                              " server_name FROM orders ORDER BY id");
            std::vector<Order> out;
            for (int i = 0; i < r.rows(); ++i)
                out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                               r.text(i, 4), r.text(i, 5), r.text(i, 6), r.text(i, 7)});
            return out;
        },
        Tx::Durable, false);
}

Stats PgEngine::stats(qint64 now_ms)
{
    return transaction([&](PGconn* c) { return stats_in(c, now_ms); }, Tx::Durable, false);
}

Stats PgEngine::stats_in(PGconn* c, qint64 now_ms)
{
    Stats s;
    Result a = run(c, "SELECT count(*), coalesce(sum(count), 0)::bigint FROM installs");
    s.installs = a.integer(0, 0);
    s.reports = a.integer(0, 1);
    Result b = run(c,
                   "SELECT count(*), coalesce((SELECT created_at FROM orders"
                   " ORDER BY created_at DESC LIMIT 1), ''),"
                   " count(*) FILTER (WHERE created_at >= $1) FROM orders",
                   {iso_time(now_ms - 24LL * 3600 * 1000)});
    s.orders = b.integer(0, 0);
    s.last_order_at = b.text(0, 1);
    s.orders_last_day = b.integer(0, 2);
    Result l = run(c, "SELECT count(*) FROM codes WHERE expires_ms > $1", {now_ms});
    s.live_codes = l.integer(0, 0);
    Result g = run(c, "SELECT server_name, count(*) FROM orders GROUP BY server_name"
                      " ORDER BY server_name");
    for (int i = 0; i < g.rows(); ++i)
        s.orders_by_server.emplace_back(g.text(i, 0), g.integer(i, 1));
    return s;
}

// Expired codes and passed counters of every install id, about once a minute; a failure
// here only delays the clean-up.
void PgEngine::prune_now_and_then(qint64 now, const std::vector<LimitRule>& rules)
{
    qint64 window = 0;
    {
        std::lock_guard lock(m_prune_mutex);
        for (const LimitRule& r : rules)
            m_longest_window = std::max(m_longest_window, r.window_ms);
        if (now - m_last_prune < 60'000 && now >= m_last_prune)
            return;
        m_last_prune = now;
        window = m_longest_window;
    }
    try {
        transaction([&](PGconn* c) {
            run(c, "DELETE FROM codes WHERE expires_ms <= $1", {now});
            run(c, "DELETE FROM limits WHERE window_start + $1 <= $2", {window, now});
            return 0;
        });
    } catch (const StoreError&) {
    }
}

std::unique_ptr<StoreEngine> open_postgres(const QString& conninfo, Store::Schema schema,
                                           const StoreLimits& limits)
{
    return std::make_unique<PgEngine>(conninfo, schema, limits);
}

} // namespace velmora::server
