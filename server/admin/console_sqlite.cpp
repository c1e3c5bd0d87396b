// The console's queries on the embedded store, on a connection of their own: the service's
// writer keeps its own connection and its group commits; a console change waits for the
// file's lock like any second writer (WAL, busy time-out).
#include "admin/console_data.h"
#include "admin/console_sql.h"
#include "admin/order_text.h"

#include <QFile>
#include <QRegularExpression>

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

namespace velmora::server::admin {

namespace {

// Owns the SQLite connection and closes it at the end. Statements made from it must be finalized
// first, which holds because the store's Query objects are locals of its methods.
class Db {
public:
    explicit Db(const QString& path)
    {
        // Without the CREATE flag a missing file is an error and not a new, empty database.
        // NOMUTEX switches off SQLite's own lock on the connection, so the store's m_mutex has to
        // keep threads apart.
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually gives a handle even when opening fails. The message is copied out of
            // it before it is closed, and it is closed here because the destructor does not run
            // for a constructor that throws.
            const std::string what = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw StoreError("cannot open " + path.toStdString() + ": " + what);
        }
        // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(m_db, 5000);
        // A setting of this connection, not of the file: in WAL mode it makes each commit reach
        // the disk before it returns.
        exec("PRAGMA synchronous=FULL");
    }
    ~Db() { sqlite3_close(m_db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return m_db; }
    // For statements without parameters or rows, such as BEGIN and COMMIT. The error text is
    // allocated by SQLite, so it is copied first and then released with sqlite3_free, which
    // accepts null.
    void exec(const char* sql)
    {
        char* msg = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            const std::string what = msg ? msg : sqlite3_errmsg(m_db);
            sqlite3_free(msg);
            throw StoreError(std::string("console: ") + what);
        }
    }

private:
    sqlite3* m_db = nullptr;
};

// One prepared statement: bind the values from index 1, call step() until it returns false, and
// read columns from index 0 while it returns true. The statement is finalized with the object, so
// the braces around some queries decide when it ends.
class Query {
public:
    Query(Db& db, const QString& sql) : m_db(db.get())
    {
        // "$n" as "?n": SQLite numbers "$n" in the order they first appear, not by n.
        static const QRegularExpression dollar(u"\\$(\\d+)"_qs);
        // In kBatchHistoryQuery $3 comes before $2 and $1; left as it is, SQLite would give it
        // index 1. As ?3 it keeps the number that the callers bind to. The copy is needed because
        // replace() changes the string in place, and placeholders already written as ?n pass
        // unchanged.
        const QByteArray s = QString(sql).replace(dollar, u"?\\1"_qs).toUtf8();
        // On failure SQLite sets the statement to null, so nothing is left to finalize when this
        // throws.
        if (sqlite3_prepare_v2(m_db, s.constData(), int(s.size()), &m_stmt, nullptr) != SQLITE_OK)
            throw StoreError(std::string("console: prepare: ") + sqlite3_errmsg(m_db));
    }
    ~Query() { sqlite3_finalize(m_stmt); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    // Picks the storage class from the QVariant's type: whole numbers as integers, QByteArray as a
    // blob, the rest as text. This matters in comparisons, because in SQLite a blob never equals a
    // text even when their bytes are the same.
    Query& bind(int i, const QVariant& v)
    {
        int rc;
        if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) {
            rc = sqlite3_bind_int64(m_stmt, i, v.toLongLong());
        } else if (v.typeId() == QMetaType::QByteArray) {
            const QByteArray b = v.toByteArray();
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once; the local array is gone before
            // step() runs. The text below needs it for the same reason.
            rc = sqlite3_bind_blob(m_stmt, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        } else {
            const QByteArray u = v.toString().toUtf8();
            rc = sqlite3_bind_text(m_stmt, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            throw StoreError(std::string("console: bind: ") + sqlite3_errmsg(m_db));
        return *this;
    }
    Query& bind_all(const std::vector<QVariant>& values)
    {
        for (size_t i = 0; i < values.size(); ++i)
            bind(int(i + 1), values[i]);
        return *this;
    }
    // Ready to run again with new values.
    void reset()
    {
        // SQLite refuses to bind to a statement that has run and was not reset. Resetting keeps
        // the old values, so they are cleared separately, and a parameter left unbound then is
        // NULL instead of the last order's value.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    // True means a row is ready, false that the statement has finished. A change without RETURNING
    // does its whole work in one call. Errors, a lock still held after the waiting time among
    // them, are thrown.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("console: step: ") + sqlite3_errmsg(m_db));
    }
    QString text(int col) const
    {
        // The text is fetched before its length, because the fetch may convert the value and
        // sqlite3_column_bytes then counts the converted form. NULL gives an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col));
    }
    qint64 integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    QByteArray blob(int col) const
    {
        // SQLite returns a null pointer for a blob of no bytes; QByteArray makes an empty array of
        // it, which still equals the empty content that was stored.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        return QByteArray(p, sqlite3_column_bytes(m_stmt, col));
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

QString numbered(int n)
{
    return QStringLiteral("?%1").arg(n);
}

// read_order() below reads these by position, so the two must change together.
const char* const kOrderColumns =
    "id, created_at, keyword, site, mail, install_id, peer, server_name, status, note,"
    " changed_by, changed_at, assigned_to, hidden";

WorkedOrder read_order(const Query& q)
{
    WorkedOrder o;
    o.order.id = q.integer(0);
    o.order.created_at = q.text(1);
    o.order.keyword = q.text(2);
    o.order.site = q.text(3);
    o.order.mail = q.text(4);
    o.order.install_id = q.text(5);
    o.order.peer = q.text(6);
    o.order.server_name = q.text(7);
    o.status = q.text(8);
    o.note = q.text(9);
    o.changed_by = q.text(10);
    o.changed_at = q.text(11);
    o.assigned_to = q.text(12);
    o.hidden = q.integer(13) != 0;
    return o;
}

// One connection behind one mutex, which the public queries hold for their whole length, directly
// or through grouped() and change_ending_sessions(). Changes of several statements run between
// BEGIN IMMEDIATE and COMMIT, and an exception on the way rolls them back. changes() takes no lock
// itself and relies on its caller's.
class SqliteConsoleStore : public ConsoleStore {
public:
    explicit SqliteConsoleStore(const QString& path) : m_db(path) {}

    OrderPage find_orders(const OrderQuery& q) override
    {
        std::lock_guard l(m_mutex);
        const OrderFilterSql f = order_filter_sql(q, numbered, "LIKE");
        OrderPage page;
        {
            // The block finalizes the count before the page is read.
            Query count(m_db, u"SELECT count(*) FROM orders"_qs + f.where);
            count.bind_all(f.values);
            page.total = count.step() ? count.integer(0) : 0;
        }
        const int n = int(f.values.size());
        // Limit and offset follow the filter's values: with two of those they are ?3 and ?4, bound
        // as n + 1 and n + 2.
        Query rows(m_db, QStringLiteral("SELECT %1 FROM orders%2%3 LIMIT ?%4 OFFSET ?%5")
                             .arg(QLatin1String(kOrderColumns), f.where, order_by_sql(q, ""))
                             .arg(n + 1)
                             .arg(n + 2));
        rows.bind_all(f.values).bind(n + 1, q.limit).bind(n + 2, q.offset);
        while (rows.step())
            page.rows.push_back(read_order(rows));
        return page;
    }

    std::optional<WorkedOrder> order(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QStringLiteral("SELECT %1 FROM orders WHERE id = ?1")
                          .arg(QLatin1String(kOrderColumns)));
        q.bind(1, id);
        if (!q.step())
            return std::nullopt;
        return read_order(q);
    }

    bool change_order(const OrderChange& c) override
    {
        std::lock_guard l(m_mutex);
        // IMMEDIATE takes the write lock at the start, so any waiting for another writer happens
        // here and not half-way through. It stands before the try because a BEGIN that fails
        // leaves nothing to roll back.
        m_db.exec("BEGIN IMMEDIATE");
        try {
            const QString at = iso_time(c.now_ms);
            {
                Query u(m_db, u"UPDATE orders SET status = ?1, note = ?2, changed_by = ?3,"
                              " changed_at = ?4 WHERE id = ?5"_qs);
                u.bind(1, c.status).bind(2, c.note).bind(3, c.changed_by).bind(4, at).bind(5, c.id);
                u.step();
            }
            // SQLite reports the rows of the last change on this connection, so this must be read
            // before another one runs. 0 means there is no such order; the transaction ends
            // without a history row.
            if (sqlite3_changes(m_db.get()) == 0) {
                m_db.exec("ROLLBACK");
                return false;
            }
            Query h(m_db, u"INSERT INTO order_history (order_id, at, by, status, note)"
                          " VALUES (?1, ?2, ?3, ?4, ?5)"_qs);
            h.bind(1, c.id).bind(2, at).bind(3, c.changed_by).bind(4, c.status).bind(5, c.note);
            h.step();
            m_db.exec("COMMIT");
            return true;
        } catch (...) {
            // Calls SQLite directly and ignores the outcome: SQLite may have rolled back by itself
            // already, and an error from here would hide the one being passed on. The statements
            // of the try block are finalized by now, as their scope has been left.
            sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    qint64 change_orders(const OrderBatch& b) override
    {
        std::lock_guard l(m_mutex);
        const QString at = iso_time(b.now_ms);
        const QString history_detail = batch_history_detail(b);
        const QString audit_detail = batch_audit_detail(b);
        qint64 changed = 0;
        m_db.exec("BEGIN IMMEDIATE");
        try {
            // The three statements are prepared once and run again for each order. They number
            // their parameters differently: the order is ?1 in the first two, while the log takes
            // it as text in ?5.
            Query u(m_db, batch_update_sql(b.action));
            Query h(m_db, QString::fromLatin1(kBatchHistoryQuery));
            Query a(m_db, QString::fromLatin1(kAddAuditQuery));
            for (const qint64 id : b.ids) {
                u.reset();
                u.bind(1, id).bind(2, b.changed_by).bind(3, at).bind(4, batch_value(b)).step();
                // The order does not exist, or the batch condition turned it away because its note
                // would grow too long. It gets no history row and no log row and is not counted,
                // and the batch goes on with the next.
                if (sqlite3_changes(m_db.get()) == 0)
                    continue;
                // Must come after the update, because this query copies status and note from the
                // order as it now stands.
                h.reset();
                h.bind(1, id).bind(2, b.changed_by).bind(3, at).bind(4, history_detail).step();
                a.reset();
                a.bind(1, at).bind(2, b.account).bind(3, b.peer).bind(4, u"order"_qs);
                a.bind(5, QString::number(id)).bind(6, audit_detail).step();
                ++changed;
            }
            // One commit for the whole batch: an error at a later order also takes back the
            // earlier ones.
            m_db.exec("COMMIT");
            return changed;
        } catch (...) {
            sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<HistoryEntry> history(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, u"SELECT at, by, status, note, detail FROM order_history WHERE order_id = ?1"
                      " ORDER BY id"_qs);
        q.bind(1, id);
        std::vector<HistoryEntry> out;
        while (q.step())
            out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)});
        return out;
    }

    std::vector<DayCounts> daily(QDate first, QDate last, const QTimeZone& zone) override
    {
        std::lock_guard l(m_mutex);
        std::vector<DayCounts> out;
        // Each day gets an entry even without orders, since add_day_counts below fills entries and
        // adds none.
        for (QDate d = first; d <= last; d = d.addDays(1)) {
            DayCounts c;
            c.day = d;
            // The start belongs to the day and the end to the next one, so an order at midnight is
            // counted once. The times are compared as text, in the form iso_time() writes.
            Query q(m_db, u"SELECT count(*) FROM orders WHERE created_at >= ?1 AND created_at < ?2"
                          " AND hidden = 0"_qs);
            q.bind(1, iso_time(local_day_start(d, zone)))
                .bind(2, iso_time(local_day_start(d.addDays(1), zone)));
            c.orders = q.step() ? q.integer(0) : 0;
            out.push_back(c);
        }
        Query q(m_db, QString::fromLatin1(kDayCountsQuery));
        // Reads one UTC day more at both ends, because a local day can reach into either
        // neighbour.
        q.bind(1, first_utc_day(first)).bind(2, last_utc_day(last));
        std::vector<DayCountRow> rows;
        while (q.step())
            rows.push_back({q.text(0), q.text(1), q.integer(2)});
        add_day_counts(out, rows, zone);
        return out;
    }

    std::vector<std::pair<QString, qint64>> orders_by_status() override
    {
        return grouped(QString::fromLatin1(kOrdersByStatusQuery));
    }
    std::vector<std::pair<QString, qint64>> orders_by_server() override
    {
        return grouped(QString::fromLatin1(kOrdersByServerQuery));
    }

    qint64 replaced_nul_characters() override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QString::fromLatin1(kReplacedNulQuery));
        return q.step() ? q.integer(0) : 0;
    }

    bool add_account(const Account& a, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        // A name already taken is skipped by the query and counts 0 rows, which becomes false; the
        // existing account keeps its password and role.
        return changes(kAddAccountQuery, {a.name, a.role, a.password_hash, iso_time(now_ms)}) > 0;
    }

    std::optional<Account> account(const QString& name) override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QStringLiteral("SELECT %1 FROM console_accounts WHERE name = ?1")
                          .arg(QLatin1String(kAccountColumns)));
        q.bind(1, name);
        if (!q.step())
            return std::nullopt;
        return read_account(q);
    }

