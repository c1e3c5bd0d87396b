/*
 * Stores, lists and serves the pictures of a content folder. A picture counts only if its name is
 * a plain stem with a known extension and its first bytes prove the type that extension says;
 * named_type and picture_type make these two tests for every way of reading. scan walks the folder
 * for both read_pictures, which loads all bytes, and picture_names, which reads just the
 * beginnings. save_picture derives the extension from the bytes, so what it stores passes the same
 * tests later, and picture_reply answers from a Picture already in memory.
 */
#include "service/pictures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace velmora::server::content {

namespace {

struct TypeInfo {
    PictureType type;
    const char* extension;
    const char* mime;
};
const TypeInfo kTypes[] = {{PictureType::Png, "png", "image/png"},
                           {PictureType::Jpeg, "jpg", "image/jpeg"},
                           {PictureType::Gif, "gif", "image/gif"},
                           {PictureType::Webp, "webp", "image/webp"}};

// The last return is reached only by a value without a row in kTypes, so a new PictureType needs
// its row there or it passes for PNG.
const TypeInfo& info(PictureType t)
{
    for (const TypeInfo& i : kTypes)
        if (i.type == t)
            return i;
    return kTypes[0];
}

// A browser shows a picture for a few minutes without asking; after that the validator makes
// the question cheap. A picture replaced under its name reaches every client within that time.
constexpr const char* kCacheControl = "public, max-age=300";

QString folder_of(const QString& content_dir)
{
    return QDir(content_dir).filePath(QString::fromLatin1(kPictureFolder));
}

// Strong: the same bytes, the same tag, on every server that shares the folder.
QByteArray etag_of(const QByteArray& bytes)
{
    // The quotes are part of the tag: it goes into the header as it is and is compared with them
    // in etag_matches. 32 hex digits are the first 128 bits of the hash.
    return '"' + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32) + '"';
}

// The few bytes picture_type needs.
constexpr qint64 kMagicBytes = 12;

} // namespace

std::optional<PictureType> picture_type(const QByteArray& b)
{
    if (b.startsWith("\x89PNG\r\n\x1a\n"))
        return PictureType::Png;
    if (b.startsWith("\xff\xd8\xff"))
        return PictureType::Jpeg;
    if (b.startsWith("GIF87a") || b.startsWith("GIF89a"))
        return PictureType::Gif;
    // Bytes 4 to 7 hold a length that differs from file to file, so they are stepped over. This
    // test reaches furthest, to byte 12, and sets kMagicBytes; a type that needs more must raise
    // it, or picture_names would skip its files.
    if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP")
        return PictureType::Webp;
    return std::nullopt;
}

const char* picture_extension(PictureType t)
{
    return info(t).extension;
}

const char* picture_mime(PictureType t)
{
    return info(t).mime;
}

bool is_picture_stem(const QString& stem)
{
    static const QRegularExpression re(QStringLiteral("^[a-z0-9_-]{1,%1}$").arg(kMaxPictureStem));
    return re.match(stem).hasMatch();
}

// The last dot divides the name, and a stem holds neither dot nor slash: "a.b.png" and "../x.png"
// give nothing, as does ".png" with its empty stem. The extension must match exactly, so
// "logo.PNG" and "logo.jpeg" are refused too.
std::optional<PictureType> named_type(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0 || !is_picture_stem(name.left(dot)))
        return std::nullopt;
    const QStringView ext = QStringView(name).mid(dot + 1);
    for (const TypeInfo& i : kTypes)
        if (ext == QLatin1String(i.extension))
            return i.type;
    return std::nullopt;
}

namespace {

// Each file of the folder that could be a picture, with its bytes (all, or the first `limit`)
// once they prove the type its name says; the others into `skipped`.
template <typename Take>
void scan(const QString& content_dir, qint64 limit, QList<SkippedPicture>* skipped, Take take)
{
    const QDir dir(folder_of(content_dir));
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        const std::optional<PictureType> type = named_type(name);
        auto skip = [&](const QString& why) {
            if (skipped)
                *skipped << SkippedPicture{name, why};
        };
        if (!type) {
            skip(u"its name is not NAME.png|jpg|gif|webp with a NAME of a-z 0-9 _ -"_qs);
            continue;
        }
        QFile f(dir.filePath(name));
        // Asked before the file is opened, so that an oversized one is never loaded into memory.
        if (f.size() > kPictureBytesCeiling) {
            skip(QStringLiteral("it is larger than %1 bytes").arg(kPictureBytesCeiling));
            continue;
        }
        if (!f.open(QIODevice::ReadOnly)) {
            skip(f.errorString());
            continue;
        }
        // A limit of 0 means the whole file.
        const QByteArray bytes = limit > 0 ? f.read(limit) : f.readAll();
        if (picture_type(bytes) != type) {
            skip(QStringLiteral("its bytes are not %1").arg(QLatin1String(picture_mime(*type))));
            continue;
        }
        take(name, *type, bytes);
    }
}

} // namespace

