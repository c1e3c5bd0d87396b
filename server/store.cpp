#include "store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

namespace velmora::server {

namespace {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const QString& text)
    {
        // The whole text, NULs included: stored exactly as sent.
        const QByteArray utf8 = text.toUtf8();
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
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("step: ") + sqlite3_errmsg(m_db));
    }
    QString text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col));
    }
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

// Rolls back unless committed, so that a failed order leaves nothing behind.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : m_db(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (!m_done)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        run("COMMIT");
        m_done = true;
    }

private:
    void run(const char* sql)
    {
        char* msg = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            const std::string what = msg ? msg : "?";
            sqlite3_free(msg);
            throw StoreError(std::string(sql) + ": " + what);
        }
    }
    sqlite3* m_db;
    bool m_done = false;
};

} // namespace

QString iso_time(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

Store::Store(const QString& path)
{
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string what = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StoreError("cannot open " + path.toStdString() + ": " + what);
    }
    sqlite3_busy_timeout(m_db, 5000);
    try {
        // WAL with FULL sync: a committed order survives a crash or a power cut.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE IF NOT EXISTS installs ("
             " install_id TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
             " count INTEGER NOT NULL, peer TEXT NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS codes ("
             " install_id TEXT PRIMARY KEY, code TEXT NOT NULL, issued_at TEXT NOT NULL,"
             " expires_ms INTEGER NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS orders ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,"
             " keyword TEXT NOT NULL, site TEXT NOT NULL, mail TEXT NOT NULL,"
             " install_id TEXT NOT NULL, peer TEXT NOT NULL, server_name TEXT NOT NULL)");
    } catch (...) {
        sqlite3_close(m_db);
        throw;
    }
}

Store::~Store()
{
    sqlite3_close(m_db);
}

void Store::exec(const char* sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        const std::string what = msg ? msg : "?";
        sqlite3_free(msg);
        throw StoreError(what);
    }
}

void Store::record_report(const QString& install_id, const QString& peer, qint64 now_ms)
{
    std::lock_guard lock(m_mutex);
    const QString now = iso_time(now_ms);
    Statement st(m_db, "INSERT INTO installs (install_id, first_seen, last_seen, count, peer)"
                       " VALUES (?1, ?2, ?2, 1, ?3)"
                       " ON CONFLICT(install_id) DO UPDATE SET last_seen = ?2,"
                       " count = count + 1, peer = ?3");
    st.bind(1, install_id).bind(2, now).bind(3, peer).step();
}

void Store::set_code(const QString& install_id, const QString& code, qint64 now_ms,
                     qint64 expires_ms)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO codes (install_id, code, issued_at, expires_ms)"
                       " VALUES (?1, ?2, ?3, ?4) ON CONFLICT(install_id) DO UPDATE"
                       " SET code = ?2, issued_at = ?3, expires_ms = ?4");
    st.bind(1, install_id).bind(2, code).bind(3, iso_time(now_ms)).bind(4, expires_ms).step();
}

bool Store::redeem_code(const QString& code, const QString& next_code, qint64 expires_ms,
                        const Order& order, qint64 now_ms)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(m_db);
    {
        Statement st(m_db, "SELECT code FROM codes WHERE install_id = ?1 AND expires_ms > ?2");
        st.bind(1, order.install_id).bind(2, now_ms);
        if (!st.step() || st.text(0) != code)
            return false;
    }
    Statement ins(m_db, "INSERT INTO orders (created_at, keyword, site, mail, install_id, peer,"
                        " server_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind(1, iso_time(now_ms))
        .bind(2, order.keyword)
        .bind(3, order.site)
        .bind(4, order.mail)
        .bind(5, order.install_id)
        .bind(6, order.peer)
        .bind(7, order.server_name)
        .step();
    Statement upd(
        m_db, "UPDATE codes SET code = ?1, issued_at = ?2, expires_ms = ?3 WHERE install_id = ?4");
    upd.bind(1, next_code).bind(2, iso_time(now_ms)).bind(3, expires_ms).bind(4, order.install_id);
    upd.step();
    tx.commit();
    return true;
}

std::optional<QString> Store::live_code(const QString& install_id, qint64 now_ms)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT code FROM codes WHERE install_id = ?1 AND expires_ms > ?2");
    st.bind(1, install_id).bind(2, now_ms);
    if (!st.step())
        return std::nullopt;
    return st.text(0);
}

std::vector<Order> Store::orders()
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT id, created_at, keyword, site, mail, install_id, peer, server_name"
                       " FROM orders ORDER BY id");
    std::vector<Order> out;
    while (st.step())
        out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                       st.text(6), st.text(7)});
    return out;
}

Stats Store::stats(qint64 now_ms)
{
    std::lock_guard lock(m_mutex);
    Stats s;
    {
        Statement st(m_db, "SELECT count(*), coalesce(sum(count), 0) FROM installs");
        st.step();
        s.installs = st.integer(0);
        s.reports = st.integer(1);
    }
    {
        Statement st(m_db, "SELECT count(*), coalesce(max(created_at), ''),"
                           " coalesce(sum(created_at >= ?1), 0) FROM orders");
        st.bind(1, iso_time(now_ms - 24LL * 3600 * 1000));
        st.step();
        s.orders = st.integer(0);
        s.last_order_at = st.text(1);
        s.orders_last_day = st.integer(2);
    }
    {
        Statement st(m_db, "SELECT count(*) FROM codes WHERE expires_ms > ?1");
        st.bind(1, now_ms).step();
        s.live_codes = st.integer(0);
    }
    {
        Statement st(m_db, "SELECT server_name, count(*) FROM orders GROUP BY server_name"
                           " ORDER BY server_name");
        while (st.step())
            s.orders_by_server.emplace_back(st.text(0), st.integer(1));
    }
    return s;
}

} // namespace velmora::server
