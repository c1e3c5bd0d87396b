/*
 * Finds or makes the secret that signs nothing off to disk unless a state folder exists.
 * device_key_file() picks the path, and device_key() reads the key there or creates it. Whatever
 * fails, the caller still gets a usable key, with the reason in the warning.
 */
#include "ops/device_key.h"

#include "admin/auth.h"
#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::server {

namespace {

constexpr qsizetype kKeyChars = 64; // 32 random bytes in hex

} // namespace

QString device_key_file(const ServerSettings& s)
{
    const QString dirs = qEnvironmentVariable("STATE_DIRECTORY");
    // systemd separates several state directories with colons and the first is taken: "/a:/b"
    // gives "/a/console-device.key".
    if (!dirs.isEmpty())
        return QDir::cleanPath(dirs.section(u':', 0, 0) + u"/console-device.key"_qs);
    if (s.db.isEmpty() || Store::is_postgres(s.db))
        return {};
    return QFileInfo(s.db).absoluteDir().filePath(u"console-device.key"_qs);
}

QByteArray device_key(const QString& file, QString* warning)
{
    if (file.isEmpty()) {
        *warning = u"the console's device cookies hold until the server stops: no state folder "
                   "to keep their key in"_qs;
        return admin::random_token(32);
    }
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray key = f.readAll().trimmed();
        // Trimming lets a key saved with a final newline pass. A file of another length is left as
        // it is, so the warning comes back at each start until the file is replaced or removed.
        if (key.size() == kKeyChars)
            return key;
        *warning = QStringLiteral("%1 holds no key; the console's device cookies hold until "
                                  "the server stops")
                       .arg(file);
        return admin::random_token(32);
    }
    // Made at once with the owner's rights only, never readable by others for a moment.
    const QByteArray key = admin::random_token(32);
    const QByteArray path = QFile::encodeName(file);
    // O_EXCL makes the call fail when the file exists, so one that could not be read above is not
    // overwritten.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, key.constData(), size_t(key.size())) == key.size();
    if (fd >= 0)
        ::close(fd);
    if (!written) {
        *warning = QStringLiteral("cannot keep the console's device cookie key in %1; they "
                                  "hold until the server stops")
                       .arg(file);
        // Only a file created by this call is removed; a partial key left behind would fail the
        // length check at the next start.
        if (fd >= 0)
            ::unlink(path.constData());
    }
    return key;
}

} // namespace velmora::server
