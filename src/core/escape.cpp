/*
 * Turns text into an ASCII-only form value. It works on UTF-16 units, not on whole characters:
 * each one is kept as it stands or written as an upper-case hex escape.
 */
#include "core/escape.h"

namespace mycode {

static bool keeps(char16_t u)
{
    if ((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z'))
        return true;
    switch (u) {
    case u'-':
    case u'_':
    case u'.':
    case u'!':
    case u'~':
    case u'*':
    case u'\'':
    case u'(':
    case u')': return true;
    default: return false;
    }
}

QString Escape(const QString& text)
{
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    QString out;
    out.reserve(text.size() * 3);
    for (QChar qc : text) {
        const char16_t u = qc.unicode();
        if (keeps(u)) {
            out += qc;
        } else if (u <= 254) {
            out += u'%';
            out += QChar(hex[u >> 4]);
            out += QChar(hex[u & 0xF]);
        } else {
            // Unit 255 already lands here and becomes %u00FF; a character outside the BMP gives
            // two escapes, one per surrogate.
            out += u'%';
            out += u'u';
            out += QChar(hex[(u >> 12) & 0xF]);
            out += QChar(hex[(u >> 8) & 0xF]);
            out += QChar(hex[(u >> 4) & 0xF]);
            out += QChar(hex[u & 0xF]);
        }
    }
    return out;
}

} // namespace mycode
