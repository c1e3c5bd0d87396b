/*
 * Trims, splits, replaces and reads numbers by fixed rules that do not depend on the user's
 * locale. The functions share no state and return new values. Searches are case-sensitive and go
 * left to right, each resuming behind the previous match.
 */
#include "core/text_rules.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace mycode {

QString trim_blanks(const QString& s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s.at(b) == u' ')
        ++b;
    while (e > b && s.at(e - 1) == u' ')
        --e;
    return s.mid(b, e - b);
}

QStringList split_text(const QString& s, const QString& sep)
{
    QStringList out;
    if (s.isEmpty())
        return out;
    // An empty separator would match at the same place for ever, so the text comes back as one
    // piece.
    if (sep.isEmpty()) {
        out << s;
        return out;
    }
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = s.indexOf(sep, from, Qt::CaseSensitive);
        if (at < 0) {
            // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "".
            out << s.mid(from);
            return out;
        }
        out << s.mid(from, at - from);
        from = at + sep.size();
    }
}

double read_number(const QString& s)
{
    // Drop the characters the reader skips, then read greedily.
    std::string t;
    t.reserve(size_t(s.size()));
    for (QChar c : s) {
        if (c == u' ' || c == u'\t' || c == u'\n')
            continue;
        const char16_t u = c.unicode();
        // Units beyond ASCII become 0x7F, which continues no number, so reading stops there.
        t.push_back(u < 128 ? char(u) : '\x7f');
    }
    size_t i = 0;
    if (t.size() >= 2 && t[0] == '&' && (t[1] == 'H' || t[1] == 'h')) {
        i = 2;
        unsigned long long v = 0;
        size_t digits = 0;
        // Sixteen hex digits fill the 64 bits of v; further ones are left unread.
        while (i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])) && digits < 16) {
            const char c = t[i];
            v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : (std::toupper(c) - 'A' + 10));
            ++i;
            ++digits;
        }
        // Four or fewer digits are a 16-bit value, up to eight a 32-bit one, as the
        // platform reads them.
        if (digits <= 4)
            return double(int16_t(uint16_t(v)));
        // The digit count decides the sign: "&HFFFF" is -1, but "&H0FFFF" has five digits and is
        // 65535.
        if (digits <= 8)
            return double(int32_t(uint32_t(v)));
        return double(v);
    }
    // Sign, digits, point and fraction, exponent: only what continues the number.
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    const size_t numStart = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
        ++i;
    // Counts the digits on both sides of the point, so ".5" and "5." are numbers while "-" or "."
    // alone gives 0.
    size_t mant = i - numStart;
    if (i < t.size() && t[i] == '.') {
        size_t j = i + 1;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])))
            ++j;
        mant += j - i - 1;
        i = j;
    }
    if (mant == 0)
        return 0.0;
    size_t end = i;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E' || t[i] == 'd' || t[i] == 'D')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-'))
            ++j;
        const size_t expDigits = j;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])))
            ++j;
        // The exponent counts only if it has digits: "2e" and "2e+" both read as 2.
        if (j > expDigits)
            end = j;
    }
    // The sign stays out of the substring because from_chars does not accept a leading plus.
    // "1.5d3" becomes "1.5e3", since it does not know the letter d either.
    std::string num = t.substr(numStart, end - numStart);
    for (char& c : num)
        if (c == 'd' || c == 'D')
            c = 'e';
    // from_chars, not strtod: the reader must not follow the user's decimal separator.
    double v = 0;
    const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the double range: as large or as small as a double goes.
        const size_t e = num.find('e');
        // from_chars leaves v untouched when out of range, so the exponent's sign makes the
        // choice: "1e999" gives infinity, "1e-999" gives 0.
        const bool tiny = e != std::string::npos && num.compare(e + 1, 1, "-") == 0;
        v = tiny ? 0.0 : HUGE_VAL;
    }
    return negative ? -v : v;
}

QString replace_all(const QString& s, const QString& from, const QString& to)
{
    // An empty search text would match without moving pos, and the loop would not end.
    if (from.isEmpty())
        return s;
    QString out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype at = s.indexOf(from, pos, Qt::CaseSensitive);
        if (at < 0)
            break;
        out += QStringView(s).mid(pos, at - pos);
        out += to;
        // Continues in the source, not in the output, so inserted text is not searched again: "a"
        // replaced by "aa" in "aa" gives "aaaa".
        pos = at + from.size();
    }
    out += QStringView(s).mid(pos);
    return out;
}

} // namespace mycode
