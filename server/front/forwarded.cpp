/*
 * Reads the operator's list of trusted networks and works out which address to believe for a
 * request that came through one of them. TrustedProxies::parse stores each network with its host
 * bits cleared; the contains overloads bring a socket address or a text down to raw bytes and
 * compare them under the same mask. client_address gathers the named field's elements into one
 * chain and takes them from the right through forwarded_address, asking the trusted list after
 * each whether to go on. The chain holds views into the caller's strings, while the address
 * returned is a string of its own.
 */
#include "front/forwarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace velmora::server {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A port's shape only, one to five digits: the callers drop the port, so its value is never worked
// out.
bool all_digits(std::string_view s)
{
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One address in text form, either family; false when it is none.
bool parse_ip(std::string_view text, bool& v6, unsigned char* bytes)
{
    // inet_pton wants a terminated string and a view has no terminator. The longest text let
    // through is one byte shorter than the zeroed buffer, so a NUL always follows the copy.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    if (::inet_pton(AF_INET, buf, bytes) == 1) {
        v6 = false;
        return true;
    }
    if (::inet_pton(AF_INET6, buf, bytes) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

// Spellings of one address come out as one text: "2001:DB8:0:0::1" gives "2001:db8::1".
std::string canonical(bool v6, const unsigned char* bytes)
{
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
    return buf;
}

// Splits at commas outside quoted strings.
std::vector<std::string_view> split_list(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escaped character is stepped over, so that \" inside a quoted string does not end it.
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (s[i] == ',' && !quoted) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // What follows the last comma counts as a piece even when empty: "" gives one empty piece,
    // "a," gives two. The callers refuse an empty piece or stop at it.
    out.push_back(trim(s.substr(start)));
    return out;
}

// The for= value of one Forwarded element ("for=192.0.2.1;proto=https"), or nothing.
std::optional<std::string_view> for_of(std::string_view element)
{
    size_t start = 0;
    bool quoted = false;
    // Runs one step past the last character, so that the end of the element closes the last pair
    // as a ';' would.
    for (size_t i = 0; i <= element.size(); ++i) {
        if (i < element.size() && quoted && element[i] == '\\') {
            ++i;
            continue;
        }
        if (i < element.size() && element[i] == '"')
            quoted = !quoted;
        if (i < element.size() && (element[i] != ';' || quoted))
            continue;
        const std::string_view pair = trim(element.substr(start, i - start));
        start = i + 1;
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = trim(pair.substr(0, eq));
        // Setting bit 0x20 lowers an ASCII letter, so "For" and "FOR" match too. The first such
        // pair wins, and its value keeps its quotes for forwarded_address to take off.
        if (name.size() == 3 && (name[0] | 0x20) == 'f' && (name[1] | 0x20) == 'o' &&
            (name[2] | 0x20) == 'r')
            return trim(pair.substr(eq + 1));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> forwarded_address(std::string_view node)
{
    // Quotes come off before the brackets are looked for, since a Forwarded value such as
    // "[2001:db8::1]:80" has them around the whole.
    node = trim(node);
    if (node.size() >= 2 && node.front() == '"' && node.back() == '"')
        node = node.substr(1, node.size() - 2);
    std::string_view ip = node;
    if (!node.empty() && node.front() == '[') {
        const size_t close = node.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        ip = node.substr(1, close - 1);
        const std::string_view rest = node.substr(close + 1);
        // After the bracket comes nothing or a colon with a port; "[2001:db8::1]:" with no digits
        // is refused.
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1))))
            return std::nullopt;
    } else if (std::count(node.begin(), node.end(), ':') == 1) {
        // IPv4 with a port; an IPv6 address without brackets has more colons.
        const size_t colon = node.find(':');
        if (!all_digits(node.substr(colon + 1)))
            return std::nullopt;
        ip = node.substr(0, colon);
    }
    bool v6 = false;
    unsigned char bytes[16] = {};
    // An empty node fails here, which is why front() may be called below.
    if (!parse_ip(ip, v6, bytes))
        return std::nullopt;
    // "[192.0.2.1]" is no IPv6 address, and "1.2.3.4" in brackets is not how one is written.
    if (node.front() == '[' && !v6)
        return std::nullopt;
    return canonical(v6, bytes);
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view text, std::string* error)
{
    TrustedProxies out;
    if (trim(text).empty())
        return out;
    for (std::string_view piece : split_list(text)) {
        Net net;
        std::string_view ip = piece;
        // -1 stays when the piece has no slash; -2 marks a prefix length that does not read as a
        // number to its end, such as "8x".
        int bits = -1;
        if (const size_t slash = piece.find('/'); slash != std::string_view::npos) {
            ip = trim(piece.substr(0, slash));
            const std::string_view b = trim(piece.substr(slash + 1));
            const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
            if (ec != std::errc() || end != b.data() + b.size() || b.empty())
                bits = -2;
        }
        if (!parse_ip(ip, net.v6, net.bytes.data()) || bits == -2 || bits > (net.v6 ? 128 : 32)) {
            // Built in a string of its own and moved in: GCC 12 sees an overlap that is not
            // there in a copy into `*error` (-Werror=restrict), "\"" + std::string(piece)
            // at -O3 (the packages' build) as an assigned literal at -O2.
            if (error) {
                std::string why(1, '"');
                why.append(piece);
                why.append("\" is no network (as 10.0.0.0/8 or 2001:db8::/32)");
                *error = std::move(why);
            }
            return std::nullopt;
        }
        net.bits = bits < 0 ? (net.v6 ? 128 : 32) : bits;
        // The host bits are cleared, so "10.1.2.3/8" is 10.0.0.0/8.
        for (int i = 0; i < 16; ++i) {
            // How many leading bits of byte i belong to the network. For /12, byte 0 keeps 8 (mask
            // 0xff), byte 1 keeps 4 (0xf0), and the rest keep 0 (0x00).
            const int keep = std::clamp(net.bits - 8 * i, 0, 8);
            net.bytes[size_t(i)] &= static_cast<unsigned char>(0xff00 >> keep);
        }
        out.m_nets.push_back(net);
    }
    return out;
}

