// Admission: whether a new connection may have a place, counted by the front itself. A
// connection takes one place of the total and one of its peer's (its address group) from
// its accept; it gives its peer's back once its last reply is out, the total's when it
// closes. A worker takes no more than its share of a burst of new connections.
#include "front/front_impl.h"

#include <netinet/in.h>

namespace velmora::server {

// An IPv6 address counts by its /64, which one customer holds whole (as the service's
// counters do); an IPv4 address in IPv6 form as that IPv4 address.
std::string address_key(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    if (sa->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        const char* bytes = reinterpret_cast<const char*>(a.s6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 8) + '/';
    }
    return {};
}

// Takes one place of the total and one of the peer's, or says which limit is reached.
// A trusted proxy (`exempt`) takes a place of the total only: it bounds its own.
HttpFront::Impl::Admission HttpFront::Impl::admit(const std::string& peer, bool exempt)
{
    std::lock_guard l(count_mutex);
    if (open >= limits.connections)
        return Admission::total_full;
    if (!exempt) {
        PeerCount& n = per_peer[peer];
        if (n.open >= limits.connections_per_peer) {
            if (n.open == 0)
                per_peer.erase(peer);
            else if (n.ending > 0)
                return Admission::peer_ending;
            return Admission::peer_full;
        }
        ++n.open;
    }
    ++open;
    return Admission::taken;
}

// Whether the worker's daemon holds more than its share of the open connections (and
// one over): MHD counts its own, on this thread.
bool HttpFront::Impl::above_share(Worker& w)
{
    const MHD_DaemonInfo* i = MHD_get_daemon_info(w.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    const unsigned held = i ? i->num_connections : 0;
    std::lock_guard l(count_mutex);
    return held * group > open + group;
}

// The connection's last reply is on the way: a new connection of its peer at the limit
// waits for its place for a moment instead of being refused.
void HttpFront::Impl::mark_ending(Connection* conn)
{
    if (!conn->holds_peer || conn->ending)
        return;
    conn->ending = true;
    std::lock_guard l(count_mutex);
    ++per_peer[conn->peer].ending;
}

// The peer's place, given back once the last reply is out or at the close.
void HttpFront::Impl::release_peer(Connection* conn)
{
    if (!conn->holds_peer)
        return;
    conn->holds_peer = false;
    std::lock_guard l(count_mutex);
    const auto it = per_peer.find(conn->peer);
    if (it == per_peer.end())
        return;
    if (conn->ending)
        --it->second.ending;
    if (--it->second.open == 0)
        per_peer.erase(it);
}

// Both places of a connection that never became one. `peer` empty: a connection that took
// no place of its peer.
void HttpFront::Impl::release(const std::string& peer)
{
    std::lock_guard l(count_mutex);
    const auto it = peer.empty() ? per_peer.end() : per_peer.find(peer);
    if (it != per_peer.end() && --it->second.open == 0)
        per_peer.erase(it);
    --open;
}

} // namespace velmora::server
