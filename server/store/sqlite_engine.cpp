#include "store/sqlite_engine.h"

#include "store/sqlite_schema.h"

#include <QDir>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace velmora::server {

namespace {

void insert_code(SqliteConn& db, const QString& install_id, const QString& peer,
                 const QString& code, qint64 now, qint64 expires)
{
    // Ids count per install id: only their order within one install id matters.
    Statement ins(db, "INSERT INTO codes (install_id, id, code, issued_at, expires_ms, peer)"
                      " VALUES (?1, coalesce((SELECT max(id) FROM codes WHERE install_id = ?1),"
                      " 0) + 1, ?2, ?3, ?4, ?5)");
    ins.bind(1, install_id).bind(2, code).bind(3, iso_time(now)).bind(4, expires).bind(5, peer);
    ins.step();
}

// The latest `keep` used codes of an owner stay, for a resubmission: another peer's orders
// on the same install id never push out the customer's.
void prune_used(SqliteConn& db, const QString& install_id, const QString& peer, int keep)
{
    Statement prune(db, "DELETE FROM codes WHERE install_id = ?1 AND order_id <> 0 AND peer = ?3"
                        " AND order_id <= (SELECT order_id FROM codes WHERE install_id = ?1"
                        " AND order_id <> 0 AND peer = ?3 ORDER BY order_id DESC LIMIT 1"
                        " OFFSET ?2)");
    prune.bind(1, install_id).bind(2, qint64(std::max(keep, 1))).bind(3, peer).step();
}

// At most `bound` live (or used) codes of an install id over all owners: lookups by the
// install id read no more than these, however many addresses ask. The newest live code, or
// the code used by `used_id`'s order, stays.
void bound_codes(SqliteConn& db, const QString& install_id, qint64 now, int bound,
                 qint64 used_id = 0)
{
    // Usually under the bound: a probe that makes no row of those below it.
    Statement over(db, used_id ? "SELECT 1 FROM codes WHERE install_id = ?1 AND order_id <> 0"
                                 " LIMIT 1 OFFSET ?2"
                               : "SELECT 1 FROM codes WHERE install_id = ?1 AND order_id = 0"
                                 " AND expires_ms > ?3 LIMIT 1 OFFSET ?2");
    over.bind(1, install_id).bind(2, qint64(std::max(bound, 1)));
    if (!used_id)
        over.bind(3, now);
    if (!over.step())
        return;
    Statement held(db, used_id ? "SELECT id, peer, order_id FROM codes WHERE install_id = ?1"
                                 " AND order_id <> 0 ORDER BY order_id, id"
                               : "SELECT id, peer, order_id FROM codes WHERE install_id = ?1"
                                 " AND order_id = 0 AND expires_ms > ?2 ORDER BY id");
    held.bind(1, install_id);
    if (!used_id)
        held.bind(2, now);
    std::vector<HeldCode> codes;
    qint64 stay = 0;
    while (held.step()) {
        codes.push_back({held.integer(0), held.text(1)});
        if (!used_id || held.integer(2) == used_id)
            stay = codes.back().id;
    }
    for (const qint64 id : codes_beyond(std::move(codes), bound, stay)) {
        Statement gone(db, "DELETE FROM codes WHERE install_id = ?1 AND id = ?2");
        gone.bind(1, install_id).bind(2, id).step();
    }
}

// The latest `keep` live codes of this peer stay; older ones of its own and expired ones
// of this install id go. (The newest `keep`-th id as a bound: a NOT IN list would build a
// temporary table.)
void prune_live(SqliteConn& db, const QString& install_id, const QString& peer, qint64 now,
                int keep)
{
    Statement prune(db, "DELETE FROM codes WHERE install_id = ?1 AND (expires_ms <= ?2 OR"
                        " (order_id = 0 AND peer = ?4 AND id < (SELECT id FROM codes"
                        " WHERE install_id = ?1 AND peer = ?4 AND order_id = 0"
                        " ORDER BY id DESC LIMIT 1 OFFSET ?3 - 1)))");
    prune.bind(1, install_id).bind(2, now).bind(3, qint64(std::max(keep, 1))).bind(4, peer);
    prune.step();
}

// SQLite keeps these in memory, not in a file: ":memory:", and URIs ("file::memory:",
// "file:x?mode=memory"), which this store would otherwise create as oddly named files.
bool kept_in_memory(const QString& path)
{
    return path == u":memory:" || path.startsWith(u"file:");
}

} // namespace

