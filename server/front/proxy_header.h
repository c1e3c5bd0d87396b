#pragma once
// The PROXY protocol header (versions 1 and 2) that a TCP proxy (HAProxy, nginx's stream
// module) writes at the start of each connection, before any TLS: whom it is forwarding
// for. Read only on connections from a trusted proxy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::server {

struct ProxyHeader {
    enum class State {
        NeedMore, // a header may still come whole: read on
        Done,     // `length` bytes are the header
        Bad       // no header, or a broken one: the connection is closed
    };
    State state = State::NeedMore;
    size_t length = 0;
    // The client's address in canonical text form; nothing where the proxy names none (a
    // health check: "UNKNOWN", LOCAL, a family other than TCP over IPv4 or IPv6), so the
    // connection is the proxy's own.
    std::optional<std::string> client;
};

// What the first bytes of a connection hold; never reads past a header's end.
ProxyHeader parse_proxy_header(std::string_view bytes);

// The longest header read: version 1's bound, and version 2's fixed part with room for
// the addresses and a few TLVs; a longer one is refused.
inline constexpr size_t kMaxProxyHeader = 536;

} // namespace velmora::server
