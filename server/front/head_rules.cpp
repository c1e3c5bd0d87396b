// The head's rules, in the order they are applied: its size, the target, the request line,
// each field's layout and name, each known field's own rule (the table), the whole head,
// the body's framing. The first that fails gives the verdict.
#include "front/head_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>

namespace velmora::server {

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters: what a field name may hold.
bool is_tchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(std::string_view s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return is_tchar(static_cast<unsigned char>(ch)); });
}

// A Host value's name: RFC 3986 reg-name characters.
bool host_name_char(unsigned char c)
{
    return c != 0 && (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr);
}

// The name in an absolute target, as nginx reads it in the request line.
bool target_name_char(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-';
}

// An authority: a name of the characters `name_char` allows or a bracketed IPv6 address,
// then an optional port of up to five digits (empty after the colon, as nginx has it).
bool valid_authority(std::string_view a, bool (*name_char)(unsigned char))
{
    std::string_view host = a;
    std::string_view port;
    if (a.starts_with('[')) {
        const size_t close = a.find(']');
        if (close == std::string_view::npos)
            return false;
        host = a.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char ch) {
                return std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.';
            }))
            return false;
        const std::string_view rest = a.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const size_t colon = a.find(':');
        host = a.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [name_char](char ch) {
                return name_char(static_cast<unsigned char>(ch));
            }))
            return false;
        // nginx's rule too: no step up through the name.
        if (host.find("..") != std::string_view::npos)
            return false;
    }
    return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) {
               return std::isdigit(static_cast<unsigned char>(ch));
           });
}

bool all_nul(const char* from, const char* to)
{
    return std::all_of(from, to, [](char ch) { return ch == '\0'; });
}

HeadVerdict refused(int status, const char* why)
{
    HeadVerdict v;
    v.status = status;
    v.why = why;
    return v;
}

// The target as sent: printable, its escapes whole, none of them a NUL, and in one of the
// forms a server must take.
const char* target_fault(std::string_view target)
{
    for (unsigned char ch : target)
        if (ch <= 0x20 || ch == 0x7F)
            return "control character or blank in the target";
    for (size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1))
        if (at + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(target[at + 2])))
            return "malformed escape in the target";
    if (target.find("%00") != std::string_view::npos)
        return "NUL in the target";
    const std::optional<std::string_view> authority = authority_of_absolute(target);
    if (authority ? !valid_authority(*authority, target_name_char) : !target.starts_with('/'))
        return "malformed target";
    return nullptr;
}

// The bytes libmicrohttpd wrote over a line end: one (LF) or two (CRLF), each line alike,
// so that the empty line that ends the head has a known length.
class LineEnds {
public:
    // A line's end, `n` bytes, before another line.
    bool next(size_t n)
    {
        if (n < 1 || n > 2 || (m_size != 0 && n != m_size))
            return false;
        m_size = n;
        return true;
    }
    // The last line's end and the empty line after it.
    bool last(size_t n) const { return m_size == 0 ? n == 2 || n == 4 : n == 2 * m_size; }

private:
    size_t m_size = 0;
};

bool inside(const RawHead& h, const char* p)
{
    return p >= h.method && p < h.method + h.size;
}

// libmicrohttpd 0.9.75 lays the request line out as "METHOD\0TARGET\0VERSION"; any other
// layout is a request line with more than its two single blanks, or a NUL in it. Its end
// holds nothing but libmicrohttpd's NULs.
const char* request_line_fault(const RawHead& h, LineEnds& ends)
{
    if (!h.target_at || !h.method || !h.version ||
        h.target_at != h.method + std::strlen(h.method) + 1 ||
        h.version != h.target_at + h.target.size() + 1)
        return "malformed request line";
    const char* head_end = h.method + h.size;
    const char* version_end = h.version + std::strlen(h.version);
    const char* next = h.fields.empty() ? head_end : h.fields.front().key;
    if (next > head_end || next < version_end || !all_nul(version_end, next))
        return "NUL or bare CR in the request line";
    const size_t n = size_t(next - version_end);
    if (h.fields.empty() ? !ends.last(n) : !ends.next(n))
        return "mixed line ends";
    // nginx takes upper-case letters, '_' and '-' only. A method it refuses but HTTP allows
    // ("POS%T") would otherwise have its body read here and answered 405, while a proxy in
    // front stops at the head: refused at the head, both read the same.
    const std::string_view method = h.method;
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
        }))
        return "malformed method";
    return nullptr;
}

