/*
 * Converts between Unicode text and the build's code page, falling back to Latin-1 when Qt lacks
 * that codec.
 */
#include "utility/codepage.h"

#include "platform/runtime_error.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace mycode {

const char* codepage_name() { return VELMORA_CODEPAGE; }

QString from_codepage(const QByteArray& bytes)
{
    QStringDecoder dec(codepage_name(), QStringConverter::Flag::Stateless);
    if (!dec.isValid())
        return QString::fromLatin1(bytes);
    return dec.decode(bytes);
}

QByteArray to_codepage(const QString& text)
{
    QStringEncoder enc(codepage_name(), QStringConverter::Flag::Stateless);
    if (!enc.isValid())
        return text.toLatin1();
    return enc.encode(text);
}

int char_code(QChar c)
{
    const QByteArray b = to_codepage(QString(c));
    if (b.isEmpty())
        return 0;
    if (b.size() == 1)
        return int(uchar(b[0]));
    // Two-byte codes are signed 16-bit, lead byte first: B0 A1 is 45217 and comes back as -20319.
    return int(int16_t(uint16_t((uchar(b[0]) << 8) | uchar(b[1]))));
}

QString code_char(int n)
{
    if (n < -32768 || n > 65535)
        velmora::err::raise(velmora::err::InvalidCall);
    // Signed and unsigned forms meet here: -20319 and 45217 both give the bytes B0 A1.
    const auto u = uint16_t(n);
    QByteArray b;
    if (u <= 0xFF)
        b.append(char(u));
    else {
        b.append(char(u >> 8));
        b.append(char(u & 0xFF));
    }
    return from_codepage(b);
}

} // namespace mycode
