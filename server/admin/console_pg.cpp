// The console's queries on PostgreSQL, on a connection of their own, in text form: the
// order texts are text columns there, readable by the operator's own SQL too.
#include "admin/console_data.h"
#include "admin/console_sql.h"
#include "admin/order_text.h"

#include <libpq-fe.h>

#include <mutex>

namespace velmora::server::admin {

namespace {

// PostgreSQL's own numbers for its built-in text and int8 types. They are the same in every
// database, so run() can declare a parameter's type without asking the catalogue.
constexpr Oid kText = 25;
constexpr Oid kInt8 = 20;

// Owns one libpq result and frees it at the end of its scope. It can be neither copied nor moved:
// run() hands it out by value because C++17 builds a returned temporary straight in the caller's
// variable, so PQclear runs once per result.
class Rows {
public:
    explicit Rows(PGresult* r) : m_r(r) {}
    ~Rows() { PQclear(m_r); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    int count() const { return PQntuples(m_r); }
    // Rows and columns count from 0. A NULL column reads as an empty string, since libpq gives a
    // pointer to no bytes and length 0 for it.
    QString text(int row, int col) const
    {
        return QString::fromUtf8(PQgetvalue(m_r, row, col), PQgetlength(m_r, row, col));
    }
    // Results arrive as text, so the digits are parsed here. NULL, or text that is no number,
    // gives 0 and not an error.
    qint64 integer(int row, int col) const
    {
        return QByteArray(PQgetvalue(m_r, row, col)).toLongLong();
    }
    // Reads the row count of the command's tag; a command without one gives an empty string and so
    // 0. With a WITH clause the tag counts the outer statement's rows, not those its WITH parts
    // changed.
    qint64 affected() const { return QByteArray(PQcmdTuples(m_r)).toLongLong(); }

private:
    PGresult* m_r;
};

QString dollar(int n)
{
    return QStringLiteral("$%1").arg(n);
}

// One connection behind one mutex, because a libpq connection must not serve two threads at once.
// The public queries take m_mutex for their whole length, directly or inside grouped() and
// change_ending_sessions(). run() and connect() take no lock and rely on the caller's; std::mutex
// is not recursive, so a method that holds it must not call one that locks.
class PgConsoleStore : public ConsoleStore {
public:
    explicit PgConsoleStore(const QByteArray& conninfo) : m_conninfo(conninfo) { connect(); }
    ~PgConsoleStore() override { PQfinish(m_c); }

    OrderPage find_orders(const OrderQuery& q) override
    {
        std::lock_guard l(m_mutex);
        const OrderFilterSql f = order_filter_sql(q, dollar, "ILIKE");
        OrderPage page;
        // Counts without LIMIT, so the total covers every match and not just this page. An
        // aggregate without GROUP BY returns exactly one row, so row 0 can be read unchecked.
        page.total = run(u"SELECT count(*) FROM orders"_qs + f.where, f.values).integer(0, 0);
        std::vector<QVariant> values = f.values;
        values.push_back(q.limit);
        values.push_back(q.offset);
        // The page's two parameters are numbered after those of the filter: with two filter
        // values, LIMIT is $3 and OFFSET $4. The first arg() call fills %1 to %3 in one pass, and
        // the next two each fill the lowest marker left, %4 and then %5.
        const int n = int(f.values.size());
        Rows r = run(QStringLiteral("SELECT %1 FROM orders%2%3 LIMIT $%4 OFFSET $%5")
                         .arg(QLatin1String(kColumns), f.where, order_by_sql(q, " COLLATE \"C\""))
                         .arg(n + 1)
                         .arg(n + 2),
                     values);
        for (int i = 0; i < r.count(); ++i)
            page.rows.push_back(read_order(r, i));
        return page;
    }

    std::optional<WorkedOrder> order(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        Rows r =
            run(QStringLiteral("SELECT %1 FROM orders WHERE id = $1").arg(QLatin1String(kColumns)),
                {id});
        // An unknown id is an ordinary result here, while a failed query has already thrown in
        // run().
        if (r.count() == 0)
            return std::nullopt;
        return read_order(r, 0);
    }

