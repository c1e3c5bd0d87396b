// Connections from a TCP proxy that speaks the PROXY protocol: its header, before any TLS,
// names the client. The worker reads the header off the socket before the daemon sees a
// byte (never a byte past it), and hands the connection on with the client's address as
// its own: the limits, the log and the store then see the client, and the header fields of
// the request name nobody.
#include "front/front_impl.h"

#include "front/mhd_log.h"
#include "front/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::server {

namespace {

// The client's address as a socket address, with no port (none is known that matters).
socklen_t client_sockaddr(const std::string& text, sockaddr_storage& out)
{
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

// A few per worker: the proxy sends its header with the connection, and it is trusted.
constexpr size_t kMaxAwaiting = 1024;

} // namespace

void HttpFront::Impl::await_proxy_header(Worker& w, int fd, const sockaddr* addr, socklen_t len)
{
    if (w.awaiting.size() >= kMaxAwaiting) {
        log_front("too many connections of the proxy without their PROXY header: one closed");
        ::close(fd);
        return;
    }
    Worker::Awaiting a{fd, {}, len, now_ms() + limits.head_timeout_ms, {}};
    std::memcpy(&a.addr, addr, std::min<size_t>(len, sizeof a.addr));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kAwaiting | uint64_t(fd);
    if (::epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return;
    }
    w.awaiting.push_back(std::move(a));
    // Often the header is there already.
    read_proxy_header(w, fd);
}

// What has come of the header on `fd`: all of it read off (the bytes after it stay for the
// daemon), or some of it, or a broken one (closed).
void HttpFront::Impl::read_proxy_header(Worker& w, int fd)
{
    size_t i = 0;
    while (i < w.awaiting.size() && w.awaiting[i].fd != fd)
        ++i;
    if (i == w.awaiting.size())
        return;
    Worker::Awaiting& a = w.awaiting[i];
    char buf[kMaxProxyHeader];
    const ssize_t got = ::recv(fd, buf, sizeof buf - a.head.size(), MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        drop_awaiting(w, i);
        return;
    }
    std::string seen = a.head + std::string(buf, size_t(got));
    const ProxyHeader h = parse_proxy_header(seen);
    if (h.state == ProxyHeader::State::Bad) {
        log_front("a connection of the proxy %s without a valid PROXY header closed",
                  address_text(reinterpret_cast<const sockaddr*>(&a.addr)).c_str());
        drop_awaiting(w, i);
        return;
    }
    // Every byte seen so far belongs to the header while it is not complete; once it is,
    // only its own bytes are taken.
    const size_t take =
        h.state == ProxyHeader::State::Done ? h.length - a.head.size() : size_t(got);
    if (::recv(fd, buf, take, 0) != ssize_t(take)) {
        drop_awaiting(w, i);
        return;
    }
    if (h.state == ProxyHeader::State::NeedMore) {
        a.head.append(buf, take);
        return;
    }
    ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    sockaddr_storage client{};
    socklen_t client_len = h.client ? client_sockaddr(*h.client, client) : 0;
    if (client_len == 0) {
        // A health check of the proxy's own: the connection is the proxy's.
        client = a.addr;
        client_len = a.len;
    }
    w.awaiting.erase(w.awaiting.begin() + ptrdiff_t(i));
    admit_connection(w, fd, reinterpret_cast<const sockaddr*>(&client), client_len, 0, false, true);
}

void HttpFront::Impl::drop_awaiting(Worker& w, size_t i)
{
    ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, w.awaiting[i].fd, nullptr);
    ::close(w.awaiting[i].fd);
    w.awaiting.erase(w.awaiting.begin() + ptrdiff_t(i));
}

// Those whose header did not come in time.
void HttpFront::Impl::expire_awaiting(Worker& w)
{
    const qint64 now = now_ms();
    for (size_t i = w.awaiting.size(); i-- > 0;)
        if (w.awaiting[i].until <= now)
            drop_awaiting(w, i);
}

} // namespace velmora::server
