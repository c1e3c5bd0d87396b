// The embedded engine: one SQLite file in WAL mode. Every change goes through one writer
// thread that commits all waiting changes in one transaction (group commit); a caller returns
// only once the transaction holding its change is on disk. Reads use their own connections.
#include "store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace velmora::server {

namespace {

// A connection and its prepared statements: preparing costs more than running the small
// statements of this store, so each is prepared once per connection.
struct Conn {
    sqlite3* db = nullptr;
    // The key is the pointer, not the text: the same SQL written as two literals may be prepared
    // twice, and a buffer reused for different SQL would fetch the wrong statement.
    std::unordered_map<const char*, sqlite3_stmt*> prepared;
    ~Conn()
    {
        // Statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized ones. Both calls accept null, so a Conn whose open failed can be destroyed
        // too.
        for (auto& [sql, st] : prepared)
            sqlite3_finalize(st);
        sqlite3_close(db);
    }
};

// Borrows a prepared statement from the Conn for one use and hands it back reset. The Conn owns
// it, so it must outlive this object, and two live Statements with the same literal on one
// connection would disturb each other's bindings and rows.
class Statement {
public:
    // `sql` is a literal: its address names the prepared statement.
    Statement(Conn* c, const char* sql) : m_db(c->db)
    {
        sqlite3_stmt*& slot = c->prepared[sql];
        // Only the first statement in `sql` is compiled, so scripts of several statements have to
        // go through exec() instead.
        if (!slot && sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) !=
                         SQLITE_OK) {
            c->prepared.erase(sql);
            throw StoreError(std::string("prepare: ") + sqlite3_errmsg(m_db));
        }
        m_stmt = slot;
    }
    ~Statement()
    {
        // A SELECT abandoned after its first row would otherwise keep its read snapshot open for
        // as long as the connection is cached. Clearing the bindings frees the copied texts and
        // keeps values from leaking into the next use.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const QString& text)
    {
        // The whole text, NULs included: stored exactly as sent.
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `utf8` dies when this
        // function returns. A null QString is bound as empty text, not as NULL, so the NOT NULL
        // columns accept it.
        check(sqlite3_bind_text(m_stmt, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, qint64 v)
    {
        check(sqlite3_bind_int64(m_stmt, i, v));
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        // A plain INSERT, UPDATE or DELETE runs to its end in one call and returns false, so
        // writers call this once and ignore the result.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("step: ") + sqlite3_errmsg(m_db));
    }
    QString text(int col) const
    {
        // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
        // A NULL column gives a null pointer with length 0 and so an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col));
    }
    // A NULL column reads as 0; read_version relies on this.
    qint64 integer(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw StoreError(std::string("bind: ") + sqlite3_errmsg(m_db));
    }
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs a whole script, statement by statement, and stops at the first that fails. Nothing is
// undone here: a caller that needs all or nothing opens a transaction first, as migrate() does.
void exec(Conn* c, const char* sql)
{
    sqlite3* db = c->db;
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        const std::string what = msg ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        // Only the first 40 characters of the SQL go into the message, since a migration script is
        // far longer.
        throw StoreError(std::string(sql).substr(0, 40) + ": " + what);
    }
}

// Ordered migrations; entry i brings the schema from version i to i + 1. Version 1 is the
// first release's schema, which had no version table: a file with its tables and no
// version counts as version 1.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE IF NOT EXISTS installs ("
    " install_id TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " count INTEGER NOT NULL, peer TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS codes ("
    " install_id TEXT PRIMARY KEY, code TEXT NOT NULL, issued_at TEXT NOT NULL,"
    " expires_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS orders ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,"
    " keyword TEXT NOT NULL, site TEXT NOT NULL, mail TEXT NOT NULL,"
    " install_id TEXT NOT NULL, peer TEXT NOT NULL, server_name TEXT NOT NULL);",
    // 1 -> 2: several live codes per install id; an order remembers the code it used and
    // the one it issued, so that a resubmission gets the same answer; abuse counters.
    "CREATE TABLE codes_v2 ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, install_id TEXT NOT NULL, code TEXT NOT NULL,"
    " issued_at TEXT NOT NULL, expires_ms INTEGER NOT NULL);"
    "INSERT INTO codes_v2 (install_id, code, issued_at, expires_ms)"
    " SELECT install_id, code, issued_at, expires_ms FROM codes ORDER BY issued_at;"
    "DROP TABLE codes;"
    "ALTER TABLE codes_v2 RENAME TO codes;"
    "CREATE INDEX codes_by_install ON codes (install_id);"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "ALTER TABLE orders ADD COLUMN used_code TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE orders ADD COLUMN next_code TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits ("
    " key TEXT PRIMARY KEY, window_start INTEGER NOT NULL, count INTEGER NOT NULL);",
    // 2 -> 3: fewer pages per commit. Codes are clustered by install id (no separate index);
    // orders and codes lose AUTOINCREMENT (its counter row was one more page written by
    // every order; orders are never deleted, so an id is never used twice); the keyed
    // tables keep their rows in their key's tree instead of a rowid tree and an index.
    "CREATE TABLE codes_v3 ("
    " install_id TEXT NOT NULL, id INTEGER NOT NULL, code TEXT NOT NULL,"
    " issued_at TEXT NOT NULL, expires_ms INTEGER NOT NULL,"
    " PRIMARY KEY (install_id, id)) WITHOUT ROWID;"
    "INSERT INTO codes_v3 SELECT install_id, id, code, issued_at, expires_ms FROM codes;"
    "DROP TABLE codes;"
    "ALTER TABLE codes_v3 RENAME TO codes;"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "CREATE TABLE orders_v3 ("
    " id INTEGER PRIMARY KEY, created_at TEXT NOT NULL,"
    " keyword TEXT NOT NULL, site TEXT NOT NULL, mail TEXT NOT NULL,"
    " install_id TEXT NOT NULL, peer TEXT NOT NULL, server_name TEXT NOT NULL,"
    " used_code TEXT NOT NULL DEFAULT '', next_code TEXT NOT NULL DEFAULT '');"
    "INSERT INTO orders_v3 SELECT id, created_at, keyword, site, mail, install_id, peer,"
    " server_name, used_code, next_code FROM orders ORDER BY id;"
    "DROP TABLE orders;"
    "ALTER TABLE orders_v3 RENAME TO orders;"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits_v3 ("
    " key TEXT PRIMARY KEY, window_start INTEGER NOT NULL, count INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "INSERT INTO limits_v3 SELECT key, window_start, count FROM limits;"
    "DROP TABLE limits;"
    "ALTER TABLE limits_v3 RENAME TO limits;"
    "CREATE TABLE installs_v3 ("
    " install_id TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " count INTEGER NOT NULL, peer TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO installs_v3 SELECT install_id, first_seen, last_seen, count, peer"
    " FROM installs;"
    "DROP TABLE installs;"
    "ALTER TABLE installs_v3 RENAME TO installs;",
};
// Adding a migration without raising kSchemaVersion, or the reverse, fails to compile; the loop in
// migrate() indexes the array up to that version.
static_assert(std::size(kMigrations) == kSchemaVersion);

bool has_table(Conn* db, const char* name)
{
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, QString::fromLatin1(name));
    return st.step();
}

int read_version(Conn* db)
{
    if (has_table(db, "schema_version")) {
        Statement st(db, "SELECT max(version) FROM schema_version");
        // max() over an empty table still gives one row, holding NULL, which reads as version 0.
        return st.step() ? int(st.integer(0)) : 0;
    }
    // Without a version table, `orders` tells a version 1 file from an empty one, which counts as
    // 0 and gets every migration.
    return has_table(db, "orders") ? 1 : 0;
}

// Makes the file readable by its owner only before SQLite opens it; SQLite gives the WAL
// and shared-memory files the mode of the database file.
void create_private(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    // The umask belongs to the whole process, so it is put back right after the open, before the
    // error check can throw.
    const mode_t old = ::umask(077);
    const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::umask(old);
    if (fd < 0)
        throw StoreError("cannot create " + path.toStdString() + ": " + std::strerror(errno));
    ::close(fd);
}

Conn* open_connection(const QString& path, bool create)
{
    // Held by unique_ptr until the end, so that a throw below also closes the handle; SQLite
    // usually allocates one even when opening fails.
    auto c = std::make_unique<Conn>();
    // SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so it may be used by only one
    // thread at a time. The writer thread and the reader pool in SqliteEngine keep to that.
    const int flags =
        SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const mode_t old = ::umask(077);
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &c->db, flags, nullptr);
    ::umask(old);
    if (rc != SQLITE_OK) {
        const std::string what = c->db ? sqlite3_errmsg(c->db) : "out of memory";
        throw StoreError("cannot open " + path.toStdString() + ": " + what);
    }
    sqlite3_busy_timeout(c->db, 5000);
    // WAL with FULL sync: a commit is on disk (WAL synced) before it returns, so an
    // acknowledged order survives a crash or a power cut.
    exec(c.get(), "PRAGMA journal_mode=WAL");
    // Unlike WAL mode, which is recorded in the file, this setting belongs to the connection and
    // must be made on each open.
    exec(c.get(), "PRAGMA synchronous=FULL");
    return c.release();
}

// The counter of `rule` for `now`, or 0 when its window has passed.
qint64 peek(Conn* db, const LimitRule& rule, qint64 now)
{
    // The window excludes its end, as in charge(): with a start of 1000 and a length of 500, the
    // count holds at 1499 and reads as 0 at 1500. Nothing is written, so peeking costs the client
    // nothing.
    Statement st(db, "SELECT count FROM limits WHERE key = ?1 AND window_start + ?2 > ?3");
    st.bind(1, rule.key).bind(2, rule.window_ms).bind(3, now);
    return st.step() ? st.integer(0) : 0;
}

// Counts one event; the count in the current window, this one included.
qint64 charge(Conn* db, const LimitRule& rule, qint64 now)
{
    // A fixed window that starts with its first event. Both CASE tests see the row's old values,
    // so count and start change together: with a start of 1000 and a length of 500, an event at
    // 1499 adds one, while one at 1500 sets the count to 1 and the start to 1500.
    Statement st(db, "INSERT INTO limits (key, window_start, count) VALUES (?1, ?3, 1)"
                     " ON CONFLICT (key) DO UPDATE SET"
                     " count = CASE WHEN limits.window_start + ?2 <= ?3 THEN 1"
                     " ELSE limits.count + 1 END,"
                     " window_start = CASE WHEN limits.window_start + ?2 <= ?3 THEN ?3"
                     " ELSE limits.window_start END"
                     " RETURNING count");
    st.bind(1, rule.key).bind(2, rule.window_ms).bind(3, now);
    return st.step() ? st.integer(0) : 0;
}

void add_code(Conn* db, const QString& install_id, const QString& code, qint64 now, qint64 expires,
              int keep)
{
    // Ids count per install id: only their order within one install id matters.
    Statement ins(db, "INSERT INTO codes (install_id, id, code, issued_at, expires_ms)"
                      " VALUES (?1, coalesce((SELECT max(id) FROM codes WHERE install_id = ?1),"
                      " 0) + 1, ?2, ?3, ?4)");
    // Inserted before pruning, so that the new code is itself among the `keep` newest. An install
    // id without rows starts again at id 1.
    ins.bind(1, install_id).bind(2, code).bind(3, iso_time(now)).bind(4, expires).step();
    // The latest `keep` live codes stay; older and expired ones of this install id go.
    // (The newest `keep`-th id as a bound: a NOT IN list would build a temporary table.)
    Statement prune(db, "DELETE FROM codes WHERE install_id = ?1 AND (expires_ms <= ?2 OR id <"
                        " (SELECT id FROM codes WHERE install_id = ?1"
                        " ORDER BY id DESC LIMIT 1 OFFSET ?3 - 1))");
    // With keep = 2 and live ids 4, 5 and 6, the offset is 1, the bound is 5, and only id 4 goes.
    // With fewer than `keep` rows the subquery is NULL, the comparison is never true, and only
    // expired codes are removed. A `keep` below 1 counts as 1, so the new code survives.
    prune.bind(1, install_id).bind(2, now).bind(3, qint64(std::max(keep, 1))).step();
}

// Changes become jobs run on m_writer by the writer thread; reads borrow a connection from a pool
// and run on the caller's thread. The plain methods block and throw on failure, while the `_then`
// ones return at once and pass the error to their callback.
class SqliteEngine : public StoreEngine {
public:
    SqliteEngine(const QString& path, Store::Schema schema) : m_path(path)
    {
        const bool exists = QFileInfo::exists(path);
        // With Schema::Current a missing file is an error, so a mistyped path does not quietly
        // start an empty store.
        if (!exists && schema == Store::Schema::Current)
            throw StoreError("no database at " + path.toStdString());
        if (!exists) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            create_private(path);
        }
        m_writer = open_connection(path, false);
        // The destructor does not run for an object whose constructor throws, so the connection
        // has to be freed here.
        try {
            migrate(schema);
        } catch (...) {
            delete m_writer;
            throw;
        }
        // Started last: until now this thread used m_writer for the migration, and from here on
        // only the writer thread does.
        m_thread = std::thread([this] { write_loop(); });
    }

    ~SqliteEngine() override
    {
        {
            // Set under the lock so that the writer cannot test the flag, miss the change and then
            // sleep through the notification.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        // The writer leaves its loop only when the queue is empty, so jobs already queued are
        // still committed and answered before this returns.
        m_thread.join();
        delete m_writer;
        // Only idle connections are in the pool. A read must not still be running here, since it
        // would return its connection to a destroyed object.
        for (Conn* db : m_readers)
            delete db;
    }

    int schema_version() override
    {
        return read([](Conn* db) { return read_version(db); });
    }

    void record_report(const QString& install_id, const QString& peer, qint64 now_ms) override
    {
        // Capturing by reference is sound because write() does not return until the job has
        // finished.
        write([&](Conn* db) { report_in(db, install_id, peer, now_ms); });
    }

    bool issue_code(const CodeIssue& c) override
    {
        bool allowed = true;
        write([&](Conn* db) { allowed = issue_in(db, c); });
        return allowed;
    }

    RedeemResult redeem(const Redemption& r) override
    {
        RedeemResult result;
        write([&](Conn* db) { result = redeem_in(db, r); });
        return result;
    }

    void record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                            Then<bool> then) override
    {
        // Captured by value, unlike in record_report: the job runs after this call has returned.
        write_then([=](Conn* db) { report_in(db, install_id, peer, now_ms); },
                   [then = std::move(then)](std::exception_ptr e) { then(!e, e); });
    }

    void issue_code_then(const CodeIssue& c, Then<bool> then) override
    {
        // Carries the answer from the body to the callback, which are separate closures. It needs
        // no lock: the body runs before the callback on the same writer thread, or not at all if
        // the store is closed.
        auto allowed = std::make_shared<bool>(false);
        write_then(
            [this, c, allowed](Conn* db) { *allowed = issue_in(db, c); },
            [allowed, then = std::move(then)](std::exception_ptr e) { then(!e && *allowed, e); });
    }

    void redeem_then(const Redemption& r, Then<RedeemResult> then) override
    {
        auto result = std::make_shared<RedeemResult>();
        write_then([r, result](Conn* db) { *result = redeem_in(db, r); },
                   [result, then = std::move(then)](std::exception_ptr e) {
                       // The body may have set Accepted before the COMMIT failed, so on an error
                       // its result is dropped for an empty one.
                       then(e ? RedeemResult{} : *result, e);
                   });
    }

    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) override
    {
        return read([&](Conn* db) {
            // A code whose expires_ms equals now is already dead, the same boundary that redeeming
            // and pruning use.
            Statement st(db, "SELECT code FROM codes WHERE install_id = ?1 AND expires_ms > ?2"
                             " ORDER BY id DESC");
            st.bind(1, install_id).bind(2, now_ms);
            std::vector<QString> out;
            while (st.step())
                out.push_back(st.text(0));
            return out;
        });
    }