template <class F> std::invoke_result_t<F, SqliteConn&> SqliteEngine::read(F f)
{
    // The destructor returns the connection even when `f` throws. What `f` returns must own its
    // data, because another thread may be using the connection right afterwards.
    struct Lease {
        SqliteEngine* self;
        std::unique_ptr<SqliteConn> db;
        ~Lease() { self->give_back(std::move(db)); }
    } lease{this, take_reader()};
    return f(*lease.db);
}

SqliteEngine::SqliteEngine(const QString& path, Store::Schema schema, const StoreLimits& limits)
    : m_path(path), m_busy_ms(int(limits.lock_timeout_ms))
{
    if (kept_in_memory(path))
        throw StoreError("\"" + path.toStdString() +
                         "\" is no database file: an in-memory store would lose every order");
    const bool exists = QFileInfo::exists(path);
    if (!exists && schema == Store::Schema::Current)
        throw StoreError("no database at " + path.toStdString());
    if (!exists) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        create_private_file(path);
    }
    std::unique_ptr<SqliteConn> db = SqliteConn::open(path, m_busy_ms);
    version_at_open = migrate_sqlite(*db, schema);
    m_writer = std::make_unique<SqliteWriter>(std::move(db), path, &m_tallies);
}

SqliteEngine::~SqliteEngine() = default;

int SqliteEngine::schema_version()
{
    return read([](SqliteConn& db) { return sqlite_schema_version(db); });
}

void SqliteEngine::record_report(const QString& install_id, const QString& peer, qint64 now_ms)
{
    // Capturing by reference works here because run returns only after the job has finished; the
    // queued variants have to copy.
    m_writer->run([&](SqliteConn& db) { report_in(db, install_id, peer, now_ms); });
}

bool SqliteEngine::issue_code(const CodeIssue& c)
{
    bool allowed = true;
    m_writer->run([&](SqliteConn& db) { allowed = issue_in(db, c); });
    return allowed;
}

RedeemResult SqliteEngine::redeem(const Redemption& r)
{
    RedeemResult result;
    m_writer->run([&](SqliteConn& db) { result = redeem_in(db, r); });
    return result;
}

void SqliteEngine::record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                                      Then<bool> then, const LimitRule& new_ids)
{
    auto allowed = std::make_shared<bool>(false);
    m_writer->submit(
        [=, this](SqliteConn& db) { *allowed = report_in(db, install_id, peer, now_ms, new_ids); },
        [allowed, then = std::move(then)](std::exception_ptr e) { then(!e && *allowed, e); });
}

void SqliteEngine::count_day_then(const QString& kind, qint64 n, qint64 now_ms, Then<bool> then)
{
    // Counted on purpose (refusals, failures: already gathered up): written with its commit.
    m_writer->submit(
        [=, this](SqliteConn&) {
            m_tallies.add_day(iso_day(now_ms), kind, n);
            m_tallies.write_now();
        },
        [then = std::move(then)](std::exception_ptr e) { then(!e, e); });
}

