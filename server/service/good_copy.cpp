#include "service/good_copy.h"

#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace velmora::server::content {

QString good_copy_dir(const std::optional<QString>& state_content, const QString& db)
{
    QString base;
    if (state_content)
        base = QFileInfo(*state_content).path();
    else if (!Store::is_postgres(db))
        base = QFileInfo(db).absolutePath();
    else
        base =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/velmora"_qs;
    return QDir(base).filePath(QString::fromLatin1(kGoodCopyFolder));
}

namespace {

std::optional<QString> keep_file(const QString& path, const std::optional<QString>& text)
{
    if (!text) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return QStringLiteral("cannot remove %1").arg(path);
        return std::nullopt;
    }
    const QByteArray bytes = text->toUtf8();
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == bytes)
        return std::nullopt;
    // Through a temporary file and a rename: a crash leaves the old copy or the new one.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return std::nullopt;
}

} // namespace

std::optional<QString> keep_good_copy(const QString& dir, const ContentCheck& accepted)
{
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot create the folder %1").arg(dir);
    const QDir d(dir);
    if (auto problem = keep_file(d.filePath(QString::fromLatin1(kListFile)), accepted.list.text))
        return problem;
    return keep_file(d.filePath(QString::fromLatin1(kPageFile)), accepted.page.text);
}

const ContentCheck* StartContent::served() const
{
    if (!folder.stops_start())
        return &folder;
    if (copy && !copy->stops_start())
        return &*copy;
    return nullptr;
}

StartContent start_content(const QString& dir, const QString& good_dir, const QString& encoding)
{
    StartContent s;
    // The copy is ours, written as UTF-8 or as an older server served it: read as it reads.
    s.folder = check_folder(dir, encoding);
    if (s.folder.stops_start() && QFileInfo(good_dir).isDir())
        s.copy = check_folder(good_dir);
    return s;
}

} // namespace velmora::server::content
