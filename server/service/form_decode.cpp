/*
 * Turns the raw body of a client request into the text of its one "id" field. decode_id_field cuts
 * the body at "&", takes the value still escaped and hands it to decode_value, which collects
 * UTF-16 units and checks the surrogates only once all are there. The first problem ends the work
 * with a DecodeError and no value, so a caller never sees half a text.
 */
#include "service/form_decode.h"

#include <vector>

namespace velmora::server {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Works from the left, 16 times the value so far plus the digit: "41" gives 4 * 16 + 1 = 65, "A".
// Four digits are the most a char16_t holds. An escape cut off by the end of the text gives
// nothing.
std::optional<char16_t> read_hex(std::string_view s, size_t at, size_t digits)
{
    if (at + digits > s.size())
        return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = hex_digit(s[at + i]);
        if (d < 0)
            return std::nullopt;
        v = v * 16 + unsigned(d);
    }
    return char16_t(v);
}

// A lone surrogate cannot be stored as text; it is not something a user typed.
bool well_formed_utf16(const std::u16string& units)
{
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // Steps over the low half just checked, which would otherwise be refused as a lone one
            // in the next round.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

DecodedField decode_value(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '%') {
            std::optional<char16_t> unit;
            // "u" is no hex digit, so "%u" cannot be mistaken for the start of a "%XX".
            if (i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
                unit = read_hex(s, i + 2, 4);
                i += 6;
            } else {
                unit = read_hex(s, i + 1, 2);
                i += 3;
            }
            if (!unit)
                return {std::nullopt, DecodeError::MalformedEscape};
            out.push_back(*unit);
        } else if (c == '+') {
            out.push_back(u' ');
            ++i;
        } else if (c > 0x20 && c < 0x7F) {
            out.push_back(char16_t(c));
            ++i;
        } else {
            return {std::nullopt, DecodeError::MalformedEscape};
        }
    }
    if (!well_formed_utf16(out))
        return {std::nullopt, DecodeError::MalformedEscape};
    // Units as units: QString::fromStdU16String would take a leading U+FEFF or U+FFFE for
    // a byte-order mark, dropping it or swapping every unit behind it.
    return {QString(reinterpret_cast<const QChar*>(out.data()), qsizetype(out.size())),
            DecodeError::None};
}

DecodedField decode_id_field(std::string_view body)
{
    std::optional<std::string_view> found;
    size_t start = 0;
    // With "<=", an empty body still gets one round, with an empty pair; start = end + 1 then
    // passes the size and ends the loop.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        const size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        if (name == "id") {
            if (found)
                return {std::nullopt, DecodeError::MissingField};
            // Only the first "=" separates: "id=a=b" has the value "a=b". A bare "id" counts as
            // present and empty.
            found = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        start = end + 1;
    }
    if (!found)
        return {std::nullopt, DecodeError::MissingField};
    return decode_value(*found);
}

} // namespace velmora::server