    bool change_order(const OrderChange& c) override
    {
        std::lock_guard l(m_mutex);
        // One statement, so that the change and its history row commit together.
        Rows r = run(u"WITH changed AS (UPDATE orders SET status = $1, note = $2, changed_by = $3,"
                     " changed_at = $4 WHERE id = $5 RETURNING id)"
                     " INSERT INTO order_history (order_id, at, by, status, note)"
                     " SELECT id, $4, $3, $1, $2 FROM changed"_qs,
                     {c.status, c.note, c.changed_by, iso_time(c.now_ms), c.id});
        // The INSERT takes its row from the UPDATE's RETURNING. An unknown id leaves "changed"
        // empty, so no history row is written, the count is 0 and the caller gets false.
        return r.affected() > 0;
    }

    qint64 change_orders(const OrderBatch& b) override
    {
        std::lock_guard l(m_mutex);
        // The ids travel as one array literal, so the statement has the same eight parameters for
        // any number of orders: 3 and 7 become "{3,7}". An empty batch gives "{}", which matches
        // no row, and the result is 0.
        QStringList ids;
        for (const qint64 id : b.ids)
            ids << QString::number(id);
        // One statement: all of it commits or none, even where the connection is lost and
        // made again half-way, and in one round trip.
        return run(u"WITH changed AS (UPDATE orders SET "_qs + batch_set_sql(b.action) +
                       u" WHERE id = ANY($1::bigint[])"_qs + batch_condition_sql(b.action) +
                       u" RETURNING id, status, note),"
                       " history AS (INSERT INTO order_history (order_id, at, by, status, note,"
                       " detail) SELECT id, $3, $2, status, note, $5 FROM changed),"
                       " logged AS (INSERT INTO audit_log (at, account, peer, kind, subject,"
                       " detail) SELECT $3, $6, $7, 'order', id::text, $8 FROM changed"
                       " ORDER BY id)"
                       " SELECT count(*) FROM changed"_qs,
                   {u"{"_qs + ids.join(u',') + u"}"_qs, b.changed_by, iso_time(b.now_ms),
                    batch_value(b), batch_history_detail(b), b.account, b.peer,
                    batch_audit_detail(b)})
            .integer(0, 0);
    }

    std::vector<HistoryEntry> history(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        // Sorted by the row's id and not by its time, so changes with the same time text still
        // have a fixed order.
        Rows r = run(u"SELECT at, by, status, note, detail FROM order_history WHERE order_id = $1"
                     " ORDER BY id"_qs,
                     {id});
        std::vector<HistoryEntry> out;
        for (int i = 0; i < r.count(); ++i)
            out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)});
        return out;
    }

    std::vector<DayCounts> daily(QDate first, QDate last, const QTimeZone& zone) override
    {
        std::lock_guard l(m_mutex);
        std::vector<DayCounts> out;
        // Makes one entry per day, also for days without orders, which add_day_counts needs: it
        // adds to entries that exist and creates none. With first after last the result stays
        // empty.
        for (QDate d = first; d <= last; d = d.addDays(1)) {
            DayCounts c;
            c.day = d;
            // The range takes in the start of the day and leaves out the start of the next, so an
            // order exactly at midnight is counted once, on the new day.
            c.orders = run(u"SELECT count(*) FROM orders WHERE created_at >= $1 AND created_at < $2"
                           " AND hidden = 0"_qs,
                           {iso_time(local_day_start(d, zone)),
                            iso_time(local_day_start(d.addDays(1), zone))})
                           .integer(0, 0);
            out.push_back(c);
        }
        // These rows are keyed by UTC day, so the query reaches one day further at both ends than
        // the days asked for; add_day_counts drops what falls outside.
        Rows r =
            run(QString::fromLatin1(kDayCountsQuery), {first_utc_day(first), last_utc_day(last)});
        std::vector<DayCountRow> rows;
        for (int i = 0; i < r.count(); ++i)
            rows.push_back({r.text(i, 0), r.text(i, 1), r.integer(i, 2)});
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
        return run(QString::fromLatin1(kReplacedNulQuery), {}).integer(0, 0);
    }

    bool add_account(const Account& a, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        // A name that exists already is left untouched by ON CONFLICT DO NOTHING; the count is
        // then 0 and the caller gets false instead of an exception.
        return run(QString::fromLatin1(kAddAccountQuery),
                   {a.name, a.role, a.password_hash, iso_time(now_ms)})
                   .affected() > 0;
    }

