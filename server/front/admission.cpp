// Admission: whether a new connection may have a place, counted by the front itself. A
// connection takes one place of the total and one of its peer's (its address group) from
// its accept; it gives its peer's back once its last reply is out, the total's when it
// closes. A worker takes no more than its share of a burst of new connections.
#include "front/front_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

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

std::string address_text(const sockaddr* sa)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            ::inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
        else
            ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
}

// Takes one place of the total and one of the peer's, or says which limit is reached.
// A trusted proxy (`exempt`) takes a place of the total only: it bounds its own.
// `promised_here`: a newcomer for which a connection gave way, which takes the place kept
// for it.
HttpFront::Impl::Admission HttpFront::Impl::admit(const std::string& peer, bool exempt,
                                                  unsigned* held, bool promised_here)
{
    std::lock_guard l(count_mutex);
    // The peer's own limit first: no connection gives way to one that would be refused.
    PeerCount* n = nullptr;
    if (!exempt) {
        n = &per_peer[peer];
        if (held)
            *held = n->open;
        if (n->open >= limits.connections_per_peer)
            return n->ending > 0 ? Admission::peer_ending : Admission::peer_full;
    }
    const unsigned kept = promised - (promised_here && promised > 0 ? 1 : 0);
    if (open + kept >= limits.connections) {
        if (n && n->open == 0)
            per_peer.erase(peer);
        return Admission::total_full;
    }
    if (n)
        ++n->open;
    ++open;
    if (promised_here && promised > 0)
        --promised;
    return Admission::taken;
}

// A newcomer for which a connection gave way did not take its place after all.
void HttpFront::Impl::break_promise()
{
    std::lock_guard l(count_mutex);
    if (promised > 0)
        --promised;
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

// Cuts the connection that can best give way to a new one whose peer holds `held`: of those
// that have not sent a whole head for the head time-out, the one waiting longest; else the
// kept-alive connection idle longest. A connection reading or answering a request never
// gives way, nor a new one still within its time for a head, nor a trusted proxy's, nor one
// whose client the handler knows (an operator's, on the console). Only a
// newcomer whose peer holds fewer than two connections takes a place so, and only from a
// peer that holds at least two more: a customer's client, which opens one connection at a
// time, always finds a place, while a client that holds many cannot take the places of
// others with each new one. False when none may. Its worker closes it and gives its place
// back (on_connection).
bool HttpFront::Impl::evict_one(unsigned held)
{
    if (held >= 2)
        return false;
    std::lock_guard l(conn_mutex);
    const qint64 now = now_us();
    if (give_way.empty() && now - give_way_scanned >= 20'000)
        find_give_way(now);
    if (cut_one_of_give_way(held))
        return true;
    // What is left may all be of peers too small to give way: the set as it is now.
    if (now - give_way_scanned < 20'000)
        return false;
    find_give_way(now);
    return cut_one_of_give_way(held);
}

// Under conn_mutex: cuts the best candidate that may give way to a newcomer whose peer
// holds `held`; drops the candidates that are no more.
bool HttpFront::Impl::cut_one_of_give_way(unsigned held)
{
    std::lock_guard c(count_mutex);
    for (size_t i = give_way.size(); i-- > 0;) {
        Connection* conn = give_way[i].conn;
        // Gone, cut already, or waiting since a newer moment (a reply came since).
        if (!connections.count(conn) || conn->cut ||
            conn->awaiting_since.load() != give_way[i].since) {
            give_way.erase(give_way.begin() + ptrdiff_t(i));
            continue;
        }
        const auto it = per_peer.find(conn->peer);
        if (it == per_peer.end() || it->second.open < held + 2)
            continue;
        give_way.erase(give_way.begin() + ptrdiff_t(i));
        conn->cut = true;
        ::shutdown(conn->fd, SHUT_RDWR);
        ++promised;
        return true;
    }
    return false;
}

// Under conn_mutex: the connections that may give way, the best last.
void HttpFront::Impl::find_give_way(qint64 now)
{
    give_way_scanned = now;
    // (rank, since): rank 0 overdue for a head, rank 1 kept alive and idle.
    std::vector<std::pair<std::pair<int, qint64>, Candidate>> found;
    for (Connection* conn : connections) {
        const qint64 since = conn->awaiting_since.load();
        if (conn->cut || conn->exempt || conn->known.load() || since == kNever)
            continue;
        if (now - since >= limits.head_timeout_ms * 1000)
            found.push_back({{0, since}, {conn, since}});
        else if (conn->kept_alive.load())
            found.push_back({{1, since}, {conn, since}});
    }
    // A batch, not the whole set: the first newcomers take these, and a later scan sees the
    // connections as they are then.
    const size_t batch = std::min<size_t>(found.size(), 256);
    std::partial_sort(found.begin(), found.begin() + ptrdiff_t(batch), found.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    give_way.clear();
    for (size_t i = batch; i-- > 0;)
        give_way.push_back(found[i].second);
}

} // namespace velmora::server
