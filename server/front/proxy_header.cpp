/*
 * Recognises a PROXY header, text or binary, at the start of a connection's bytes and extracts the
 * client's address. It keeps no state: the caller passes everything seen from the first byte each
 * time, and a default ProxyHeader answers that more is needed. A finished result carries the
 * header's full length, so the caller can take exactly those bytes off the socket.
 */
#include "front/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace velmora::server {

namespace {

constexpr std::string_view kV1 = "PROXY ";
constexpr std::array<unsigned char, 12> kV2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Version 1's whole line, CR LF included, is at most 107 bytes.
constexpr size_t kV1Max = 107;

ProxyHeader bad()
{
    ProxyHeader h;
    h.state = ProxyHeader::State::Bad;
    return h;
}

ProxyHeader done(size_t length, std::optional<std::string> client)
{
    ProxyHeader h;
    h.state = ProxyHeader::State::Done;
    h.length = length;
    h.client = std::move(client);
    return h;
}

std::optional<std::string> address_text(int family, const unsigned char* bytes)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, buf, sizeof buf))
        return std::nullopt;
    return std::string(buf);
}

// An address as version 1 writes it: the family's own text form, nothing around it.
bool v1_address(std::string_view text, int family, unsigned char* bytes)
{
    // The view has no terminating zero, so the length check leaves room for one in the zeroed
    // buffer that inet_pton reads.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    return ::inet_pton(family, buf, bytes) == 1;
}

bool v1_port(std::string_view text)
{
    // "0" passes but "0443" does not; five digits reach 99999 at most, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v <= 65535;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n"; "PROXY UNKNOWN ...\r\n".
ProxyHeader parse_v1(std::string_view bytes)
{
    const size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos)
        return bytes.size() < kV1Max ? ProxyHeader{} : bad();
    if (end + 2 > kV1Max)
        return bad();
    // The prefix holds no CR LF, so `end` is at least its size and the subtraction cannot wrap.
    std::string_view line = bytes.substr(kV1.size(), end - kV1.size());
    std::array<std::string_view, 5> f{};
    size_t n = 0;
    while (!line.empty() && n < f.size()) {
        const size_t sp = line.find(' ');
        f[n++] = line.substr(0, sp);
        line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (n >= 1 && f[0] == "UNKNOWN")
        return done(end + 2, std::nullopt);
    // A sixth field leaves `line` non-empty; a doubled space makes an empty field, which the
    // address and port checks refuse.
    if (n != 5 || !line.empty())
        return bad();
    const int family = f[0] == "TCP4" ? AF_INET : f[0] == "TCP6" ? AF_INET6 : -1;
    unsigned char src[16], dst[16];
    if (family < 0 || !v1_address(f[1], family, src) || !v1_address(f[2], family, dst) ||
        !v1_port(f[3]) || !v1_port(f[4]))
        return bad();
    // Printing the parsed bytes gives each address one spelling: "2001:DB8:0::1" becomes
    // "2001:db8::1".
    return done(end + 2, address_text(family, src));
}

ProxyHeader parse_v2(std::string_view bytes)
{
    if (bytes.size() < 16)
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned version = b[12] >> 4, command = b[12] & 0x0F;
    // The length field counts what follows the 16 fixed bytes: 0x00 0x0C gives 16 + 12 = 28.
    const size_t length = 16 + ((size_t(b[14]) << 8) | b[15]);
    // An oversized header is refused at once, since the caller's buffer could never hold all of
    // it.
    if (version != 2 || command > 1 || length > kMaxProxyHeader)
        return bad();
    if (bytes.size() < length)
        return {};
    // LOCAL: the proxy's own connection (a health check); addresses, if any, are not read.
    if (command == 0)
        return done(length, std::nullopt);
    const unsigned family = b[13] >> 4, transport = b[13] & 0x0F;
    // Two 4-byte addresses and two 2-byte ports make 12; for IPv6, 2 * 16 + 4 makes 36. The source
    // address comes first, and anything beyond still counts in `length`.
    if (transport == 1 && family == 1 && length >= 16 + 12)
        return done(length, address_text(AF_INET, b + 16));
    if (transport == 1 && family == 2 && length >= 16 + 36)
        return done(length, address_text(AF_INET6, b + 16));
    if ((family == 1 && length < 16 + 12) || (family == 2 && length < 16 + 36))
        return bad();
    // UNSPEC, UDP, a UNIX socket: no client address the service could count.
    return done(length, std::nullopt);
}

} // namespace

ProxyHeader parse_proxy_header(std::string_view bytes)
{
    // Only the bytes present are compared, so "PRO" or no bytes at all asks for more, while a
    // wrong first byte is refused immediately.
    const size_t v1 = std::min(bytes.size(), kV1.size());
    if (bytes.substr(0, v1) == kV1.substr(0, v1))
        return bytes.size() < kV1.size() ? ProxyHeader{} : parse_v1(bytes);
    const size_t v2 = std::min(bytes.size(), kV2.size());
    if (std::memcmp(bytes.data(), kV2.data(), v2) == 0)
        return bytes.size() < kV2.size() ? ProxyHeader{} : parse_v2(bytes);
    return bad();
}

} // namespace velmora::server