    std::optional<Account> account(const QString& name) override
    {
        std::lock_guard l(m_mutex);
        Rows r = run(QStringLiteral("SELECT %1 FROM console_accounts WHERE name = $1")
                         .arg(QLatin1String(kAccountColumns)),
                     {name});
        if (r.count() == 0)
            return std::nullopt;
        return read_account(r, 0);
    }

    std::vector<Account> accounts() override
    {
        std::lock_guard l(m_mutex);
        Rows r = run(QStringLiteral("SELECT %1 FROM console_accounts ORDER BY name")
                         .arg(QLatin1String(kAccountColumns)),
                     {});
        std::vector<Account> out;
        for (int i = 0; i < r.count(); ++i)
            out.push_back(read_account(r, i));
        return out;
    }

    bool set_account_password(const QString& name, const QString& hash) override
    {
        return change_ending_sessions(kSetPasswordQuery, name, hash);
    }

    bool set_account_disabled(const QString& name, bool disabled) override
    {
        // The cast makes the flag an int8 parameter; run() would send a bool as the text "true" or
        // "false". Switching an account back on takes this path too, and so ends its sessions as
        // well.
        return change_ending_sessions(kSetDisabledQuery, name, qint64(disabled));
    }

    void note_login(const QString& name, const QString& peer, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        run(QString::fromLatin1(kNoteLoginQuery), {name, iso_time(now_ms), peer});
    }

    void add_session(const StoredSession& s) override
    {
        std::lock_guard l(m_mutex);
        run(QString::fromLatin1(kAddSessionQuery),
            {QString::fromLatin1(s.token_hash), s.account, s.peer, s.created_ms, s.last_used_ms});
    }

    std::optional<StoredSession> session(const QByteArray& token_hash) override
    {
        std::lock_guard l(m_mutex);
        // The role comes from the joined account and not from the session row, so a changed role
        // shows at the next look-up.
        Rows r =
            run(QLatin1String(kSessionColumns) + u" WHERE s.token_hash = $1 AND a.disabled = 0"_qs,
                {QString::fromLatin1(token_hash)});
        if (r.count() == 0)
            return std::nullopt;
        return read_session(r, 0);
    }

    void touch_session(const QByteArray& token_hash, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        // The query moves the time forward and never back, so a late call with an older time
        // changes nothing.
        run(QString::fromLatin1(kTouchSessionQuery), {QString::fromLatin1(token_hash), now_ms});
    }

    void end_session(const QByteArray& token_hash) override
    {
        std::lock_guard l(m_mutex);
        run(QString::fromLatin1(kEndSessionQuery), {QString::fromLatin1(token_hash)});
    }

    void drop_sessions(qint64 idle_before, qint64 made_before, int keep) override
    {
        std::lock_guard l(m_mutex);
        // A session goes if it meets any one of three tests: idle too long, made too long ago, or
        // not among the "keep" last used. With keep 2 and sessions last used at 10, 20 and 30, the
        // one at 10 goes even if it is still young.
        run(QString::fromLatin1(kDropSessionsQuery), {idle_before, made_before, qint64(keep)});
    }

    std::vector<StoredSession> sessions() override
    {
        std::lock_guard l(m_mutex);
        Rows r = run(QLatin1String(kSessionColumns) + u" ORDER BY s.last_used_ms DESC"_qs, {});
        std::vector<StoredSession> out;
        for (int i = 0; i < r.count(); ++i)
            out.push_back(read_session(r, i));
        return out;
    }

    void add_audit(const AuditEntry& e, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        run(QString::fromLatin1(kAddAuditQuery),
            {iso_time(now_ms), e.account, e.peer, e.kind, e.subject, e.detail});
    }