    std::vector<Account> accounts() override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QStringLiteral("SELECT %1 FROM console_accounts ORDER BY name")
                          .arg(QLatin1String(kAccountColumns)));
        std::vector<Account> out;
        while (q.step())
            out.push_back(read_account(q));
        return out;
    }

    bool set_account_password(const QString& name, const QString& hash) override
    {
        return change_ending_sessions(kSetPasswordQuery, name, hash);
    }

    bool set_account_disabled(const QString& name, bool disabled) override
    {
        // Both directions come through here, so enabling an account ends its sessions too. The
        // cast binds the flag as a number instead of as text.
        return change_ending_sessions(kSetDisabledQuery, name, qint64(disabled));
    }

    void note_login(const QString& name, const QString& peer, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        // The query numbers the time before the peer, unlike this method's own parameters. An
        // unknown name changes nothing and goes unreported.
        changes(kNoteLoginQuery, {name, iso_time(now_ms), peer});
    }

    void add_session(const StoredSession& s) override
    {
        std::lock_guard l(m_mutex);
        // The hash is turned into a string so that it is bound as text. Passed as a QByteArray it
        // would be stored as a blob, and the look-ups, which bind text, would not find it.
        changes(kAddSessionQuery, {QString::fromLatin1(s.token_hash), s.account, s.peer,
                                   s.created_ms, s.last_used_ms});
    }

    std::optional<StoredSession> session(const QByteArray& token_hash) override
    {
        std::lock_guard l(m_mutex);
        // A session of a disabled account gives no row and looks the same to the caller as one
        // that does not exist.
        Query q(m_db,
                QLatin1String(kSessionColumns) + u" WHERE s.token_hash = ?1 AND a.disabled = 0"_qs);
        q.bind(1, QString::fromLatin1(token_hash));
        if (!q.step())
            return std::nullopt;
        return read_session(q);
    }

    void touch_session(const QByteArray& token_hash, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        changes(kTouchSessionQuery, {QString::fromLatin1(token_hash), now_ms});
    }

    void end_session(const QByteArray& token_hash) override
    {
        std::lock_guard l(m_mutex);
        changes(kEndSessionQuery, {QString::fromLatin1(token_hash)});
    }

    void drop_sessions(qint64 idle_before, qint64 made_before, int keep) override
    {
        std::lock_guard l(m_mutex);
        // The last argument caps the number of sessions kept, counted from the most recently used;
        // the two times drop sessions whatever that number is.
        changes(kDropSessionsQuery, {idle_before, made_before, qint64(keep)});
    }

    std::vector<StoredSession> sessions() override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QLatin1String(kSessionColumns) + u" ORDER BY s.last_used_ms DESC"_qs);
        std::vector<StoredSession> out;
        while (q.step())
            out.push_back(read_session(q));
        return out;
    }

    void add_audit(const AuditEntry& e, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        changes(kAddAuditQuery, {iso_time(now_ms), e.account, e.peer, e.kind, e.subject, e.detail});
    }

    std::vector<AuditEntry> audit(const AuditQuery& aq) override
    {
        std::lock_guard l(m_mutex);
        const OrderFilterSql f = audit_query_sql(aq, numbered);
        // Here f.where is a full statement with its own ORDER BY, LIMIT and OFFSET, so all of its
        // parameters are in f.values.
        Query q(m_db, f.where);
        q.bind_all(f.values);
        std::vector<AuditEntry> out;
        while (q.step())
            out.push_back(
                {q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6)});
        return out;
    }

    bool add_version(const ContentVersion& v, qint64 now_ms, int keep) override
    {
        std::lock_guard l(m_mutex);
        // The write lock is held from the comparison to the insert, so no other writer can add a
        // version in between.
        m_db.exec("BEGIN IMMEDIATE");
        try {
            bool same = false;
            {
                // This query has been stepped to its row and not to its end; the block finalizes
                // it before the transaction is finished below.
                Query newest(m_db, QString::fromLatin1(kNewestVersionQuery));
                newest.bind(1, v.server_name).bind(2, v.file);
                // Without an earlier version step() is false, the contents count as different and
                // the first version is stored.
                same = newest.step() && newest.blob(0) == v.bytes;
            }
            if (same) {
                m_db.exec("ROLLBACK");
                return false;
            }
            Query add(m_db, u"INSERT INTO content_versions (file, server_name, author, created_at,"
                            " bytes) VALUES (?1, ?2, ?3, ?4, ?5)"_qs);
            add.bind(1, v.file).bind(2, v.server_name).bind(3, v.author).bind(4, iso_time(now_ms));
            add.bind(5, v.bytes).step();
            // Runs in the same transaction as the insert, so a reader never sees more than the
            // pruned number of versions because of this save. The new row has the highest id and
            // is the first to be kept.
            Query prune(m_db, QString::fromLatin1(kPruneVersionsQuery));
            prune.bind(1, v.server_name).bind(2, v.file).bind(3, qint64(keep)).step();
            m_db.exec("COMMIT");
            return true;
        } catch (...) {
            sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<ContentVersion> versions(const QString& file, const QString& server) override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, QString::fromLatin1(kVersionsQuery));
        // The server is bound first, although it is this method's second parameter.
        q.bind(1, server).bind(2, file);
        std::vector<ContentVersion> out;
        while (q.step())
            out.push_back({q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5),
                           QByteArray()});
        return out;
    }

    std::optional<ContentVersion> version(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, u"SELECT id, file, server_name, author, created_at, length(bytes), bytes"
                      " FROM content_versions WHERE id = ?1"_qs);
        q.bind(1, id);
        if (!q.step())
            return std::nullopt;
        // The fields follow the order of the SELECT; the blob comes back as raw bytes and needs no
        // decoding.
        return ContentVersion{q.integer(0), q.text(1),    q.text(2), q.text(3),
                              q.text(4),    q.integer(5), q.blob(6)};
    }