// Field `i` as it lies in the head: its name a token inside the head, then the colon
// (a NUL now) and blanks, its value, and nothing but the line end up to the next field.
const char* field_fault(const RawHead& h, size_t i, LineEnds& ends)
{
    const HeadField& f = h.fields[i];
    const std::string_view key(f.key, f.key_size);
    const std::string_view value(f.value, f.value_size);
    if (!inside(h, f.key))
        return "folded header line";
    if (key.empty())
        return "empty header field name";
    if (key.find_first_of(" \t") != std::string_view::npos)
        return "blank in a header field name";
    if (!is_token(key))
        return "invalid header field name";
    if (value.find('\r') != std::string_view::npos)
        return "bare CR in a header field";
    // Between the name and the value: the colon (a NUL now) and blanks.
    const char* after_key = f.key + f.key_size;
    if (!inside(h, f.value) && f.value_size > 0)
        return "folded header line";
    if (inside(h, f.value) || f.value_size == 0) {
        const char* gap_end = inside(h, f.value) ? f.value : after_key + 1;
        if (gap_end <= after_key || *after_key != '\0' ||
            !std::all_of(after_key + 1, gap_end, [](char ch) { return ch == ' ' || ch == '\t'; }))
            return "malformed header field";
    }
    // After the value: the line end, then the next field or the end of the head.
    const char* value_end = inside(h, f.value) ? f.value + f.value_size : after_key + 1;
    const bool last = i + 1 == h.fields.size();
    const char* next = last ? h.method + h.size : h.fields[i + 1].key;
    if (next < value_end || !all_nul(value_end, next))
        return "NUL in a header field";
    const size_t n = size_t(next - value_end);
    if (last ? !ends.last(n) : !ends.next(n))
        return "mixed line ends";
    return nullptr;
}

// What the known fields told, for the rules of the whole head and of the framing.
struct HeadFacts {
    int hosts = 0;
    std::string_view host;
    int expects = 0;
    int content_lengths = 0;
    std::string_view content_length;
    int transfer_encodings = 0;
    // nginx takes only spaces before a value: after a tab it reads no "chunked", and
    // answers 501. MHD drops the tab and reads chunks; a proxy that forwards the field as
    // it came would then disagree with us about where the next request starts.
    bool tab_before_transfer_encoding = false;
};

// A known field's rule, applied to each of its fields as it comes (`seen`: how many of
// that name so far, this one too): what it adds to the facts, and a refusal at once or
// nullptr.
using FieldRule = const char* (*)(HeadFacts& facts, std::string_view value, int seen);

// Checked with the whole head: once, and an authority.
const char* host_rule(HeadFacts& facts, std::string_view value, int)
{
    ++facts.hosts;
    facts.host = value;
    return nullptr;
}

// Checked with the framing.
const char* content_length_rule(HeadFacts& facts, std::string_view value, int)
{
    ++facts.content_lengths;
    facts.content_length = value;
    return nullptr;
}

// MHD drops the blanks before a value, not those after it: "chunked " is no chunked body
// to MHD, so it must be none to anyone.
const char* transfer_encoding_rule(HeadFacts& facts, std::string_view value, int)
{
    ++facts.transfer_encodings;
    return equal_nocase(value, "chunked") ? nullptr : "unsupported Transfer-Encoding";
}

// Checked with the whole head: once.
const char* expect_rule(HeadFacts& facts, std::string_view, int)
{
    ++facts.expects;
    return nullptr;
}

// Fields that a request carries once at most; nginx refuses a second one as well.
const char* once_rule(HeadFacts&, std::string_view, int seen)
{
    return seen > 1 ? "a field twice that is allowed once" : nullptr;
}

struct KnownField {
    std::string_view name;
    FieldRule rule;
};

// One row per known field, as nginx's table of header fields has it; the name is matched
// without regard to case, and a field of any other name has no rule of its own.
constexpr KnownField kKnownFields[] = {
    {"Host", host_rule},
    {"Content-Length", content_length_rule},
    {"Transfer-Encoding", transfer_encoding_rule},
    {"Expect", expect_rule},
    {"Authorization", once_rule},
    {"Content-Range", once_rule},
    {"If-Modified-Since", once_rule},
    {"If-Range", once_rule},
    {"If-Unmodified-Since", once_rule},
};

