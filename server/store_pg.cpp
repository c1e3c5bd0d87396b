// The shared engine: PostgreSQL through libpq, for several servers on one database. Each
// change is one transaction on a pooled connection; a code is taken by a conditional DELETE
// inside that transaction, so two servers can never both accept it. Texts are stored as
// their UTF-8 bytes (bytea): a text column cannot hold the NUL that a request may carry.
#include "store.h"

#include <libpq-fe.h>

#include <QByteArray>

#include <endian.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

namespace velmora::server {

namespace {

// PostgreSQL's numbers for its built-in types, the same in every database, so they need no lookup.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
// Per engine object: several servers on one database each open up to this many connections.
constexpr int kPoolSize = 16;
// Any number, the same in every server: migrations run one at a time.
constexpr qint64 kMigrationLock = 0x76656c6d6f7261;

// Carries the SQLSTATE so that transaction() can tell a failure worth repeating from a final one.
// It is empty when libpq has no code to give, as when the connection drops.
struct PgError : StoreError {
    PgError(const std::string& what, std::string state)
        : StoreError(what), sqlstate(std::move(state))
    {}
    std::string sqlstate;
};

// One bound value. The constructors are implicit so that a braced list can mix texts and numbers.
// A null QString is bound as empty bytes, not as SQL NULL, which the NOT NULL columns would
// refuse.
struct Arg {
    Arg(const QString& s) : bytes(s.toUtf8()), type(kBytea) {}
    Arg(qint64 v) : type(kInt8)
    {
        // The binary form of int8 is eight bytes, most significant first.
        const quint64 be = htobe64(quint64(v));
        bytes = QByteArray(reinterpret_cast<const char*>(&be), 8);
    }
    QByteArray bytes;
    Oid type;
};

// Sole owner of a PGresult. A moved-from object holds null, which PQclear ignores.
class Result {
public:
    explicit Result(PGresult* r) : m_r(r) {}
    ~Result() { PQclear(m_r); }
    Result(Result&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const { return PQntuples(m_r); }
    QString text(int row, int col) const
    {
        return QString::fromUtf8(PQgetvalue(m_r, row, col), PQgetlength(m_r, row, col));
    }
    // Reads a binary int8 or int4 by its length; for instance the bytes 00 00 01 00 give 256.
    // Other lengths give 0, and so does SQL NULL, whose length is 0. A query must therefore cast
    // other numeric types to bigint.
    qint64 integer(int row, int col) const
    {
        const char* p = PQgetvalue(m_r, row, col);
        switch (PQgetlength(m_r, row, col)) {
        case 8: {
            quint64 v;
            std::memcpy(&v, p, 8);
            return qint64(be64toh(v));
        }
        case 4: {
            quint32 v;
            std::memcpy(&v, p, 4);
            return qint32(be32toh(v));
        }
        default: return 0;
        }
    }

private:
    PGresult* m_r;
};

// Bound parameters only, sent and read in binary form.
Result run(PGconn* c, const char* sql, std::initializer_list<Arg> args = {})
{
    // The arrays point into the Arg objects, which live until the caller's full expression ends,
    // and PQexecParams has returned by then.
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Arg& a : args) {
        types.push_back(a.type);
        values.push_back(a.bytes.constData());
        lengths.push_back(int(a.bytes.size()));
        formats.push_back(1);
    }
    // The last argument asks for binary results, which Result::integer() depends on.
    PGresult* r = PQexecParams(c, sql, int(values.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 1);
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        // The state belongs to the result, so it is copied into the exception before PQclear frees
        // it. A null result also lands here, because PQresultStatus reports it as a fatal error.
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        PgError e(std::string("postgresql: ") + PQerrorMessage(c), state ? state : "");
        PQclear(r);
        throw e;
    }
    return Result(r);
}

// Several statements, no parameters: the migrations.
void run_script(PGconn* c, const char* sql)
{
    // PQexec takes several statements in one string, which PQexecParams does not. It stops at the
    // first that fails and returns that one's result, so checking one result covers the whole
    // script.
    PGresult* r = PQexec(c, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!ok)
        throw StoreError(std::string("postgresql: ") + PQerrorMessage(c));
}

// Ordered migrations; entry i brings the schema from version i to i + 1.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE installs (install_id BYTEA PRIMARY KEY, first_seen BYTEA NOT NULL,"
    " last_seen BYTEA NOT NULL, count BIGINT NOT NULL, peer BYTEA NOT NULL);"
    "CREATE TABLE codes (install_id BYTEA PRIMARY KEY, code BYTEA NOT NULL,"
    " issued_at BYTEA NOT NULL, expires_ms BIGINT NOT NULL);"
    "CREATE TABLE orders (id BIGSERIAL PRIMARY KEY, created_at BYTEA NOT NULL,"
    " keyword BYTEA NOT NULL, site BYTEA NOT NULL, mail BYTEA NOT NULL,"
    " install_id BYTEA NOT NULL, peer BYTEA NOT NULL, server_name BYTEA NOT NULL);",
    // 1 -> 2: several live codes per install id; an order remembers the code it used and
    // the one it issued; abuse counters.
    "ALTER TABLE codes DROP CONSTRAINT codes_pkey;"
    "ALTER TABLE codes ADD COLUMN id BIGSERIAL PRIMARY KEY;"
    "CREATE INDEX codes_by_install ON codes (install_id, id);"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "ALTER TABLE orders ADD COLUMN used_code BYTEA NOT NULL DEFAULT '',"
    " ADD COLUMN next_code BYTEA NOT NULL DEFAULT '';"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits (key BYTEA PRIMARY KEY, window_start BIGINT NOT NULL,"
    " count BIGINT NOT NULL);",
    // 2 -> 3: the embedded store's layout changed; this one's did not.
    "SELECT 1;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Finds the schema version even where no version table exists: an orders table alone means version
// 1, neither table means 0. to_regclass gives NULL for a missing table, where naming the table
// directly would raise an error and abort the surrounding transaction.
int read_version(PGconn* c)
{
    if (run(c, "SELECT 1 WHERE to_regclass('schema_version') IS NOT NULL").rows() > 0) {
        Result r = run(c, "SELECT coalesce(max(version), 0)::bigint FROM schema_version");
        return int(r.integer(0, 0));
    }
    return run(c, "SELECT 1 WHERE to_regclass('orders') IS NOT NULL").rows() > 0 ? 1 : 0;
}

// Reads a counter without charging it. A passed window counts as 0: started at 1000 with a length
// of 60000, it still counts at 60999 and no longer at 61000, the same edge at which charge()
// starts anew.
qint64 peek(PGconn* c, const LimitRule& rule, qint64 now)
{
    Result r = run(c, "SELECT count FROM limits WHERE key = $1 AND window_start + $2 > $3",
                   {rule.key, rule.window_ms, now});
    return r.rows() ? r.integer(0, 0) : 0;
}

// Adds one event and returns the count including it. One statement does both, and its row lock
// lines up concurrent callers, so two of them never get the same count in one window. Both CASEs
// see the old row: with window 60000, start 1000 and count 4, a charge at 60999 gives 5, while one
// at 61000 gives 1 and moves the start to 61000.
qint64 charge(PGconn* c, const LimitRule& rule, qint64 now)
{
    Result r = run(c,
                   "INSERT INTO limits (key, window_start, count) VALUES ($1, $3, 1)"
                   " ON CONFLICT (key) DO UPDATE SET"
                   " count = CASE WHEN limits.window_start + $2 <= $3 THEN 1"
                   " ELSE limits.count + 1 END,"
                   " window_start = CASE WHEN limits.window_start + $2 <= $3 THEN $3"
                   " ELSE limits.window_start END"
                   " RETURNING count",
                   {rule.key, rule.window_ms, now});
    return r.rows() ? r.integer(0, 0) : 0;
}

void add_code(PGconn* c, const QString& install_id, const QString& code, qint64 now, qint64 expires,
              int keep)
{
    // Inserted before the trimming below, so that the new code has the highest id and counts among
    // those kept.
    run(c, "INSERT INTO codes (install_id, code, issued_at, expires_ms) VALUES ($1, $2, $3, $4)",
        {install_id, code, iso_time(now), expires});
    // The inner SELECT finds the oldest id to keep. With ids 5, 7, 8, 9 and keep 3, offset 2 gives
    // 7, and 5 is removed. With fewer rows than `keep` it gives NULL, the comparison is not true,
    // and only expired codes go. A `keep` below 1 is raised to 1, or the offset would be negative.
    run(c,
        "DELETE FROM codes WHERE install_id = $1 AND (expires_ms <= $2 OR id <"
        " (SELECT id FROM codes WHERE install_id = $1 ORDER BY id DESC LIMIT 1 OFFSET $3 - 1))",
        {install_id, now, qint64(std::max(keep, 1))});
}

// Shares a pool of connections among the calling threads, since a PGconn can serve only one at a
// time. After construction the public methods reach the database through transaction(), which
// borrows a connection, commits or rolls back, and returns it. What they pass in must therefore
// bear being run again.
class PgEngine : public StoreEngine {
public:
    PgEngine(const QString& conninfo, Store::Schema schema) : m_conninfo(conninfo.toUtf8())
    {
        // The first connection is made here, so a wrong address or a refused schema fails the
        // construction. No other thread knows the object yet, so the pool's fields need no lock.
        PGconn* c = connect();
        m_open = 1;
        try {
            migrate(c, schema);
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the connection
            // is closed here.
            PQfinish(c);
            throw;
        }
        m_idle.push_back(c);
    }

    // Only idle connections are closed, so no call may still be running when the engine is
    // destroyed.
    ~PgEngine() override
    {
        for (PGconn* c : m_idle)
            PQfinish(c);
    }

    int schema_version() override
    {
        return transaction([](PGconn* c) { return read_version(c); });
    }

    void record_report(const QString& install_id, const QString& peer, qint64 now_ms) override
    {
        transaction([&](PGconn* c) {
            const QString now = iso_time(now_ms);
            // One statement covers both a new and a known install id. first_seen is left out of
            // the update and keeps the time of the first report.
            run(c,
                "INSERT INTO installs (install_id, first_seen, last_seen, count, peer)"
                " VALUES ($1, $2, $2, 1, $3) ON CONFLICT (install_id) DO UPDATE"
                " SET last_seen = $2, count = installs.count + 1, peer = $3",
                {install_id, now, peer});
            // transaction() stores the body's result in a variable, so a body with nothing to say
            // still has to return a value.
            return 0;
        });
    }

    bool issue_code(const CodeIssue& ci) override
    {
        // The counters first, in a transaction of their own that does not wait for the disk:
        // a counter lost in a crash costs nothing, and a busy counter row (many clients behind
        // one address) is then held for microseconds instead of a disk flush.
        auto charge_all = [&](PGconn* c) {
            bool ok = true;
            // charge() returns the count with this request in it, hence `>`: with max 5 the fifth
            // request passes and the sixth is refused.
            for (const LimitRule& rule : ci.limits)
                if (charge(c, rule, ci.now_ms) > rule.max)
                    ok = false;
            return ok;
        };
        // Without limits no counter transaction is opened. The counters commit before the code is
        // stored, so they stay charged if that fails, and a repeat of the second transaction does
        // not charge them again.
        const bool allowed = ci.limits.empty() || transaction(charge_all, false);
        if (allowed)
            transaction([&](PGconn* c) {
                add_code(c, ci.install_id, ci.code, ci.now_ms, ci.expires_ms, ci.keep);
                return 0;
            });
        // Runs in a transaction of its own after the code is committed, so a slow or failed
        // clean-up cannot undo it.
        prune_now_and_then(ci.now_ms, ci.limits);
        return allowed;
    }

    // Taking the typed code, storing the order and issuing the next code share one transaction:
    // either all of them happen or none, and a failure leaves the customer's code usable. A code
    // that cannot be taken is looked up among past orders before it is called wrong, so a client
    // that lost the answer can ask again.
    RedeemResult redeem(const Redemption& r) override
    {
        const RedeemResult result = transaction([&](PGconn* c) {
            for (const LimitRule& rule : r.wrong_code_limits)
                if (peek(c, rule, r.now_ms) >= rule.max)
                    return RedeemResult{Outcome::Limited, {}};
            const Order& o = r.order;
            // The row lock of the DELETE makes a second taker wait for the first one's
            // commit, then find the code gone.
            Result taken = run(c,
                               "DELETE FROM codes WHERE install_id = $1 AND code = $2"
                               " AND expires_ms > $3 RETURNING id",
                               {o.install_id, r.code, r.now_ms});
            if (taken.rows() > 0) {
                run(c,
                    "INSERT INTO orders (created_at, keyword, site, mail, install_id, peer,"
                    " server_name, used_code, next_code)"
                    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                    {iso_time(r.now_ms), o.keyword, o.site, o.mail, o.install_id, o.peer,
                     o.server_name, r.code, r.next_code});
                add_code(c, o.install_id, r.next_code, r.now_ms, r.expires_ms, r.keep);
                return RedeemResult{Outcome::Accepted, r.next_code};
            }
            // The repeat must match in keyword, site and mail as well as the code; a used code
            // with other contents is a wrong code. The answer is the next code stored with that
            // order, not the one proposed in this request.
            Result same = run(c,
                              "SELECT next_code FROM orders WHERE install_id = $1"
                              " AND used_code = $2 AND keyword = $3 AND site = $4"
                              " AND mail = $5 ORDER BY id DESC LIMIT 1",
                              {o.install_id, r.code, o.keyword, o.site, o.mail});
            if (same.rows() > 0)
                return RedeemResult{Outcome::Replayed, same.text(0, 0)};
            return RedeemResult{Outcome::WrongCode, {}};
        });
        // Charged only after the first transaction has found the code wrong, so accepted and
        // replayed orders cost nothing. The commit does not wait for the disk, as for the other
        // counters.
        if (result.outcome == Outcome::WrongCode && !r.wrong_code_limits.empty())
            transaction(
                [&](PGconn* c) {
                    for (const LimitRule& rule : r.wrong_code_limits)
                        charge(c, rule, r.now_ms);
                    return 0;
                },
                false);
        return result;
    }

    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) override
    {
        return transaction([&](PGconn* c) {
            // Ids grow as codes are added, so descending id is newest first.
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

    std::vector<Order> orders() override
    {
        return transaction([](PGconn* c) {
            Result r = run(c, "SELECT id, created_at, keyword, site, mail, install_id, peer,"
                              " server_name FROM orders ORDER BY id");
            std::vector<Order> out;
            // Filled by position: the SELECT list must keep the order of the fields in Order.
            for (int i = 0; i < r.rows(); ++i)
                out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                               r.text(i, 4), r.text(i, 5), r.text(i, 6), r.text(i, 7)});
            return out;
        });
    }

    Stats stats(qint64 now_ms) override
    {
        return transaction([&](PGconn* c) {
            Stats s;
            // sum() over no rows is NULL, hence the coalesce. Over a bigint column it yields
            // numeric, which Result::integer() cannot read, hence the cast.
            Result a = run(c, "SELECT count(*), coalesce(sum(count), 0)::bigint FROM installs");
            s.installs = a.integer(0, 0);
            s.reports = a.integer(0, 1);
            // created_at holds the text of iso_time(), whose fixed width in UTC makes byte order
            // the order of time. That is why both the latest order and the 24-hour bound can be
            // found by comparing bytes.
            Result b = run(c,
                           "SELECT count(*), coalesce((SELECT created_at FROM orders"
                           " ORDER BY created_at DESC LIMIT 1), ''::bytea),"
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
        });
    }

private:
    // PQconnectdb hands back an object even when it fails, and that has to be finished too. Its
    // message is copied first, because PQfinish frees it.
    PGconn* connect()
    {
        PGconn* c = PQconnectdb(m_conninfo.constData());
        if (PQstatus(c) != CONNECTION_OK) {
            const std::string what = PQerrorMessage(c);
            PQfinish(c);
            throw StoreError("cannot connect to postgresql: " + what);
        }
        try {
            // An acknowledged order must be on disk: never below "on" for this service.
            Result r = run(c, "SELECT current_setting('synchronous_commit')");
            if (r.text(0, 0) == u"off")
                run(c, "SET synchronous_commit TO on");
        } catch (...) {
            PQfinish(c);
            throw;
        }
        return c;
    }

    void migrate(PGconn* c, Store::Schema schema)
    {
        run(c, "BEGIN");
        try {
            // Taken before the version is read: a second server starting at the same time waits
            // here, then finds the schema already migrated. The lock goes with the transaction, on
            // commit and rollback alike.
            run(c, "SELECT pg_advisory_xact_lock($1)", {kMigrationLock});
            const int found = read_version(c);
            // Set before the refusal check and the migrations, so it holds what was found.
            version_at_open = found;
            const std::string refusal = schema_mismatch(found, schema);
            if (!refusal.empty())
                throw StoreError(refusal);
            for (int v = found; v < kSchemaVersion; ++v)
                run_script(c, kMigrations[v]);
            // The version is written in the same transaction as the changes it describes.
            // PostgreSQL rolls back table changes too, so a failed migration leaves both as they
            // were. Deleting before inserting keeps a single row.
            if (found < kSchemaVersion) {
                run(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
                run(c, "DELETE FROM schema_version");
                run(c, "INSERT INTO schema_version (version) VALUES ($1::bigint)",
                    {qint64(kSchemaVersion)});
            }
            run(c, "COMMIT");
        } catch (...) {
            PQclear(PQexec(c, "ROLLBACK"));
            throw;
        }
    }

    // Hands out an idle connection or, below the limit, opens a new one; otherwise it waits for
    // release(). Each connection must go back through release().
    PGconn* acquire()
    {
        std::unique_lock lock(m_mutex);
        m_free.wait(lock, [&] { return !m_idle.empty() || m_open < kPoolSize; });
        if (!m_idle.empty()) {
            PGconn* c = m_idle.back();
            m_idle.pop_back();
            return c;
        }
        // The place is counted before the lock is dropped, so others can use the pool during a
        // slow connect without exceeding the limit. With 15 open and none idle, the first of two
        // callers makes it 16 and the second waits.
        ++m_open;
        lock.unlock();
        try {
            return connect();
        } catch (...) {
            lock.lock();
            // Gives the reserved place back and wakes a waiter, which may now try to connect
            // itself. Without this, failed connects would use up the pool for good.
            --m_open;
            m_free.notify_one();
            throw;
        }
    }

    // A null `c` means the connection was closed: its place becomes free instead of the
    // connection. Either way one waiter can go on.
    void release(PGconn* c)
    {
        std::lock_guard lock(m_mutex);
        if (c)
            m_idle.push_back(c);
        else
            --m_open;
        m_free.notify_one();
    }

    // Runs `body` in one transaction, again on a deadlock or a serialization failure, and
    // once more on a fresh connection when the connection broke. Each body is safe to run
    // twice: a redemption whose first commit did land finds its own order and answers the
    // same.
    // `durable`: the commit waits until it is on disk (and on a synchronous standby).
    template <class F> std::invoke_result_t<F, PGconn*> transaction(F body, bool durable = true)
    {
        // Attempts count from 0 to 3, so a body runs at most four times. A failure to connect in
        // acquire() lies outside the try and reaches the caller at once.
        for (int attempt = 0;; ++attempt) {
            PGconn* c = acquire();
            try {
                run(c, "BEGIN");
                // LOCAL ends with the transaction, so the pooled connection goes back with its
                // durable setting intact.
                if (!durable)
                    run(c, "SET LOCAL synchronous_commit TO off");
                // The result is held back until COMMIT has succeeded, so the caller never sees an
                // answer whose transaction failed.
                auto result = body(c);
                run(c, "COMMIT");
                release(c);
                return result;
            } catch (const PgError& e) {
                // A connection that still works is rolled back before it returns to the pool, or
                // the next BEGIN would run inside the failed transaction.
                const bool broken = PQstatus(c) != CONNECTION_OK;
                if (!broken)
                    PQclear(PQexec(c, "ROLLBACK"));
                if (broken) {
                    PQfinish(c);
                    c = nullptr;
                }
                // Returned before the next attempt, which acquires again. Holding on to it would
                // let threads that are retrying block each other when the pool is full.
                release(c);
                // 40P01 is a deadlock and 40001 a serialization failure; in both the server has
                // undone the transaction, and a repeat may succeed.
                const bool again = e.sqlstate == "40P01" || e.sqlstate == "40001" || broken;
                if (!again || attempt >= 3)
                    throw;
            } catch (...) {
                // Exceptions that do not come from run(), such as a failed allocation in the body,
                // are not repeated.
                PQclear(PQexec(c, "ROLLBACK"));
                release(c);
                throw;
            }
        }
    }

    // Expired codes and passed counters of every install id, about once a minute; a
    // failure here only delays the clean-up.
    void prune_now_and_then(qint64 now, const std::vector<LimitRule>& rules)
    {
        qint64 window = 0;
        {
            std::lock_guard lock(m_mutex);
            // A row in limits does not record its window length, so the clean-up uses the longest
            // one seen here. Going by a shorter one would delete counters that are still running
            // and let their requests start again from 1.
            for (const LimitRule& r : rules)
                m_longest_window = std::max(m_longest_window, r.window_ms);
            // After a clean-up at 1000000 the next is due at 1060000. A clock set back does not
            // block it: a `now` before the last clean-up runs it as well.
            if (now - m_last_prune < 60'000 && now >= m_last_prune)
                return;
            // Set before the work, so that other threads skip it meanwhile and a failure waits for
            // the next minute instead of being tried on each request.
            m_last_prune = now;
            window = m_longest_window;
        }
        try {
            // Runs after m_mutex is released; acquire() locks the same mutex and would deadlock
            // otherwise.
            transaction([&](PGconn* c) {
                run(c, "DELETE FROM codes WHERE expires_ms <= $1", {now});
                run(c, "DELETE FROM limits WHERE window_start + $1 <= $2", {window, now});
                return 0;
            });
        } catch (const StoreError&) {
        }
    }

    QByteArray m_conninfo;
    // Guards the idle list, the open count and the two clean-up fields below.
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<PGconn*> m_idle;
    // Connections idle, lent out or being opened; this is what kPoolSize limits.
    int m_open = 0;
    qint64 m_last_prune = 0;
    qint64 m_longest_window = 3600'000;
};

} // namespace

QString Store::display_name(const QString& db)
{
    if (!is_postgres(db))
        return db;
    const QByteArray info = db == u"postgresql:" || db == u"postgres:" ? QByteArray() : db.toUtf8();
    // An empty string is valid here and leaves the options unset. With null for the error text, a
    // parse failure yields no message that could quote the address.
    PQconninfoOption* opts = PQconninfoParse(info.constData(), nullptr);
    if (!opts)
        return QStringLiteral("postgresql (unreadable address)");
    QString user, host, port, name;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        const QString v = o->val ? QString::fromUtf8(o->val) : QString();
        if (!std::strcmp(o->keyword, "user"))
            user = v;
        else if (!std::strcmp(o->keyword, "host"))
            host = v;
        else if (!std::strcmp(o->keyword, "port"))
            port = v;
        else if (!std::strcmp(o->keyword, "dbname"))
            name = v;
    }
    PQconninfoFree(opts);
    QString out = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        out += user + u'@';
    out += host;
    if (!port.isEmpty())
        out += u':' + port;
    return out + u'/' + name;
}

std::unique_ptr<StoreEngine> open_postgres(const QString& conninfo, Store::Schema schema)
{
    return std::make_unique<PgEngine>(conninfo, schema);
}

} // namespace velmora::server