    std::vector<AuditEntry> audit(const AuditQuery& q) override
    {
        std::lock_guard l(m_mutex);
        const OrderFilterSql f = audit_query_sql(q, dollar);
        // For the audit log f.where holds the whole SELECT, with limit and offset already among
        // the values; nothing is to be put before or after it.
        Rows r = run(f.where, f.values);
        std::vector<AuditEntry> out;
        for (int i = 0; i < r.count(); ++i)
            out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                           r.text(i, 5), r.text(i, 6)});
        return out;
    }

    bool add_version(const ContentVersion& v, qint64 now_ms, int keep) override
    {
        std::lock_guard l(m_mutex);
        // Bytes travel as base64 text: the other parameters are text too. One statement
        // compares with the newest and adds, so that two saves cannot both see the old one.
        Rows r = run(u"WITH newest AS (SELECT bytes FROM content_versions WHERE server_name = $2"
                     " AND file = $1 ORDER BY id DESC LIMIT 1)"
                     " INSERT INTO content_versions (file, server_name, author, created_at, bytes)"
                     " SELECT $1, $2, $3, $4, decode($5, 'base64') WHERE NOT EXISTS"
                     " (SELECT 1 FROM newest WHERE bytes = decode($5, 'base64'))"_qs,
                     {v.file, v.server_name, v.author, iso_time(now_ms),
                      QString::fromLatin1(v.bytes.toBase64())});
        // No row was added because the newest version of this file on this server has the same
        // bytes. Older versions are not compared, so going back to earlier content is stored as a
        // new version, and the first version of a file has nothing to be equal to.
        if (r.affected() == 0)
            return false;
        // Here the server is $1 and the file $2, the other way round than in the insert above. The
        // versions with the highest ids stay, "keep" of them.
        run(QString::fromLatin1(kPruneVersionsQuery), {v.server_name, v.file, qint64(keep)});
        return true;
    }

    std::vector<ContentVersion> versions(const QString& file, const QString& server) override
    {
        std::lock_guard l(m_mutex);
        // The query wants the server first, although this method takes the file first; both are
        // strings, so the compiler would not notice a swap.
        Rows r = run(QString::fromLatin1(kVersionsQuery), {server, file});
        std::vector<ContentVersion> out;
        // The list carries the size from length(bytes) and leaves the content empty, so a long
        // history costs little to show; version() fetches the content of one.
        for (int i = 0; i < r.count(); ++i)
            out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                           r.integer(i, 5), QByteArray()});
        return out;
    }

    std::optional<ContentVersion> version(qint64 id) override
    {
        std::lock_guard l(m_mutex);
        Rows r = run(u"SELECT id, file, server_name, author, created_at, length(bytes),"
                     " encode(bytes, 'base64') FROM content_versions WHERE id = $1"_qs,
                     {id});
        if (r.count() == 0)
            return std::nullopt;
        // encode() breaks its base64 into lines; fromBase64 skips the line ends.
        return ContentVersion{r.integer(0, 0),
                              r.text(0, 1),
                              r.text(0, 2),
                              r.text(0, 3),
                              r.text(0, 4),
                              r.integer(0, 5),
                              QByteArray::fromBase64(r.text(0, 6).toLatin1())};
    }