qint64 SqliteEngine::free_bytes()
{
    if (kept_in_memory(m_path))
        return -1;
    // The folder's filesystem: the file, its journal and its write-ahead log live there.
    struct statvfs st {};
    // The file's own folder is measured, and -1 stands for an unknown amount.
    const QByteArray dir = QFileInfo(m_path).absolutePath().toLocal8Bit();
    if (::statvfs(dir.constData(), &st) != 0)
        return -1;
    // Blocks open to ordinary users, times the unit they are counted in: 1000 blocks of 4096 bytes
    // give 4096000.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

std::vector<DayCount> SqliteEngine::daily_counts(const QString& from_day, const QString& to_day)
{
    // Up to the last change: what the writer keeps goes to the file first.
    m_writer->run([this](SqliteConn&) { m_tallies.write_now(); });
    return read([&](SqliteConn& db) {
        Statement st(db, "SELECT day, kind, count FROM daily_counts WHERE day >= ?1 AND day <= ?2"
                         " ORDER BY day, kind");
        st.bind(1, from_day).bind(2, to_day);
        std::vector<DayCount> out;
        while (st.step())
            out.push_back({st.text(0), st.text(1), st.integer(2)});
        return by_utc_day(out);
    });
}

void SqliteEngine::issue_code_then(const CodeIssue& c, Then<bool> then)
{
    auto allowed = std::make_shared<bool>(false);
    m_writer->submit(
        [this, c, allowed](SqliteConn& db) { *allowed = issue_in(db, c); },
        [allowed, then = std::move(then)](std::exception_ptr e) { then(!e && *allowed, e); });
}

void SqliteEngine::redeem_then(const Redemption& r, Then<RedeemResult> then)
{
    auto result = std::make_shared<RedeemResult>();
    m_writer->submit([this, r, result](SqliteConn& db) { *result = redeem_in(db, r); },
                     [result, then = std::move(then)](std::exception_ptr e) {
                         then(e ? RedeemResult{} : *result, e);
                     });
}

std::vector<QString> SqliteEngine::live_codes(const QString& install_id, qint64 now_ms)
{
    return read([&](SqliteConn& db) {
        Statement st(db, "SELECT code FROM codes WHERE install_id = ?1 AND expires_ms > ?2"
                         " AND order_id = 0 ORDER BY id DESC");
        st.bind(1, install_id).bind(2, now_ms);
        std::vector<QString> out;
        while (st.step())
            out.push_back(st.text(0));
        return out;
    });
}

std::vector<Order> SqliteEngine::orders()
{
    return read([](SqliteConn& db) {
        // The columns follow the order of Order's fields, which are filled by position below.
        Statement st(db, "SELECT id, created_at, keyword, site, mail, install_id, peer,"
                         " server_name FROM orders ORDER BY id");
        std::vector<Order> out;
        while (st.step())
            out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4),
                           st.text(5), st.text(6), st.text(7)});
        return out;
    });
}

Stats SqliteEngine::stats(qint64 now_ms)
{
    return read([&](SqliteConn& db) {
        // One read transaction: the counters agree with each other.
        db.exec("BEGIN");
        try {
            Stats s = stats_in(db, now_ms);
            db.exec("COMMIT");
            return s;
        } catch (...) {
            // The connection goes back to the pool, where an open transaction would make the next
            // BEGIN fail.
            db.exec_quietly("ROLLBACK");
            throw;
        }
    });
}

Stats SqliteEngine::stats_in(SqliteConn& db, qint64 now_ms)
{
    Stats s;
    {
        Statement st(db, "SELECT count(*), coalesce(sum(count), 0) FROM installs");
        st.step();
        s.installs = st.integer(0);
        s.reports = st.integer(1);
    }
    {
        Statement st(db, "SELECT count(*), coalesce(max(created_at), ''),"
                         " coalesce(sum(created_at >= ?1), 0) FROM orders");
        st.bind(1, iso_time(now_ms - 24LL * 3600 * 1000));
        st.step();
        s.orders = st.integer(0);
        s.last_order_at = st.text(1);
        s.orders_last_day = st.integer(2);
    }
    {
        Statement st(db, "SELECT count(*) FROM codes WHERE expires_ms > ?1 AND order_id = 0");
        st.bind(1, now_ms).step();
        s.live_codes = st.integer(0);
    }
    Statement st(db, "SELECT server_name, count(*) FROM orders"
                     " GROUP BY server_name ORDER BY server_name");
    while (st.step())
        s.orders_by_server.emplace_back(st.text(0), st.integer(1));
    return s;
}

