#include "store/sqlite_conn.h"

#include "store/store.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace velmora::server {

namespace {

// The last read of a file by this thread, when it failed (SQLite reads on the thread that
// runs the statement).
struct FailedRead {
    int error = 0;     // errno; 0 when the read did not fail
    qint64 got = -1;   // a short read: the bytes it gave
    qint64 wanted = 0; // and those asked for
};
thread_local FailedRead t_failed_read;

using Pread = ssize_t (*)(int, void*, size_t, off_t);
Pread g_pread = nullptr;

// SQLite fills a short read of the database with zeros, as past the end of a growing file,
// and then finds the page malformed. A short read inside the file is the device failing:
// it fails here as EIO, and what happened is kept for the message.
ssize_t checked_pread(int fd, void* buf, size_t n, off_t at)
{
    const ssize_t got = g_pread(fd, buf, n, at);
    if (got >= 0 && size_t(got) == n) {
        t_failed_read = {};
        return got;
    }
    const int error = got < 0 ? errno : 0;
    struct stat st {};
    if (got >= 0 && (::fstat(fd, &st) != 0 || st.st_size < at + off_t(n))) {
        t_failed_read = {};
        errno = 0;
        return got; // past the end: SQLite's to handle
    }
    t_failed_read = {got < 0 ? error : EIO, got < 0 ? -1 : qint64(got), qint64(n)};
    errno = t_failed_read.error;
    return -1;
}

} // namespace

void check_sqlite_reads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall)
            return;
        g_pread = reinterpret_cast<Pread>(vfs->xGetSystemCall(vfs, "pread64"));
        if (g_pread)
            vfs->xSetSystemCall(vfs, "pread64",
                                reinterpret_cast<sqlite3_syscall_ptr>(&checked_pread));
    });
}

namespace {

std::string errno_text(int error)
{
    const char* name = ::strerrorname_np(error);
    return std::string(name ? name : "errno " + std::to_string(error)) + ", " +
           std::strerror(error);
}

} // namespace

std::string sqlite_error(sqlite3* db)
{
    if (!db)
        return "out of memory";
    const int extended = sqlite3_extended_errcode(db);
    const int code = extended & 0xff;
    const FailedRead read = t_failed_read;
    // A page read that failed is the device's fault, not the file's: a backup would not
    // help. Only a page whose bytes were read whole and are wrong is malformed.
    const int system = sqlite3_system_errno(db);
    const bool reading = code == SQLITE_CORRUPT || extended == SQLITE_IOERR_READ ||
                         (code == SQLITE_IOERR && (system == 0 || system == read.error));
    if (reading && read.error != 0) {
        if (read.got >= 0)
            return "I/O error reading the database file (a short read: " +
                   std::to_string(read.got) + " of " + std::to_string(read.wanted) +
                   " bytes inside the file)";
        return "I/O error reading the database file (" + errno_text(read.error) + ")";
    }
    if (code == SQLITE_IOERR && system != 0)
        return std::string(sqlite3_errmsg(db)) + " (" + errno_text(system) + ")";
    return sqlite3_errmsg(db);
}

std::unique_ptr<SqliteConn> SqliteConn::open(const QString& path, int busy_ms)
{
    check_sqlite_reads();
    std::unique_ptr<SqliteConn> c(new SqliteConn);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    const mode_t old = ::umask(077);
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    ::umask(old);
    c->m_db.reset(db);
    if (rc != SQLITE_OK) {
        throw StoreError("cannot open " + path.toStdString() + ": " + sqlite_error(db));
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
            throw StoreError(std::string("prepare: ") + sqlite_error(handle()));
        }
        slot.reset(st);
    }
    return slot.get();
}

void SqliteConn::exec(const char* sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(handle(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        sqlite3_free(msg);
        const std::string what = sqlite_error(handle());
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
    // The reset ends the statement's hold on its read snapshot; it keeps the bindings, so they are
    // cleared separately.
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
    throw StoreError(std::string("step: ") + sqlite_error(m_db));
}

QString Statement::text(int col) const
{
    // The text is fetched first: that call may convert the value, and the byte count must be that
    // of the UTF-8 form.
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
        throw StoreError(std::string("bind: ") + sqlite_error(m_db));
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