PictureFolder read_pictures(const QString& content_dir)
{
    PictureFolder out;
    scan(content_dir, 0, &out.skipped,
         [&](const QString& name, PictureType type, const QByteArray& bytes) {
             // The tag is computed once here, so that a reply need not hash the bytes again.
             out.pictures.insert(
                 name, std::make_shared<const Picture>(Picture{name, type, bytes, etag_of(bytes)}));
         });
    return out;
}

std::optional<Picture> read_picture(const QString& content_dir, const QString& name)
{
    const std::optional<PictureType> type = named_type(name);
    QFile f(QDir(folder_of(content_dir)).filePath(name));
    // A missing file has size 0 and passes the size test; it is open that then fails.
    if (!type || f.size() > kPictureBytesCeiling || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    Picture p{name, *type, f.readAll(), {}};
    if (picture_type(p.bytes) != type)
        return std::nullopt;
    p.etag = etag_of(p.bytes);
    return p;
}

QStringList picture_names(const QString& content_dir, QList<SkippedPicture>* skipped)
{
    QStringList out;
    scan(content_dir, kMagicBytes, skipped,
         [&](const QString& name, PictureType, const QByteArray&) { out << name; });
    return out;
}

SavedPicture save_picture(const QString& content_dir, QString stem, const QByteArray& bytes,
                          qint64 max_bytes)
{
    SavedPicture out;
    const std::optional<PictureType> type = picture_type(bytes);
    // "logo.png" with PNG bytes becomes "logo". An extension of another type stays on, and its dot
    // makes the stem a BadName below: "logo.jpg" with PNG bytes is refused, not renamed.
    if (type) {
        // The extension the operator's file had is the type's own, or JPEG's long one.
        for (const QString& ext : {u'.' + QLatin1String(picture_extension(*type)), u".jpeg"_qs})
            if (stem.endsWith(ext) && (ext != u".jpeg" || *type == PictureType::Jpeg))
                stem.chop(ext.size());
    }
    // Empty comes first because empty bytes have no type either and would be reported as Forged.
    // For a stored picture to be served, max_bytes must not exceed kPictureBytesCeiling, above
    // which scan skips it.
    if (bytes.isEmpty())
        out.outcome = SaveOutcome::Empty;
    else if (bytes.size() > max_bytes)
        out.outcome = SaveOutcome::TooLarge;
    else if (!type)
        out.outcome = SaveOutcome::Forged;
    else if (!is_picture_stem(stem))
        out.outcome = SaveOutcome::BadName;
    // None of the tests sets Saved, so this relies on a new SavedPicture starting with it.
    if (out.outcome != SaveOutcome::Saved)
        return out;
    const QString name = stem + u'.' + QLatin1String(picture_extension(*type));
    const QString folder = folder_of(content_dir);
    if (!QDir().mkpath(folder)) {
        out.outcome = SaveOutcome::CannotWrite;
        out.error = QStringLiteral("cannot create the folder %1").arg(folder);
        return out;
    }
    // Through a temporary file and a rename: the service reads the old picture or the new one.
    QSaveFile f(QDir(folder).filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        out.outcome = SaveOutcome::CannotWrite;
        out.error = f.errorString();
        return out;
    }
    out.name = name;
    return out;
}

bool remove_picture(const QString& content_dir, const QString& name)
{
    // The name must pass before it becomes part of a path, which keeps the removal inside the
    // pictures folder. False means a refused name as well as a file that could not be removed.
    if (!named_type(name))
        return false;
    return QFile::remove(QDir(folder_of(content_dir)).filePath(name));
}

// Takes a list such as W/"ab", "cd" and compares each tag without its weak mark, as If-None-Match
// asks. Splitting at commas is enough because the tags made here are hex digits in quotes.
bool etag_matches(const QByteArray& if_none_match, const QByteArray& etag)
{
    for (QByteArray tag : if_none_match.split(',')) {
        tag = tag.trimmed();
        if (tag == "*")
            return true;
        if (tag.startsWith("W/"))
            tag = tag.mid(2);
        if (tag == etag)
            return true;
    }
    return false;
}

HttpReply picture_reply(const Picture& p, const QByteArray& if_none_match)
{
    HttpReply r;
    // Set before the 304 branch so that both answers carry them: a 304 also renews the time the
    // browser may keep its picture.
    r.set_header("ETag", p.etag);
    r.set_header("Cache-Control", kCacheControl);
    r.set_header("X-Content-Type-Options", "nosniff");
    if (!if_none_match.isEmpty() && etag_matches(if_none_match, p.etag)) {
        // The browser has the bytes already, so neither body nor content type is filled in.
        r.status = 304;
        return r;
    }
    r.content_type = picture_mime(p.type);
    r.body = p.bytes;
    return r;
}

} // namespace velmora::server::content
