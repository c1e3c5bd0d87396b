#pragma once
// The client's address behind a proxy: only a proxy the operator names is believed when it
// says, in the one header field the operator names (X-Forwarded-For or Forwarded, RFC
// 7239), whom it is forwarding for. From anyone else those headers are the client's own
// words and are ignored; so is the field not named, which a proxy may pass on unchanged
// from the client (nginx does, for Forwarded).
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::server {

// What the trusted proxies name the client in: a header field, or for a TCP proxy the PROXY
// protocol's header before the connection's first byte (proxy_header.h).
enum class ForwardedHeader { XForwardedFor, Forwarded, ProxyProtocol };

// "x-forwarded-for", "forwarded" or "proxy-protocol", as the setting names them (any case);
// nothing else.
std::optional<ForwardedHeader> parse_forwarded_header(std::string_view name);

class TrustedProxies {
public:
    // "10.0.0.0/8,192.0.2.1,2001:db8::/32" (an address alone is the one address); blanks
    // around the pieces are allowed. Nothing, or the message naming the piece that is no
    // network.
    static std::optional<TrustedProxies> parse(std::string_view text, std::string* error);

    bool empty() const { return m_nets.empty(); }
    bool contains(const sockaddr* peer) const;
    // An address as text ("192.0.2.1", "2001:db8::1"); false for anything else.
    bool contains(std::string_view address) const;

    // The field read; X-Forwarded-For unless set.
    void set_header(ForwardedHeader h) { m_header = h; }
    ForwardedHeader header() const { return m_header; }

private:
    struct Net {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        int bits = 0;
    };
    bool contains(bool v6, const unsigned char* bytes) const;
    std::vector<Net> m_nets;
    ForwardedHeader m_header = ForwardedHeader::XForwardedFor;
};

// The header fields a proxy names the client in, in the order they came.
struct ForwardedFields {
    std::vector<std::string> x_forwarded_for;
    std::vector<std::string> forwarded;
};

// The client's address for a request that came from `peer` (its text form). For a trusted
// peer the chain of addresses in the field `trusted` names (Forwarded's for=, or
// X-Forwarded-For) is walked from the right, past the proxies that are trusted themselves,
// to the first one that is not: that is the client. An entry that is no address ("unknown",
// an obfuscated name, garbage) ends the walk at the last address believed, so the result is
// never a text the client wrote. For any other peer: `peer`.
// A trusted peer that sends only the other field gets its own address, and `other_only` is
// set: the proxy is set up for the other field, and every client behind it would count as
// the proxy (the front warns once).
std::string client_address(const TrustedProxies& trusted, const std::string& peer,
                           const ForwardedFields& fields, bool* other_only = nullptr);

// The address in one element of a chain: "192.0.2.1", "192.0.2.1:80", "[2001:db8::1]",
// "[2001:db8::1]:80", quoted or not, in canonical text form; nothing when it is none.
std::optional<std::string> forwarded_address(std::string_view node);

} // namespace velmora::server