bool SqliteEngine::report_in(SqliteConn& db, const QString& install_id, const QString& peer,
                             qint64 now_ms, const LimitRule& new_ids)
{
    if (!new_ids.key.isEmpty()) {
        // A known install id is counted in its row; only a new one is charged to its peer.
        Statement known(db, "SELECT 1 FROM installs WHERE install_id = ?1");
        known.bind(1, install_id);
        if (!known.step()) {
            if (!m_tallies.room(db, {new_ids}, now_ms))
                return false;
            m_tallies.charge(db, new_ids, now_ms);
        }
    }
    count_hour(kDayReports, 1, now_ms);
    Statement st(db, "INSERT INTO installs (install_id, first_seen, last_seen, count, peer)"
                     " VALUES (?1, ?2, ?2, 1, ?3)"
                     " ON CONFLICT(install_id) DO UPDATE SET last_seen = ?2,"
                     " count = count + 1, peer = ?3");
    st.bind(1, install_id).bind(2, iso_time(now_ms)).bind(3, peer).step();
    return true;
}

bool SqliteEngine::issue_in(SqliteConn& db, const CodeIssue& c)
{
    if (!m_tallies.room(db, c.limits, c.now_ms))
        return false;
    for (const LimitRule& rule : c.limits)
        m_tallies.charge(db, rule, c.now_ms);
    insert_code(db, c.install_id, c.peer, c.code, c.now_ms, c.expires_ms);
    prune_live(db, c.install_id, c.peer, c.now_ms, c.keep);
    bound_codes(db, c.install_id, c.now_ms, c.keep_all);
    count_hour(kDayCodes, 1, c.now_ms);
    prune_now_and_then(db, c.now_ms, c.limits);
    return true;
}

RedeemResult SqliteEngine::redeem_in(SqliteConn& db, const Redemption& r)
{
    if (!m_tallies.room(db, r.order_limits, r.now_ms) ||
        !m_tallies.room(db, r.wrong_code_limits, r.now_ms))
        return {Outcome::Limited, {}};
    const Order& o = r.order;
    // The live rows of the code typed; usually one.
    Statement live(db, "SELECT id, peer FROM codes WHERE install_id = ?1 AND code = ?2"
                       " AND expires_ms > ?3 AND order_id = 0");
    live.bind(1, o.install_id).bind(2, r.code).bind(3, r.now_ms);
    std::vector<qint64> ids;
    std::vector<QString> owners;
    bool same_owner = false;
    while (live.step()) {
        ids.push_back(live.integer(0));
        owners.push_back(live.text(1));
        same_owner = same_owner || owners.back() == r.peer;
    }
    if (!ids.empty()) {
        Statement ins(db, "INSERT INTO orders (created_at, keyword, site, mail,"
                          " install_id, peer, server_name, used_code, next_code, found_by_index)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)");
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
        const qint64 order_id = sqlite3_last_insert_rowid(db.handle());
        // The code is used up: its row names the order it bought. (By its key, so that
        // SQLite changes it in place.)
        for (const qint64 id : ids) {
            Statement used(db, "UPDATE codes SET order_id = ?3 WHERE install_id = ?1 AND id = ?2");
            used.bind(1, o.install_id).bind(2, id).bind(3, order_id).step();
        }
        insert_code(db, o.install_id, r.peer, r.next_code, r.now_ms, r.expires_ms);
        // A code of the same owner replaces the one used: that owner has as many live codes
        // as before. (Expired ones go on the next pass over the whole table.) The install
        // id's live codes are no more than before either (at least one used, one issued),
        // so they stay within the bound that every code request keeps.
        if (!same_owner)
            prune_live(db, o.install_id, r.peer, r.now_ms, r.keep);
        for (const QString& owner : owners)
            prune_used(db, o.install_id, owner, r.keep);
        bound_codes(db, o.install_id, r.now_ms, r.keep_all, order_id);
        for (const LimitRule& rule : r.order_limits)
            m_tallies.charge(db, rule, r.now_ms);
        count_day(kDayOrders, 1, r.now_ms);
        return {Outcome::Accepted, r.next_code};
    }
    // A resubmission: the used code names its order. Orders stored before used codes were
    // kept are found through their index.
    static constexpr const char* kSameOrder[] = {
        "SELECT o.next_code FROM codes c JOIN orders o ON o.id = c.order_id"
        " WHERE c.install_id = ?1 AND c.code = ?2 AND c.order_id <> 0"
        " AND o.keyword = ?3 AND o.site = ?4 AND o.mail = ?5 ORDER BY o.id DESC LIMIT 1",
        "SELECT next_code FROM orders WHERE found_by_index = 1 AND install_id = ?1"
        " AND used_code = ?2 AND keyword = ?3 AND site = ?4 AND mail = ?5"
        " ORDER BY id DESC LIMIT 1"};
    for (const char* sql : kSameOrder) {
        Statement same(db, sql);
        same.bind(1, o.install_id).bind(2, r.code).bind(3, o.keyword).bind(4, o.site);
        same.bind(5, o.mail);
        if (same.step())
            return {Outcome::Replayed, same.text(0)};
    }
    for (const LimitRule& rule : r.wrong_code_limits)
        m_tallies.charge(db, rule, r.now_ms);
    return {Outcome::WrongCode, {}};
}

