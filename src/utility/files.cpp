// Whole files in one call: a text, or an array of texts moved byte for byte. On disk
// every text is in the code page.
#include "core/runtime_error.h"
#include "platform/platform.h"
#include "utility/mycode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace mycode {

namespace {

using namespace velmora;

// The platform's error for a path that would not open.
int open_error(const QFile& f, const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return err::PathFileAccess;
    if (!info.absoluteDir().exists())
        return err::PathNotFound;
    if (f.error() == QFileDevice::PermissionsError)
        return err::PermissionDenied;
    return err::PathFileAccess;
}

// Opened for reading only: a missing path must not be left behind as an empty file.
bool read_all(const QString& path, QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bytes = f.readAll();
    return true;
}

} // namespace

QString read_data(const QString& ls_url)
{
    QByteArray bytes;
    if (!read_all(ls_url, bytes))
        return QString();
    return trim_blanks(from_codepage(bytes));
}

void wrid_data(const QString& ls_url, const QString& sj)
{
    try {
        // A file the user may not write stays as it is, although the folder would let
        // us put a new one in its place.
        const QFileInfo target(ls_url);
        if (target.exists() && !target.isDir() && !target.isWritable())
            return;
        // The text goes to a temporary file beside the target, which replaces the old
        // one only once it is complete: a failed write keeps the old content.
        QSaveFile f(ls_url);
        if (!f.open(QIODevice::WriteOnly))
            return;
        platform().pumpEvents();
        // One printed line, ended as the users' platform ends it.
        // The write is flushed and checked here: a failed flush inside commit() would
        // still put the short file in place.
        const QByteArray line = to_codepage(trim_blanks(sj)) + QByteArrayLiteral("\r\n");
        if (f.write(line) != line.size() || !f.flush())
            return; // the unfinished file goes with f
        f.commit();
    } catch (const RuntimeError&) {
    }
}

QStringList read_data_byte(const QString& ls_url)
{
    QByteArray bytes;
    if (!read_all(ls_url, bytes))
        return {};

    // Element k carries the character that begins at byte k + 1 of the file; the
    // element of a double-byte character's trail byte stays empty, and so does the
    // last one. Written back one behind the other, the elements give the same bytes.
    QStringDecoder dec = codepage_decoder();
    QStringEncoder enc = codepage_encoder();
    auto decode = [&](QByteArrayView b) {
        return dec.isValid() ? QString(dec.decode(b)) : from_codepage(b.toByteArray());
    };
    auto encode = [&](const QString& s) {
        return enc.isValid() ? QByteArray(enc.encode(s)) : to_codepage(s);
    };
    // One character that converts back to exactly these bytes.
    auto character = [&](QByteArrayView b, QString& out) {
        out = decode(b);
        return out.size() == 1 && out.at(0) != QChar::ReplacementCharacter && encode(out) == b;
    };

    const qsizetype n = bytes.size();
    QStringList out(n + 1);
    QString c;
    for (qsizetype i = 0; i < n;) {
        const QByteArrayView at(bytes.constData() + i, n - i);
        if (character(at.first(1), c)) {
            out[i] = c;
            i += 1;
        } else if (n - i >= 2 && character(at.first(2), c)) {
            out[i] = c;
            i += 2;
        } else {
            // A byte that names no character of the code page.
            out[i] = QString(QChar::ReplacementCharacter);
            i += 1;
        }
    }
    return out;
}

void wrid_data_byte(const QString& ls_url, const QStringList& sj)
{
    // Read and write without shortening: bytes past what is written stay.
    QFile f(ls_url);
    if (!f.open(QIODevice::ReadWrite))
        err::raise(open_error(f, ls_url));
    platform().pumpEvents();
    QByteArray bytes;
    for (const QString& s : sj)
        bytes += to_codepage(s);
    if (f.write(bytes) != bytes.size() || !f.flush())
        err::raise(err::PathFileAccess);
    f.close();
}

} // namespace mycode