bool TrustedProxies::contains(bool v6, const unsigned char* bytes) const
{
    for (const Net& n : m_nets) {
        if (n.v6 != v6)
            continue;
        bool inside = true;
        for (int i = 0; i < 16 && inside; ++i) {
            const int keep = std::clamp(n.bits - 8 * i, 0, 8);
            const auto mask = static_cast<unsigned char>(0xff00 >> keep);
            // Only the address is masked here, as parse has already cleared the network's host
            // bits.
            inside = (bytes[i] & mask) == n.bytes[size_t(i)];
            // An IPv4 address may come as just the four bytes inside a sockaddr_in, so nothing
            // past the fourth may be read.
            if (!v6 && i == 3)
                break;
        }
        if (inside)
            return true;
    }
    return false;
}

bool TrustedProxies::contains(const sockaddr* peer) const
{
    if (m_nets.empty() || !peer)
        return false;
    if (peer->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(peer)->sin_addr;
        return contains(false, reinterpret_cast<const unsigned char*>(&a));
    }
    if (peer->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        // An IPv4 peer of a "[::]" listener is that IPv4 address, as its text form is.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return contains(false, reinterpret_cast<const unsigned char*>(&a) + 12);
        return contains(true, reinterpret_cast<const unsigned char*>(&a));
    }
    return false;
}

bool TrustedProxies::contains(std::string_view address) const
{
    bool v6 = false;
    unsigned char bytes[16] = {};
    // The order matters: parse_ip fills v6 and bytes before they are compared.
    return !m_nets.empty() && parse_ip(address, v6, bytes) && contains(v6, bytes);
}

std::optional<ForwardedHeader> parse_forwarded_header(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "x-forwarded-for")
        return ForwardedHeader::XForwardedFor;
    if (lower == "forwarded")
        return ForwardedHeader::Forwarded;
    if (lower == "proxy-protocol")
        return ForwardedHeader::ProxyProtocol;
    return std::nullopt;
}

std::string client_address(const TrustedProxies& trusted, const std::string& peer,
                           const ForwardedFields& fields, bool* other_only)
{
    // Cleared before the first return, so the caller's flag is set on every path.
    if (other_only)
        *other_only = false;
    // Behind a TCP proxy the connection's own address is the client's already (the front
    // read the PROXY header); a header field names nobody.
    if (!trusted.contains(std::string_view(peer)) ||
        trusted.header() == ForwardedHeader::ProxyProtocol)
        return peer;
    const bool forwarded = trusted.header() == ForwardedHeader::Forwarded;
    const std::vector<std::string>& named = forwarded ? fields.forwarded : fields.x_forwarded_for;
    const std::vector<std::string>& other = forwarded ? fields.x_forwarded_for : fields.forwarded;
    if (other_only)
        *other_only = named.empty() && !other.empty();
    // Several fields of the same name form one list in the order they came, so the last element of
    // the last field is the one nearest to us.
    std::vector<std::string_view> chain;
    for (const std::string& f : named)
        for (std::string_view element : split_list(f)) {
            if (!forwarded) {
                chain.push_back(element);
                continue;
            }
            // An element without for= names no hop: the chain cannot be followed.
            const std::optional<std::string_view> v = for_of(element);
            // The empty view keeps the hop's place and ends the walk there; leaving it out would
            // let the walk go on to entries further left.
            chain.push_back(v ? *v : std::string_view());
        }
    std::string believed = peer;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::optional<std::string> a = forwarded_address(*it);
        if (!a)
            break;
        believed = *a;
        if (!trusted.contains(std::string_view(*a)))
            break;
    }
    return believed;
}

} // namespace velmora::server