void SqliteEngine::count_day(const char* kind, qint64 n, qint64 now_ms)
{
    m_tallies.add_day(iso_day(now_ms), QString::fromLatin1(kind), n);
}

void SqliteEngine::count_hour(const char* kind, qint64 n, qint64 now_ms)
{
    m_tallies.add_day(iso_day(now_ms), hour_kind(QString::fromLatin1(kind), now_ms), n);
}

// Removes expired codes and passed counters of every install id, about once a minute (a
// scan of each table: no index of either by time).
void SqliteEngine::prune_now_and_then(SqliteConn& db, qint64 now,
                                      const std::vector<LimitRule>& rules)
{
    // A counter row does not record its window, so the longest one seen here serves for all. A
    // shorter counter lingers after it has passed, but peek already reads it as 0.
    for (const LimitRule& r : rules)
        m_longest_window = std::max(m_longest_window, r.window_ms);
    // After a prune at 1000000, calls up to 1059999 skip and 1060000 prunes. A clock set back
    // prunes at once and restarts the interval from the earlier time.
    if (now - m_last_prune < 60'000 && now >= m_last_prune)
        return;
    m_last_prune = now;
    Statement codes(db, "DELETE FROM codes WHERE expires_ms <= ?1");
    codes.bind(1, now).step();
    Statement limits(db, "DELETE FROM limits WHERE window_start + ?1 <= ?2");
    limits.bind(1, m_longest_window).bind(2, now).step();
}

std::unique_ptr<SqliteConn> SqliteEngine::take_reader()
{
    {
        // The lock covers the pool only; opening a connection can wait on the file and happens
        // outside it.
        std::lock_guard lock(m_reader_mutex);
        if (!m_readers.empty()) {
            std::unique_ptr<SqliteConn> db = std::move(m_readers.back());
            m_readers.pop_back();
            return db;
        }
    }
    return SqliteConn::open(m_path, m_busy_ms);
}

void SqliteEngine::give_back(std::unique_ptr<SqliteConn> db)
{
    // Nothing is closed here, so the pool grows to the largest number of reads that ran at once.
    std::lock_guard lock(m_reader_mutex);
    m_readers.push_back(std::move(db));
}

std::unique_ptr<StoreEngine> open_sqlite(const QString& path, Store::Schema schema,
                                         const StoreLimits& limits)
{
    // On return the file is migrated and the writer thread is running.
    return std::make_unique<SqliteEngine>(path, schema, limits);
}

} // namespace velmora::server
