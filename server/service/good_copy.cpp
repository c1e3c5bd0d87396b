/*
 * Keeps a second copy of the content folder and chooses between the two at a start. After content
 * is accepted, keep_good_copy writes its list, page and, if asked, pictures into the folder that
 * good_copy_dir names. At a start, start_content checks the real folder first and turns to the
 * copy only if that one has a stopping error; StartContent::served then gives the check to use.
 * Functions that write return nothing on success and a reason on failure.
 */
#include "service/good_copy.h"

#include "service/pictures.h"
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

// Through a temporary file and a rename: a crash leaves the old copy or the new one. A file
// that holds the bytes already is left alone.
std::optional<QString> keep_bytes(const QString& path, const QByteArray& bytes)
{
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == bytes)
        return std::nullopt;
    // Unless commit is reached, QSaveFile leaves the file at path as it was, so a short write
    // costs nothing but the new version.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return std::nullopt;
}

std::optional<QString> keep_file(const QString& path, const std::optional<QString>& text)
{
    // A file left from an earlier copy must go, or the copy would mix content of two different
    // checks.
    if (!text) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return QStringLiteral("cannot remove %1").arg(path);
        return std::nullopt;
    }
    return keep_bytes(path, text->toUtf8());
}

std::optional<QString> keep_pictures(const QString& dir, const QString& from)
{
    const PictureFolder served = read_pictures(from);
    const QString folder = QDir(dir).filePath(QString::fromLatin1(kPictureFolder));
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create the folder %1").arg(folder);
    // New pictures are written before old ones are removed, so a failed write returns with every
    // picture name of the old copy still there.
    for (const auto& p : served.pictures)
        if (auto problem = keep_bytes(QDir(folder).filePath(p->name), p->bytes))
            return problem;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        if (!served.pictures.contains(name) && !QFile::remove(QDir(folder).filePath(name)))
            return QStringLiteral("cannot remove %1").arg(QDir(folder).filePath(name));
    return std::nullopt;
}

} // namespace

// Stops at the first problem. Each file is replaced whole, but the set is not: after a failure on
// the page, the new list is already in place.
std::optional<QString> keep_good_copy(const QString& dir, const ContentCheck& accepted,
                                      const QString& pictures_from)
{
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot create the folder %1").arg(dir);
    const QDir d(dir);
    if (auto problem = keep_file(d.filePath(QString::fromLatin1(kListFile)), accepted.list.text))
        return problem;
    if (auto problem = keep_file(d.filePath(QString::fromLatin1(kPageFile)), accepted.page.text))
        return problem;
    return pictures_from.isEmpty() ? std::nullopt : keep_pictures(dir, pictures_from);
}

// The pointer leads into this object, so it is valid only as long as the object stays where it is.
// Null means that neither folder can be served.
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
    // Without a good_dir, as before the first copy is made, copy stays empty and served() returns
    // null instead of reporting errors of a folder that never existed.
    if (s.folder.stops_start() && QFileInfo(good_dir).isDir())
        s.copy = check_folder(good_dir);
    return s;
}

} // namespace velmora::server::content
