#pragma once
// The showcase page's pictures: files in a folder of their own inside the content folder,
// served under the base path as "pictures/<name>" (the page names them by that relative
// address, which resolves the same way on disk and on the server). A picture's type is
// what its bytes prove, never what its name or an upload claims.
#include "front/message.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmora::server::content {

inline constexpr const char* kPictureFolder = "pictures";
// The address prefix under the base path, and the folder inside the content folder.
inline constexpr const char* kPicturePrefix = "pictures/";
inline constexpr qint64 kDefaultMaxPictureBytes = 2 << 20;
// The most max-picture-bytes may be, and so the largest file of the folder that is served:
// a film copied there by mistake is skipped, not held in memory.
inline constexpr qint64 kPictureBytesCeiling = 64LL << 20;
inline constexpr int kMaxPictureStem = 64;

enum class PictureType { Png, Jpeg, Gif, Webp };

// The type the first bytes prove (PNG, JPEG, GIF87a/89a, RIFF....WEBP); nothing otherwise.
std::optional<PictureType> picture_type(const QByteArray& bytes);
// "png", "jpg", "gif", "webp": the one extension a stored picture of that type has.
const char* picture_extension(PictureType t);
const char* picture_mime(PictureType t);

// A stem of [a-z0-9_-]{1,64}: never a path, never a hidden or a temporary file.
bool is_picture_stem(const QString& stem);
// The type a full stored name ("logo.png") stands for; nothing for any other name.
std::optional<PictureType> named_type(const QString& name);

struct Picture {
    QString name; // "logo.png"
    PictureType type = PictureType::Png;
    QByteArray bytes;
    QByteArray etag; // quoted, from the bytes
};
using PictureSet = QMap<QString, std::shared_ptr<const Picture>>;

// A file of the folder that is not served, and why (in English; the console has its own).
struct SkippedPicture {
    QString file;
    QString reason;
};
struct PictureFolder {
    PictureSet pictures;
    QList<SkippedPicture> skipped;
};
// The pictures of `content_dir`/pictures: each file whose name is a stored name, whose bytes
// prove the type its extension says and that is no larger than kPictureBytesCeiling. No
// folder is no pictures.
PictureFolder read_pictures(const QString& content_dir);
// One picture as read_pictures would serve it; nothing for any other name or file.
std::optional<Picture> read_picture(const QString& content_dir, const QString& name);
// The names read_pictures serves, reading only each file's first bytes; the files it would
// not serve, with the reason, into `skipped`.
QStringList picture_names(const QString& content_dir, QList<SkippedPicture>* skipped = nullptr);

enum class SaveOutcome { Saved, BadName, Empty, TooLarge, Forged, CannotWrite };
struct SavedPicture {
    SaveOutcome outcome = SaveOutcome::Saved;
    QString name;  // the stored name, once saved
    QString error; // CannotWrite: the system's reason
};
// Stores `bytes` as `stem` plus the extension of the type its bytes prove, replacing a picture
// of that name; the file appears whole or not at all. A stem given with that extension
// ("logo.png" for PNG bytes) is taken without it.
SavedPicture save_picture(const QString& content_dir, QString stem, const QByteArray& bytes,
                          qint64 max_bytes);
// False when there was no such stored picture or it cannot be removed.
bool remove_picture(const QString& content_dir, const QString& name);

// The picture as a reply: its proven type, its validator, how long a cache may keep it,
// and no sniffing; 304 without a body when `if_none_match` names its validator.
HttpReply picture_reply(const Picture& p, const QByteArray& if_none_match);
// Whether an If-None-Match field value matches `etag` (weak comparison, "*" matches).
bool etag_matches(const QByteArray& if_none_match, const QByteArray& etag);

} // namespace velmora::server::content
