#include "core/codepage.h"

#include "core/runtime_error.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <cstring>

namespace mycode {

namespace {
// "system" stands for the system's own ANSI code page.
bool isSystem()
{
    return std::strcmp(VELMORA_CODEPAGE, "system") == 0;
}

} // namespace

QStringDecoder codepage_decoder()
{
    if (isSystem())
        return QStringDecoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    return QStringDecoder(VELMORA_CODEPAGE, QStringConverter::Flag::Stateless);
}

QStringEncoder codepage_encoder()
{
    if (isSystem())
        return QStringEncoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    return QStringEncoder(VELMORA_CODEPAGE, QStringConverter::Flag::Stateless);
}

const char* codepage_name()
{
    return VELMORA_CODEPAGE;
}

const char* codepage_charset()
{
    // ICU calls the ANSI code pages by their Windows numbers; HTTP wants the registered
    // charset names. Those not listed here are registered under the name they have.
    static constexpr struct {
        const char* codepage;
        const char* charset;
    } kCharsets[] = {
        {"windows-936", "GBK"},       {"windows-54936", "GB18030"}, {"windows-950", "Big5"},
        {"windows-932", "Shift_JIS"}, {"windows-949", "EUC-KR"},
    };
    if (isSystem())
        return QStringConverter::nameForEncoding(QStringConverter::System);
    for (const auto& row : kCharsets)
        if (std::strcmp(VELMORA_CODEPAGE, row.codepage) == 0)
            return row.charset;
    return VELMORA_CODEPAGE;
}

QString from_codepage(const QByteArray& bytes)
{
    QStringDecoder dec = codepage_decoder();
    if (!dec.isValid())
        return QString::fromLatin1(bytes);
    // A stateless decoder drops a sequence cut off at the end without a trace; a line
    // feed behind it (never part of a character) makes it a replacement character.
    QString text = dec.decode(bytes + '\n');
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

QByteArray to_codepage(const QString& text)
{
    QStringEncoder enc = codepage_encoder();
    if (!enc.isValid())
        return text.toLatin1();
    // Likewise a lone surrogate at the end: "?" like one anywhere else.
    QByteArray bytes = enc.encode(text + u'\n');
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    return bytes;
}

int char_code(QChar c)
{
    const QByteArray b = to_codepage(QString(c));
    if (b.isEmpty())
        return 0;
    if (b.size() == 1)
        return int(uchar(b[0]));
    return int(int16_t(uint16_t((uchar(b[0]) << 8) | uchar(b[1]))));
}

QString code_char(int n)
{
    if (n < -32768 || n > 65535)
        velmora::err::raise(velmora::err::InvalidCall);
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
