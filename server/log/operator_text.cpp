/*
 * Rewrites bytes of unknown content so that hidden characters show as escapes. escaped() walks the
 * input one UTF-8 sequence at a time: decode() measures it, hidden_from_operator() judges its code
 * point, and the sequence is then copied or replaced. The public functions differ only in whether
 * the backslash and further ASCII characters are escaped too.
 */
#include "log/operator_text.h"

#include <cstdio>

namespace velmora::server {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point;
// 0 when there is none (overlong forms, surrogates and values past U+10FFFF included).
size_t decode(std::string_view s, char32_t& out)
{
    // Plain char may be signed, and bytes from 0x80 up would then fail the comparisons below. `s`
    // must not be empty, since b(0) is read at once.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    size_t n;
    char32_t cp;
    char32_t min;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, which is below the two-byte minimum 0x80, so this overlong
    // form is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return n;
}

} // namespace

bool hidden_from_operator(char32_t c)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
        {0x2066, 0x2069}, {0x3164, 0x3164}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F},
    };
    for (const Range& r : kHidden)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

namespace {

std::string escaped(std::string_view bytes, std::string_view also, bool backslash)
{
    std::string out;
    out.reserve(bytes.size());
    char buf[16];
    while (!bytes.empty()) {
        char32_t cp = 0;
        const size_t n = decode(bytes, cp);
        if (n == 0) {
            // Only one byte is consumed, so decoding resumes right after it: FF 41 becomes \xFF
            // followed by A.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[0]));
            out += buf;
            bytes.remove_prefix(1);
            continue;
        }
        // The cp < 0x80 test guards the cast to char, which would cut U+0122 down to 0x22 and
        // mistake it for a quote.
        const bool escape = hidden_from_operator(cp) || (backslash && cp == u'\\') ||
                            (cp < 0x80 && also.find(char(cp)) != also.npos);
        if (escape) {
            std::snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02X" : "\\u{%04X}", unsigned(cp));
            out += buf;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

} // namespace

std::string operator_text(std::string_view bytes, std::string_view also)
{
    return escaped(bytes, also, true);
}

QString hidden_escaped(const QString& text)
{
    return QString::fromStdString(escaped(text.toStdString(), {}, false));
}

QString operator_text(const QString& text, std::string_view also)
{
    return QString::fromStdString(operator_text(text.toStdString(), also));
}

std::string log_escape(std::string_view bytes)
{
    return operator_text(bytes, "\"");
}

} // namespace velmora::server