private:
    // read_order() picks the columns by position: a column added or moved here must be moved there
    // too.
    static constexpr const char* kColumns =
        "id, created_at, keyword, site, mail, install_id, peer, server_name, status, note,"
        " changed_by, changed_at, assigned_to, hidden";

    // A change of the account and the end of all its sessions, in one statement and so in
    // one commit.
    bool change_ending_sessions(const char* sql, const QString& name, const QVariant& value)
    {
        // The WITH part deletes the sessions and the outer UPDATE changes the account, both by the
        // name in $1. The count is that of the UPDATE, so it tells whether the account exists and
        // not how many sessions ended.
        std::lock_guard l(m_mutex);
        return run(u"WITH ended AS ("_qs + QLatin1String(kEndAccountSessionsQuery) + u") "_qs +
                       QLatin1String(sql),
                   {name, value})
                   .affected() > 0;
    }

    // Follows the order of kAccountColumns; disabled is stored as a number, and anything but 0
    // means true.
    static Account read_account(const Rows& r, int i)
    {
        return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3) != 0,
                r.text(i, 4), r.text(i, 5), r.text(i, 6)};
    }

    // Follows the order of kSessionColumns. The hash is stored as text and goes back to bytes
    // through Latin-1, the reverse of how add_session() wrote it.
    static StoredSession read_session(const Rows& r, int i)
    {
        return {r.text(i, 0).toLatin1(), r.text(i, 1),   r.text(i, 2), r.text(i, 3),
                r.integer(i, 4),         r.integer(i, 5)};
    }

    static WorkedOrder read_order(const Rows& r, int i)
    {
        WorkedOrder o;
        o.order.id = r.integer(i, 0);
        o.order.created_at = r.text(i, 1);
        o.order.keyword = r.text(i, 2);
        o.order.site = r.text(i, 3);
        o.order.mail = r.text(i, 4);
        o.order.install_id = r.text(i, 5);
        o.order.peer = r.text(i, 6);
        o.order.server_name = r.text(i, 7);
        o.status = r.text(i, 8);
        o.note = r.text(i, 9);
        o.changed_by = r.text(i, 10);
        o.changed_at = r.text(i, 11);
        o.assigned_to = r.text(i, 12);
        o.hidden = r.integer(i, 13) != 0;
        return o;
    }

    // Serves the constructor and run() alike: PQfinish accepts the null pointer of the first call.
    // After a failure m_c keeps the failed connection, which the error message is read from and
    // whose status makes the next run() try again. The time-out belongs to the database session,
    // so it has to be set on each new connection.
    void connect()
    {
        PQfinish(m_c);
        m_c = PQconnectdb(m_conninfo.constData());
        if (PQstatus(m_c) != CONNECTION_OK)
            throw StoreError(std::string("postgresql: ") + PQerrorMessage(m_c));
        // A page waits for a stuck database this long at most, then says so.
        PQclear(PQexec(m_c, "SET statement_timeout = 10000"));
    }

    // For queries that return a text and a count. It takes the lock itself, so its callers must
    // not hold it.
    std::vector<std::pair<QString, qint64>> grouped(const QString& sql)
    {
        std::lock_guard l(m_mutex);
        Rows r = run(sql, {});
        std::vector<std::pair<QString, qint64>> out;
        for (int i = 0; i < r.count(); ++i)
            out.emplace_back(r.text(i, 0), r.integer(i, 1));
        return out;
    }

    // Sends one statement with its parameters and returns the result, or throws StoreError. The
    // caller must hold m_mutex. Without an explicit transaction each call commits by itself, which
    // is why changes that belong together are written as one statement. A connection found broken
    // is replaced before sending; a statement that fails on the way is not sent again.
    Rows run(const QString& sql, const std::vector<QVariant>& args)
    {
        // A connection the database dropped (a restart) is made again once.
        if (PQstatus(m_c) != CONNECTION_OK)
            connect();
        const QByteArray s = sql.toUtf8();
        std::vector<QByteArray> bytes;
        std::vector<Oid> types;
        for (const QVariant& v : args) {
            // The QVariant's type decides how a value is declared: a qint64 7 goes out as "7" of
            // type int8, a QString "7" as "7" of type text. Anything that is neither qint64 nor
            // int is sent as text.
            const bool number = v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int;
            types.push_back(number ? kInt8 : kText);
            bytes.push_back(number ? QByteArray::number(v.toLongLong()) : v.toString().toUtf8());
        }
        // These pointers borrow from "bytes", which therefore has to live until PQexecParams
        // returns. A null QString arrives as an empty text and not as NULL, since constData()
        // never gives a null pointer.
        std::vector<const char*> values;
        for (const QByteArray& b : bytes)
            values.push_back(b.constData());
        // No lengths and no formats are passed because text parameters end at their zero byte; the
        // final 0 asks for the results as text too, which Rows relies on.
        PGresult* r = PQexecParams(m_c, s.constData(), int(values.size()), types.data(),
                                   values.data(), nullptr, nullptr, 0);
        const ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            // The result can be freed before the message is read, because PQerrorMessage belongs
            // to the connection. No Rows owns the result yet, so it has to be freed by hand.
            PQclear(r);
            throw StoreError(std::string("postgresql: ") + PQerrorMessage(m_c));
        }
        return Rows(r);
    }

    std::mutex m_mutex;
    QByteArray m_conninfo;
    PGconn* m_c = nullptr;
};

} // namespace

std::unique_ptr<ConsoleStore> open_pg_console(const QByteArray& conninfo)
{
    return std::make_unique<PgConsoleStore>(conninfo);
}

// Declared by hand instead of through a header, so the signature must stay the same as that of the
// definition in console_sqlite.cpp.
std::unique_ptr<ConsoleStore> open_sqlite_console(const QString& path);

std::unique_ptr<ConsoleStore> open_console_store(const QString& db)
{
    // A bare scheme names no database; libpq then gets an empty conninfo and takes its defaults,
    // such as the PG environment variables. A longer address goes to libpq whole, and any other
    // text is taken as the path of an SQLite file.
    if (Store::is_postgres(db))
        return open_pg_console(db == u"postgresql:" || db == u"postgres:" ? QByteArray()
                                                                          : db.toUtf8());
    return open_sqlite_console(db);
}

} // namespace velmora::server::admin