// Each field, in order: its layout, then its known field's rule.
const char* fields_fault(const RawHead& h, LineEnds& ends, HeadFacts& facts)
{
    std::array<int, std::size(kKnownFields)> seen{};
    for (size_t i = 0; i < h.fields.size(); ++i) {
        if (const char* why = field_fault(h, i, ends))
            return why;
        const HeadField& f = h.fields[i];
        const std::string_view key(f.key, f.key_size);
        for (size_t k = 0; k < seen.size(); ++k) {
            if (!equal_nocase(key, kKnownFields[k].name))
                continue;
            if (const char* why =
                    kKnownFields[k].rule(facts, std::string_view(f.value, f.value_size), ++seen[k]))
                return why;
            if (kKnownFields[k].rule == transfer_encoding_rule && inside(h, f.value) &&
                std::find(f.key + f.key_size, f.value, '\t') != f.value)
                facts.tab_before_transfer_encoding = true;
            break;
        }
    }
    return nullptr;
}

const char* whole_head_fault(const HeadFacts& facts, bool http11)
{
    if (facts.hosts > 1)
        return "more than one Host";
    if (facts.expects > 1)
        return "more than one Expect";
    // MHD keeps what follows a value; nginx drops trailing blanks but not tabs.
    std::string_view host = facts.host;
    while (host.ends_with(' '))
        host.remove_suffix(1);
    if (facts.hosts == 1 && !valid_authority(host, host_name_char))
        return "invalid Host";
    // An absolute target names the host as well; HTTP/1.1 still requires the field.
    if (facts.hosts == 0 && http11)
        return "HTTP/1.1 without Host";
    return nullptr;
}

// A body has one framing or none. Two that disagree are how a request is smuggled past a
// proxy that reads the other one, so any doubt ends the connection.
HeadVerdict framing(const HeadFacts& facts, bool http11, size_t body_bytes)
{
    if (facts.transfer_encodings > 0) {
        if (facts.tab_before_transfer_encoding)
            return refused(501, "Transfer-Encoding after a tab");
        // HTTP/1.0 has no chunks: an intermediary of that version forwards them raw.
        if (!http11)
            return refused(400, "Transfer-Encoding in HTTP/1.0");
        if (facts.content_lengths > 0)
            return refused(400, "both Content-Length and Transfer-Encoding");
        if (facts.transfer_encodings > 1)
            return refused(400, "unsupported Transfer-Encoding");
    }
    if (facts.content_lengths > 1)
        return refused(400, "more than one Content-Length");
    unsigned long long length = 0;
    if (facts.content_lengths == 1) {
        // MHD itself refuses a length that is not a plain decimal number (tested); what is
        // left here is the limit.
        const std::string_view v = trimmed(facts.content_length);
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec != std::errc() || end != v.data() + v.size())
            return refused(400, "malformed Content-Length");
        if (length > body_bytes)
            return refused(413, "request body too large");
    }
    // MHD answers "100 Continue" to a request without a body too, and then takes the next
    // pipelined request for that body and closes without an answer.
    HeadVerdict v;
    v.complete = facts.expects > 0 && facts.transfer_encodings == 0 && length == 0;
    return v;
}

} // namespace

HeadVerdict check_head(const RawHead& h, const FrontLimits& limits)
{
    if (h.target.size() > limits.target_bytes)
        return refused(414, "request target too long");
    if (h.size > limits.header_bytes || h.fields.size() > limits.header_count)
        return refused(431, "request header too large");
    if (const char* why = target_fault(h.target))
        return refused(400, why);
    LineEnds ends;
    if (const char* why = request_line_fault(h, ends))
        return refused(400, why);
    HeadFacts facts;
    if (const char* why = fields_fault(h, ends, facts))
        return refused(400, why);
    const bool http11 = equal_nocase(h.version, "HTTP/1.1");
    if (const char* why = whole_head_fault(facts, http11))
        return refused(400, why);
    return framing(facts, http11, limits.body_bytes);
}

const char* check_trailer(std::span<const HeadField> trailer)
{
    for (const HeadField& f : trailer) {
        const std::string_view key(f.key, f.key_size);
        if (key.empty() || !is_token(key))
            return "invalid trailer field name";
        if (std::string_view(f.value, f.value_size).find('\r') != std::string_view::npos)
            return "bare CR in a trailer field";
    }
    return nullptr;
}

bool has_token(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (equal_nocase(trimmed(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string_view> authority_of_absolute(std::string_view t)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && equal_nocase(t.substr(0, scheme.size()), scheme)) {
            const std::string_view rest = t.substr(scheme.size());
            return rest.substr(0, std::min(rest.find_first_of("/?"), rest.size()));
        }
    }
    return std::nullopt;
}

std::string path_of_absolute(std::string_view url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    const size_t slash = url.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

} // namespace velmora::server