    std::vector<Order> orders() override
    {
        return read([](Conn* db) {
            Statement st(db, "SELECT id, created_at, keyword, site, mail, install_id, peer,"
                             " server_name FROM orders ORDER BY id");
            std::vector<Order> out;
            while (st.step())
                out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4),
                               st.text(5), st.text(6), st.text(7)});
            return out;
        });
    }

    Stats stats(qint64 now_ms) override
    {
        return read([&](Conn* db) {
            // One read transaction: the counters agree with each other.
            exec(db, "BEGIN");
            Stats s;
            try {
                {
                    // The snapshot is taken by this first SELECT, not by BEGIN. sum() over no rows
                    // is NULL, hence the coalesce. The inner blocks end each Statement, and so its
                    // read, before the COMMIT.
                    Statement st(db, "SELECT count(*), coalesce(sum(count), 0) FROM installs");
                    st.step();
                    s.installs = st.integer(0);
                    s.reports = st.integer(1);
                }
                {
                    // A comparison yields 0 or 1, so its sum counts the matching orders. Both this
                    // and max() compare text, and so need iso_time's strings to sort in time
                    // order.
                    Statement st(db, "SELECT count(*), coalesce(max(created_at), ''),"
                                     " coalesce(sum(created_at >= ?1), 0) FROM orders");
                    st.bind(1, iso_time(now_ms - 24LL * 3600 * 1000));
                    st.step();
                    s.orders = st.integer(0);
                    s.last_order_at = st.text(1);
                    s.orders_last_day = st.integer(2);
                }
                {
                    Statement st(db, "SELECT count(*) FROM codes WHERE expires_ms > ?1");
                    st.bind(1, now_ms).step();
                    s.live_codes = st.integer(0);
                }
                {
                    Statement st(db, "SELECT server_name, count(*) FROM orders"
                                     " GROUP BY server_name ORDER BY server_name");
                    while (st.step())
                        s.orders_by_server.emplace_back(st.text(0), st.integer(1));
                }
            } catch (...) {
                // Called directly, with its result ignored, so that the first error is the one
                // rethrown. The connection goes back to the pool and must not carry an open
                // transaction.
                sqlite3_exec(db->db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            exec(db, "COMMIT");
            return s;
        });
    }

private:
    static void report_in(Conn* db, const QString& install_id, const QString& peer, qint64 now_ms)
    {
        // On a repeat report first_seen keeps its value from the insert, while the peer becomes
        // the latest one.
        Statement st(db, "INSERT INTO installs (install_id, first_seen, last_seen, count, peer)"
                         " VALUES (?1, ?2, ?2, 1, ?3)"
                         " ON CONFLICT(install_id) DO UPDATE SET last_seen = ?2,"
                         " count = count + 1, peer = ?3");
        st.bind(1, install_id).bind(2, iso_time(now_ms)).bind(3, peer).step();
    }

    bool issue_in(Conn* db, const CodeIssue& c)
    {
        bool allowed = true;
        // Each rule is charged, even after one has refused, and a refusal returns normally, so its
        // counts are committed too. The count includes this request: with max = 3, the third
        // passes and the fourth, counted as 4, is refused.
        for (const LimitRule& rule : c.limits)
            if (charge(db, rule, c.now_ms) > rule.max)
                allowed = false;
        if (allowed)
            add_code(db, c.install_id, c.code, c.now_ms, c.expires_ms, c.keep);
        prune_now_and_then(db, c.now_ms, c.limits);
        return allowed;
    }

    static RedeemResult redeem_in(Conn* db, const Redemption& r)
    {
        // Tested with >= because peek() leaves out the present attempt: with max = 5, five wrong
        // codes are answered as such and the sixth attempt is Limited. This comes first, so while
        // a limit holds even a right code is refused, and it is not used up.
        for (const LimitRule& rule : r.wrong_code_limits)
            if (peek(db, rule, r.now_ms) >= rule.max)
                return {Outcome::Limited, {}};
        const Order& o = r.order;
        // Checks the code and uses it up in one statement, so a code can pay for one order only.
        Statement take(db, "DELETE FROM codes WHERE install_id = ?1 AND code = ?2"
                           " AND expires_ms > ?3");
        take.bind(1, o.install_id).bind(2, r.code).bind(3, r.now_ms).step();
        // Must be read before any other write on this connection, as it reports only the latest
        // one.
        if (sqlite3_changes(db->db) > 0) {
            Statement ins(db, "INSERT INTO orders (created_at, keyword, site, mail,"
                              " install_id, peer, server_name, used_code, next_code)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            ins.bind(1, iso_time(r.now_ms))
                .bind(2, o.keyword)
                .bind(3, o.site)
                .bind(4, o.mail)
                .bind(5, o.install_id)
                .bind(6, o.peer)
                .bind(7, o.server_name)
                .bind(8, r.code)
                .bind(9, r.next_code)
                .step();
            // In the same transaction as the delete and the order, so a client cannot lose its
            // code without getting both an order and a successor.
            add_code(db, o.install_id, r.next_code, r.now_ms, r.expires_ms, r.keep);
            return {Outcome::Accepted, r.next_code};
        }
        // The code is not live, but it may have been spent by this very order, sent again because
        // the answer was lost. Then the code issued at that time is returned and r.next_code is
        // dropped. A spent code with a different keyword, site or mail falls through and counts as
        // wrong.
        Statement same(db, "SELECT next_code FROM orders WHERE install_id = ?1"
                           " AND used_code = ?2 AND keyword = ?3 AND site = ?4"
                           " AND mail = ?5 ORDER BY id DESC LIMIT 1");
        same.bind(1, o.install_id).bind(2, r.code).bind(3, o.keyword).bind(4, o.site);
        same.bind(5, o.mail);
        if (same.step())
            return {Outcome::Replayed, same.text(0)};
        // Only wrong codes are charged; accepted and replayed orders leave the counters alone.
        for (const LimitRule& rule : r.wrong_code_limits)
            charge(db, rule, r.now_ms);
        return {Outcome::WrongCode, {}};
    }

    struct Job {
        std::function<void(Conn*)> body;
        std::function<void(std::exception_ptr)> done; // after the commit, on the writer
        // Filled in by commit_batch when the body or the transaction fails; null means the change
        // is on disk.
        std::exception_ptr error;
    };

    void migrate(Store::Schema schema)
    {
        // Takes the write lock before the version is read, so two processes opening the same file
        // cannot both decide to migrate it.
        exec(m_writer, "BEGIN IMMEDIATE");
        try {
            const int found = read_version(m_writer);
            version_at_open = found;
            const std::string refusal = schema_mismatch(found, schema);
            if (!refusal.empty())
                throw StoreError(refusal);
            // A file at version 1 runs entries 1 and 2; one at the current version runs none. All
            // steps share one transaction, so a failure leaves the file at the version it had.
            for (int v = found; v < kSchemaVersion; ++v)
                exec(m_writer, kMigrations[v]);
            if (found < kSchemaVersion) {
                exec(m_writer, "CREATE TABLE IF NOT EXISTS schema_version ("
                               " version INTEGER NOT NULL)");
                // Keeps the table at a single row, whatever version it held before.
                exec(m_writer, "DELETE FROM schema_version");
                Statement st(m_writer, "INSERT INTO schema_version (version) VALUES (?1)");
                st.bind(1, qint64(kSchemaVersion)).step();
            }
            exec(m_writer, "COMMIT");
        } catch (...) {
            sqlite3_exec(m_writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Removes expired codes and passed counters of every install id, about once a minute.
    void prune_now_and_then(Conn* db, qint64 now, const std::vector<LimitRule>& rules)
    {
        // A row in `limits` does not store its window's length, so the cleanup below goes by the
        // longest one passed in so far. Rows with shorter windows linger, but peek() and charge()
        // already treat them as passed.
        for (const LimitRule& r : rules)
            m_longest_window = std::max(m_longest_window, r.window_ms);
        // After a run at 100,000 ms, a call at 150,000 returns here and one at 160,000 prunes. If
        // the clock has been set back, it prunes at once and restarts from the new time, instead
        // of pausing until the old time comes round again.
        if (now - m_last_prune < 60'000 && now >= m_last_prune)
            return;
        m_last_prune = now;
        Statement codes(db, "DELETE FROM codes WHERE expires_ms <= ?1");
        codes.bind(1, now).step();
        Statement limits(db, "DELETE FROM limits WHERE window_start + ?1 <= ?2");
        limits.bind(1, m_longest_window).bind(2, now).step();
    }

    // Queues `body` for the writer, which calls `done` once the transaction holding it is on
    // disk (or failed). No thread waits meanwhile, so a batch can hold any number of jobs.
    void write_then(std::function<void(Conn*)> body, std::function<void(std::exception_ptr)> done)
    {
        // Owned by `job` until it is released into the queue, so a pointer that is still set after
        // the lock means the store was stopping.
        auto job = std::make_unique<Job>(Job{std::move(body), std::move(done), nullptr});
        {
            std::lock_guard lock(m_mutex);
            if (!m_stop) {
                m_queue.push_back(job.release());
            }
        }
        if (job) {
            // Here the callback runs on the calling thread, outside the lock, and the body never
            // runs.
            job->done(std::make_exception_ptr(StoreError("store closed")));
            return;
        }
        m_work.notify_one();
    }

    void write(std::function<void(Conn*)> body)
    {
        // Blocks the caller until the writer has answered, so this must not be called from a
        // `done` callback: the writer thread would wait for itself.
        std::binary_semaphore finished{0};
        std::exception_ptr error;
        write_then(std::move(body), [&](std::exception_ptr e) {
            error = e;
            // Last in the callback: once released, the caller may return and destroy `error` and
            // the semaphore.
            finished.release();
        });
        finished.acquire();
        if (error)
            std::rethrow_exception(error);
    }

    void write_loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            // An empty queue after the wait means m_stop is set. With jobs left, the loop goes on
            // even while stopping.
            if (m_queue.empty())
                return;
            std::deque<Job*> batch;
            // Takes all that is waiting. Jobs that arrive during the commit gather for the next
            // batch: if ten come in while one is being synced, those ten share a single sync.
            batch.swap(m_queue);
            // Released for the commit and the callbacks, so callers can go on queueing and a
            // callback may itself queue a job with write_then().
            lock.unlock();
            commit_batch(batch);
            for (Job* j : batch) {
                try {
                    j->done(j->error);
                } catch (...) {
                    // An answer that cannot be given is the caller's loss, not the batch's.
                }
                delete j;
            }
            lock.lock();
        }
    }

    // One transaction for the whole batch; each job in a savepoint of its own, so that a job
    // that fails leaves the others' changes in place.
    void commit_batch(std::deque<Job*>& batch)
    {
        auto run = [this](const char* sql) { Statement(m_writer, sql).step(); };
        try {
            run("BEGIN IMMEDIATE");
        } catch (...) {
            // Without a transaction no body has run, so each job gets this error.
            for (Job* j : batch)
                j->error = std::current_exception();
            return;
        }
        // A lone job needs no savepoint, since rolling back the whole transaction undoes just that
        // job; this saves two statements.
        const bool alone = batch.size() == 1;
        for (Job* j : batch) {
            try {
                if (!alone)
                    run("SAVEPOINT job");
                j->body(m_writer);
                if (!alone)
                    run("RELEASE job");
            } catch (...) {
                j->error = std::current_exception();
                if (alone) {
                    sqlite3_exec(m_writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
                    return;
                }
                // ROLLBACK TO undoes the job's changes but leaves the savepoint open; the RELEASE
                // after it removes it, so the next job starts from the outer transaction.
                sqlite3_exec(m_writer->db, "ROLLBACK TO job", nullptr, nullptr, nullptr);
                sqlite3_exec(m_writer->db, "RELEASE job", nullptr, nullptr, nullptr);
            }
        }
        try {
            run("COMMIT");
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            sqlite3_exec(m_writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
            // A failed commit undoes the whole batch, so jobs that had succeeded now fail as well;
            // those that failed earlier keep their own error.
            for (Job* j : batch)
                if (!j->error)
                    j->error = e;
        }
    }

    template <class F> std::invoke_result_t<F, Conn*> read(F f)
    {
        Conn* db = nullptr;
        {
            // The lock covers only the pool, not the query, so reads run side by side. A
            // connection is opened when none is idle, so the pool grows to the largest number of
            // reads that have run at once.
            std::lock_guard lock(m_reader_mutex);
            if (!m_readers.empty()) {
                db = m_readers.back();
                m_readers.pop_back();
            }
        }
        if (!db)
            db = open_connection(m_path, false);
        // Returns the connection to the pool even when `f` throws. Whatever `f` begins on it, it
        // must also end.
        struct Back {
            SqliteEngine* self;
            Conn* db;
            ~Back()
            {
                std::lock_guard lock(self->m_reader_mutex);
                self->m_readers.push_back(db);
            }
        } back{this, db};
        return f(db);
    }

    QString m_path;
    Conn* m_writer = nullptr;
    std::thread m_thread;
    // Guards m_queue and m_stop.
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<Job*> m_queue;
    bool m_stop = false;
    // Touched by the writer thread only.
    qint64 m_last_prune = 0;
    // Starts at one hour, in milliseconds, and only ever grows.
    qint64 m_longest_window = 3600'000;

    std::mutex m_reader_mutex;
    std::vector<Conn*> m_readers;
};

} // namespace

// Returns once the schema is current and the writer is running; a missing file, a refused schema
// or a failed migration comes out as a StoreError.
std::unique_ptr<StoreEngine> open_sqlite(const QString& path, Store::Schema schema)
{
    return std::make_unique<SqliteEngine>(path, schema);
}

} // namespace velmora::server
