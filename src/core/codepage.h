#pragma once
// Conversions with the ANSI code page of the build (windows-936 by default): server
// replies, files and character codes use it.
#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

namespace mycode {

// The code page's name as the build set it.
const char* codepage_name();
// Its registered charset name, as an HTTP reply announces it ("GBK" for windows-936).
const char* codepage_charset();
// Converters for the code page, for callers that convert many small pieces; either may
// be invalid when the code page is unknown.
QStringDecoder codepage_decoder();
QStringEncoder codepage_encoder();
// Bytes to text; an invalid sequence becomes replacement characters, never a crash.
QString from_codepage(const QByteArray& bytes);
// Text to bytes; a character the code page lacks becomes "?".
QByteArray to_codepage(const QString& text);
// The code of one character in the code page: a byte for a single-byte character,
// lead * 256 + trail for a double-byte one, read as a signed 16-bit number.
int char_code(QChar c);
// The character whose code page code is n (0..255 one byte, else lead = high byte);
// raises the invalid-call error for a code outside -32768..65535.
QString code_char(int n);

} // namespace mycode