private:
    // Runs one statement ($n bound by position); the rows it changed.
    int changes(const char* sql, const std::vector<QVariant>& values)
    {
        Query q(m_db, QString::fromLatin1(sql));
        q.bind_all(values).step();
        // Read straight after the step, while it still refers to this statement. It suits inserts,
        // updates and deletes; a SELECT would leave the count of an earlier change in place.
        return sqlite3_changes(m_db.get());
    }

    // A change of the account and the end of all its sessions, in one commit.
    bool change_ending_sessions(const char* sql, const QString& name, const QVariant& value)
    {
        std::lock_guard l(m_mutex);
        m_db.exec("BEGIN IMMEDIATE");
        try {
            // Kept in a variable because the delete below replaces the count. The result says
            // whether the account exists, not whether it had sessions.
            const bool found = changes(sql, {name, value}) > 0;
            // Runs for an unknown name too, so sessions left without an account are removed as
            // well.
            changes(kEndAccountSessionsQuery, {name});
            m_db.exec("COMMIT");
            return found;
        } catch (...) {
            sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // The positions are those of kAccountColumns, which the PostgreSQL store reads in the same
    // order.
    static Account read_account(const Query& q)
    {
        return {q.text(0), q.text(1), q.text(2), q.integer(3) != 0,
                q.text(4), q.text(5), q.text(6)};
    }

    static StoredSession read_session(const Query& q)
    {
        return {q.text(0).toLatin1(), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5)};
    }

    // Locks for itself, so it must not be called with m_mutex held: the mutex is not recursive and
    // the call would never return.
    std::vector<std::pair<QString, qint64>> grouped(const QString& sql)
    {
        std::lock_guard l(m_mutex);
        Query q(m_db, sql);
        std::vector<std::pair<QString, qint64>> out;
        while (q.step())
            out.emplace_back(q.text(0), q.integer(1));
        return out;
    }

    std::mutex m_mutex;
    Db m_db;
};

} // namespace

std::unique_ptr<ConsoleStore> open_sqlite_console(const QString& path)
{
    return std::make_unique<SqliteConsoleStore>(path);
}

} // namespace velmora::server::admin
