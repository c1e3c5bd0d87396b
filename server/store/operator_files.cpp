/*
 * Checks whether the running user can use the SQLite store, copies the store while others may use
 * it, and fills a new content folder from an example. The two checks change nothing: they look at
 * the folder before the files in it and return the first problem found. The backup and the seeding
 * write to disk and throw when a step fails.
 */
#include "store/operator_files.h"

#include "store/sqlite_conn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::server {

namespace {

QString user_name(uid_t uid)
{
    // The next getpwuid() call may overwrite this result, so the name is copied out at once;
    // describe() looks up two users in one expression.
    if (const passwd* p = getpwuid(uid))
        return QString::fromLocal8Bit(p->pw_name);
    return QStringLiteral("uid %1").arg(uid);
}

QString group_name(gid_t gid)
{
    if (const group* g = getgrgid(gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QStringLiteral("gid %1").arg(gid);
}

// "owner root:root, mode 0600; the server runs as user nobody"
QString describe(const QString& path, const struct stat& st, const char* who)
{
    // The mask drops the file type bits and the rest is printed as four octal digits: st_mode
    // 0100600 gives 0600.
    return QStringLiteral("%1 (owner %2:%3, mode %4; %5 user %6)")
        .arg(path, user_name(st.st_uid), group_name(st.st_gid))
        .arg(uint(st.st_mode & 07777), 4, 8, QChar(u'0'))
        .arg(QLatin1String(who), user_name(geteuid()));
}

// A problem with `path` for `mode` (R_OK, W_OK...), or nothing; a missing file is none.
std::optional<QString> access_problem(const QString& path, int mode, const char* verb,
                                      const char* who)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    // stat() also fails when the folder cannot be searched, so callers have to check that folder
    // first.
    if (stat(p.constData(), &st) != 0)
        return std::nullopt;
    if (access(p.constData(), mode) == 0)
        return std::nullopt;
    return QStringLiteral("cannot %1 %2").arg(QLatin1String(verb), describe(path, st, who));
}

} // namespace

std::optional<QString> store_write_problem(const QString& path)
{
    const char* who = "the server runs as";
    const QString dir = QFileInfo(path).absolutePath();
    // SQLite writes the -wal and -shm files beside the store, so the folder counts too.
    if (QFileInfo::exists(path) || QFileInfo(dir).isDir())
        if (auto p = access_problem(dir, W_OK | X_OK, "write in the folder of the store", who))
            return p;
    // A -wal or -shm file owned by another user can block writing even when the store itself is
    // writable.
    for (const QString& f : {path, path + u"-wal"_qs, path + u"-shm"_qs})
        if (auto p = access_problem(f, R_OK | W_OK, "write the store", who))
            return p;
    return std::nullopt;
}

std::optional<QString> store_read_problem(const QString& path)
{
    const char* who = "running as";
    const QString dir = QFileInfo(path).absolutePath();
    if (auto p = access_problem(dir, X_OK, "reach the store in", who))
        return p;
    return access_problem(path, R_OK, "read the store", who);
}

void backup_store(const QString& db, const QString& to, bool force)
{
    const QByteArray target = QFile::encodeName(to);
    if (!QFileInfo::exists(db))
        throw BackupError("no database at " + db.toStdString());
    // exists() follows links and is false for a dangling one, yet O_EXCL below would still fail on
    // it, hence isSymLink(). unlink() then removes the link, not what it points to.
    if (QFileInfo(to).exists() || QFileInfo(to).isSymLink()) {
        if (!force)
            throw BackupError(to.toStdString() + " exists (--force replaces it)");
        if (QFileInfo(to).isDir())
            throw BackupError(to.toStdString() + " is a folder");
        if (unlink(target.constData()) != 0)
            throw BackupError("cannot replace " + to.toStdString() + ": " + std::strerror(errno));
    }
    // Made here, with O_EXCL, so that the copy of the orders is the operator's alone from its
    // first byte on.
    const int fd = open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw BackupError("cannot create " + to.toStdString() + ": " + std::strerror(errno));
    // SQLite opens the file by path and takes an empty one as an empty database. Closing this
    // descriptor after that would drop the POSIX locks SQLite holds on the file.
    close(fd);

    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    std::string error;
    // Keeps the message instead of throwing, so that both handles are closed and the partial copy
    // is removed first.
    auto fail = [&](sqlite3* where, const char* what) {
        error = std::string(what) + ": " + sqlite_error(where);
    };
    check_sqlite_reads();
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &src, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        fail(src, "cannot open the store");
    } else if (sqlite3_open_v2(target.constData(), &dst, SQLITE_OPEN_READWRITE, nullptr) !=
               SQLITE_OK) {
        fail(dst, "cannot open the copy");
    } else {
        sqlite3_busy_timeout(src, 10000);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        if (!b) {
            fail(dst, "cannot start the backup");
        } else {
            // All pages in one step: one read transaction, one consistent state of the store.
            // A writer holding the lock is waited for, ten seconds at most.
            int rc = SQLITE_OK;
            for (int tries = 0; tries < 200; ++tries) {
                rc = sqlite3_backup_step(b, -1);
                // A complete copy returns SQLITE_DONE, which leaves the loop here as a hard error
                // does; after a lock the loop pauses, and 200 pauses of 50 ms make 10 seconds.
                if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_OK)
                    break;
                sqlite3_sleep(50);
            }
            // Needed after success and failure alike: it ends the read on the store and leaves the
            // step's error in dst, where fail() reads it.
            sqlite3_backup_finish(b);
            if (rc != SQLITE_DONE)
                fail(dst, "the backup failed");
        }
    }
    // A failed open can still leave a handle to close, and closing a null one does nothing.
    sqlite3_close(src);
    sqlite3_close(dst);
    if (!error.empty()) {
        unlink(target.constData());
        throw BackupError(error);
    }
}

std::optional<QString> seed_content(const QString& dir, const QString& example)
{
    if (QFileInfo(dir).exists() || QFileInfo(dir).isSymLink())
        return std::nullopt;
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the content folder " + dir.toStdString());
    const QDir from(example);
    QStringList copied;
    // Subfolders and hidden files of the example are not copied.
    for (const QString& name : from.entryList(QDir::Files)) {
        // QFile::copy() carries the permissions over, so a 0444 example arrives as 0444 and
        // becomes 0640 below.
        if (!QFile::copy(from.filePath(name), QDir(dir).filePath(name)))
            throw std::runtime_error("cannot copy " + from.filePath(name).toStdString() + " into " +
                                     dir.toStdString());
        // The example is read-only in /usr; the copy is the operator's to edit.
        QFile(QDir(dir).filePath(name))
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        copied << name;
    }
    return QStringLiteral("content folder %1 made from %2 (%3)")
        .arg(dir, example, copied.join(u", "_qs));
}

} // namespace velmora::server
