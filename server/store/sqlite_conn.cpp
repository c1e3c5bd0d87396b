#include "store/sqlite_conn.h"

#include "store/store.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmora::server {

std::unique_ptr<SqliteConn> SqliteConn::open(const QString& path, int busy_ms)
{
    std::unique_ptr<SqliteConn> c(new SqliteConn);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    const mode_t old = ::umask(077);
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    ::umask(old);
    c->m_db.reset(db);
    if (rc != SQLITE_OK) {
        const std::string what = db ? sqlite3_errmsg(db) : "out of memory";
        throw StoreError("cannot open " + path.toStdString() + ": " + what);
    }
    // A lock another connection holds is tried again every 100 us for `busy_ms`: SQLite's
    // own wait sleeps ever longer, and the server's writer, busy, leaves only a moment
    // between two commits, which such a wait would seldom try in.
    c->m_busy_ms = busy_ms;
    sqlite3_busy_handler(
        db,
        [](void* self, int tries) {
            auto* conn = static_cast<SqliteConn*>(self);
            const auto now = std::chrono::steady_clock::now();
            if (tries == 0)
                conn->m_busy_since = now;
            else if (now - conn->m_busy_since >= std::chrono::milliseconds(conn->m_busy_ms))
                return 0;
            ::usleep(100);
            return 1;
        },
        c.get());
    // WAL with FULL sync: a commit is on disk (WAL synced) before it returns, so an
    // acknowledged order survives a crash or a power cut.
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=FULL");
    return c;
}

sqlite3_stmt* SqliteConn::prepared(const char* sql)
{
    auto& slot = m_prepared[sql];
    if (!slot) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
            SQLITE_OK) {
            m_prepared.erase(sql);
            throw StoreError(std::string("prepare: ") + sqlite3_errmsg(handle()));
        }
        slot.reset(st);
    }
    return slot.get();
}

void SqliteConn::exec(const char* sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(handle(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        const std::string what = msg ? msg : sqlite3_errmsg(handle());
        sqlite3_free(msg);
        throw StoreError(std::string(sql).substr(0, 40) + ": " + what);
    }
}

void SqliteConn::exec_quietly(const char* sql) noexcept
{
    sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
}

Statement::Statement(SqliteConn& c, const char* sql) : m_db(c.handle()), m_stmt(c.prepared(sql)) {}

Statement::~Statement()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Statement& Statement::bind(int i, const QString& text)
{
    // The UTF-8 text lives as long as the statement's run: SQLite need not copy it.
    const bool kept = i >= 1 && i <= kKeptTexts;
    QByteArray spare;
    QByteArray& utf8 = kept ? m_texts[i - 1] : spare;
    utf8 = text.toUtf8();
    check(sqlite3_bind_text(m_stmt, i, utf8.constData(), int(utf8.size()),
                            kept ? SQLITE_STATIC : SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int i, qint64 v)
{
    check(sqlite3_bind_int64(m_stmt, i, v));
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw StoreError(std::string("step: ") + sqlite3_errmsg(m_db));
}

QString Statement::text(int col) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, col));
}

qint64 Statement::integer(int col) const
{
    return sqlite3_column_int64(m_stmt, col);
}

void Statement::check(int rc)
{
    if (rc != SQLITE_OK)
        throw StoreError(std::string("bind: ") + sqlite3_errmsg(m_db));
}

void create_private_file(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    const mode_t old = ::umask(077);
    const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::umask(old);
    if (fd < 0)
        throw StoreError("cannot create " + path.toStdString() + ": " + std::strerror(errno));
    ::close(fd);
}

} // namespace velmora::server
