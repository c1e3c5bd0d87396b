// The workers: the front's threads from start to stop. Start opens the listeners and gives
// each worker a daemon and an epoll set of its own; a worker's loop accepts what its
// listener has for it (admission.cpp decides whether a connection may have a place), hands
// it to its daemon, whose connection notice keeps the front's book of connections, and lets
// the daemon serve (exchange.cpp). The reaper cuts the connections whose request is overdue;
// stop ends it all, in the order docs/server.md gives.
#include "front/front_impl.h"

#include "front/listener.h"
#include "front/mhd_log.h"
#include "front/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::server {

unsigned HttpFront::default_threads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        n = unsigned(CPU_COUNT(&set));
    if (n == 0)
        n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

bool HttpFront::Impl::start(const std::string& host, int port, QString* error)
{
    if (!open_listeners(host, port, error))
        return false;
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both listeners get a full set of workers: the processors are shared by whichever
    // traffic comes, and a worker of the plain listener never holds a TLS session.
    group = limits.threads ? limits.threads : HttpFront::default_threads();
    workers.resize(tls ? 2 * group : group);
    bool ok = stop_fd >= 0;
    for (unsigned i = 0; i < workers.size() && ok; ++i)
        ok = start_worker(workers[i], i);
    if (!ok) {
        close_workers();
        close_listeners();
        if (stop_fd >= 0)
            ::close(stop_fd);
        stop_fd = -1;
        if (error)
            *error = QStringLiteral("the HTTP server did not start");
        return false;
    }
    reaper_stop = false;
    reaper = std::thread([this] { reap(); });
    for (Worker& w : workers)
        w.thread = std::thread([this, &w] { run_worker(w); });
    return true;
}

bool HttpFront::Impl::open_listeners(const std::string& host, int port, QString* error)
{
    QString why;
    if (port >= 0) {
        listen_fd = open_listener(host, port, this->port, &why);
        if (listen_fd < 0) {
            if (error)
                *error = why;
            return false;
        }
    }
    if (tls) {
        tls_fd = open_listener(tls_host, tls_want, tls_port, &why);
        if (tls_fd < 0) {
            close_listeners();
            if (error)
                *error = QStringLiteral("https: ") + why;
            return false;
        }
    }
    return true;
}

// Worker `i`: its daemon (with TLS for the second half), its wake-up and its epoll set.
bool HttpFront::Impl::start_worker(Worker& w, unsigned i)
{
    // MHD keeps a request's header in the connection's memory pool, with room to spare for
    // the reply's header; the exact header limit is checked once the header is in.
    const size_t pool = limits.header_bytes + 16 * 1024;
    const unsigned flags = MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
                           MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    // The limits are the front's; MHD's own count lags behind the closes, so its limit is
    // set where it never refuses what the front let in.
    const unsigned mhd_limit =
        limits.connections > 1'000'000 ? limits.connections : 2 * limits.connections + 1024;
    static const MHD_OptionItem kNoTls[] = {{MHD_OPTION_END, 0, nullptr}};
    w.front = this;
    w.index = i;
    w.tls = i >= group;
    w.daemon = MHD_start_daemon(
        flags | (w.tls ? MHD_USE_TLS : 0), 0, nullptr, nullptr, access_cb, this,
        MHD_OPTION_EXTERNAL_LOGGER, log_mhd, nullptr, MHD_OPTION_CONNECTION_LIMIT, mhd_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        pool, MHD_OPTION_NOTIFY_COMPLETED, completed_cb, this, MHD_OPTION_NOTIFY_CONNECTION,
        connection_cb, &w, MHD_OPTION_URI_LOG_CALLBACK, uri_cb, this, MHD_OPTION_ARRAY,
        w.tls ? tls->mhd_options() : kNoTls, MHD_OPTION_END);
    const MHD_DaemonInfo* info =
        w.daemon ? MHD_get_daemon_info(w.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    w.listener = w.tls ? tls_fd : listen_fd;
    w.epoll_fd = info ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
    w.nudge_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = w.epoll_fd >= 0 && w.nudge_fd >= 0;
    auto watch = [&](int fd, uint32_t events, uint32_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        ok = ok && ::epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (ok) {
        // A listener that is not there (https only) leaves its workers idle.
        if (w.listener >= 0)
            watch(w.listener, EPOLLIN | EPOLLEXCLUSIVE, kListen);
        watch(info->epoll_fd, EPOLLIN, kDaemon);
        watch(w.nudge_fd, EPOLLIN, kNudge);
        watch(stop_fd, EPOLLIN, kStop);
    }
    return ok;
}

void HttpFront::Impl::close_listeners()
{
    for (int* fd : {&listen_fd, &tls_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// A worker's loop: accept what its listener has for it, then let its daemon do whatever
// is ready, until the stop.
void HttpFront::Impl::run_worker(Worker& w)
{
    bool only_waited = false; // the last pass found only handshakes waiting (tls.h)
    for (;;) {
        int timeout = -1;
        MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
        if (MHD_get_timeout(w.daemon, &mhd_timeout) == MHD_YES)
            timeout = int(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, 60'000));
        // An event ends the wait at once; 10 ms bounds it should the daemon have had
        // something to do after all.
        if (timeout == 0 && only_waited)
            timeout = 10;
        if (!w.deferred.empty())
            timeout = timeout < 0 ? 1 : std::min(timeout, 1);
        if (!w.awaiting.empty())
            timeout = timeout < 0 ? 100 : std::min(timeout, 100);
        epoll_event events[16];
        const int n = ::epoll_wait(w.epoll_fd, events, 16, timeout);
        bool incoming = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t what = events[i].data.u64;
            if (what & kAwaiting) {
                read_proxy_header(w, int(what & 0xFFFF'FFFFu));
                continue;
            }
            if (what == kStop) {
                close_deferred(w);
                return;
            }
            incoming = incoming || what == kListen;
            if (what == kNudge) {
                uint64_t count = 0;
                if (::read(w.nudge_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                    log_front("cannot read a worker's wake-up: %s", std::strerror(errno));
            }
        }
        if (!w.deferred.empty()) {
            std::vector<Worker::Deferred> again;
            again.swap(w.deferred);
            for (const Worker::Deferred& x : again)
                admit_connection(w, x.fd, reinterpret_cast<const sockaddr*>(&x.addr), x.len,
                                 x.until, x.evicted, x.header_read);
        }
        if (!w.awaiting.empty())
            expire_awaiting(w);
        if (incoming)
            accept_some(w);
        if (w.tls)
            tls_pass_start();
        MHD_run(w.daemon);
        only_waited = w.tls && tls_pass_only_waited();
    }
}

// One connection a pass, as the listener is in the set level-triggered: what is left wakes
// another worker, or this one again after its daemon's pass. A burst of new connections (a
// client opening its kept-alive pool) so spreads over the workers, and a worker never asks
// for a connection that is not there (an accept that fails, once per connection).
void HttpFront::Impl::accept_some(Worker& w)
{
    for (int k = 0; k < 16; ++k) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(w.listener, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the waiting connections stay queued
                // until closes give some back.
                log_front("cannot accept a connection: %s", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        admit_connection(w, fd, reinterpret_cast<const sockaddr*>(&addr), len, 0);
        return;
    }
}

// Hands `fd` to the worker's daemon, or refuses it: closed at once, before MHD spends
// anything on it. `until`: how long a connection waiting for a place of its peer may
// wait (0: it has not waited yet).
void HttpFront::Impl::admit_connection(Worker& w, int fd, const sockaddr* addr, socklen_t len,
                                       qint64 until, bool evicted, bool header_read)
{
    // A TCP proxy's connection begins with its PROXY header, which names the client.
    if (!header_read && trusted.header() == ForwardedHeader::ProxyProtocol &&
        trusted.contains(addr)) {
        await_proxy_header(w, fd, addr, len);
        return;
    }
    const std::string peer = address_key(addr);
    const bool exempt = trusted.contains(addr);
    unsigned held = 0;
    const Admission a = admit(peer, exempt, &held, evicted);
    // Every place taken: one that has waited too long for a head gives way, and this
    // connection waits for its place, which that one's close gives back. A newcomer that
    // may take a place so (it holds next to none) but finds none to take yet waits too,
    // asking again on each pass of the loop, for as long.
    const unsigned holds = exempt ? 0 : held;
    if (a == Admission::total_full && !evicted)
        evicted = evict_one(holds);
    const bool may_take = a == Admission::total_full && (evicted || holds < 2);
    if (a == Admission::peer_ending || may_take) {
        const qint64 now = now_ms();
        if (until == 0)
            until = now + (a == Admission::peer_ending ? 50 : 500);
        if (now < until && w.deferred.size() < 64) {
            Worker::Deferred x{fd, {}, len, until, evicted, header_read};
            std::memcpy(&x.addr, addr, std::min<size_t>(len, sizeof x.addr));
            w.deferred.push_back(x);
            return;
        }
    }
    if (a != Admission::taken) {
        const char* full = a == Admission::total_full ? "the connection limit"
                                                      : "the per-address connection limit";
        if (evicted)
            break_promise();
        ::close(fd);
        log_front("%s is reached: a connection from %s refused", full, address_text(addr).c_str());
        return;
    }
    // GnuTLS writes a handshake flight and a record in pieces of its own, which Nagle's
    // algorithm would hold back for the peer's delayed acknowledgement: tens of
    // milliseconds per handshake. MHD sees to this for plain sockets only.
    if (w.tls) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // On this thread, the daemon takes the connection in at once. MHD closes the socket
    // whatever the outcome; on failure nothing will report it.
    if (MHD_add_connection(w.daemon, fd, addr, len) != MHD_YES)
        release(exempt ? std::string() : peer);
}

void HttpFront::Impl::connection_cb(void* cls, MHD_Connection* c, void** socket_ctx,
                                    MHD_ConnectionNotificationCode what)
{
    const auto* w = static_cast<const Worker*>(cls);
    w->front->on_connection(*w, c, socket_ctx, what);
}

// The front's book of connections: a `Connection` from the daemon's start of one to its
// close, on the connection's worker thread.
void HttpFront::Impl::on_connection(const Worker& w, MHD_Connection* c, void** socket_ctx,
                                    MHD_ConnectionNotificationCode what)
{
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* conn = new Connection;
        if (const MHD_ConnectionInfo* i =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = i->connect_fd;
        conn->holds_peer = true;
        if (const MHD_ConnectionInfo* i =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            i && i->client_addr) {
            conn->peer = address_key(i->client_addr);
            // As it was counted at accept: a trusted proxy took no place of its address.
            conn->exempt = trusted.contains(i->client_addr);
            conn->holds_peer = !conn->exempt;
        }
        conn->tls = w.tls;
        if (w.tls && tls)
            if (const MHD_ConnectionInfo* i =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION)) {
                tls->set_up_session(i->tls_session);
                conn->tls_session = i->tls_session;
            }
        conn->nudge_fd = w.nudge_fd;
        conn->deadline = now_ms() + limits.request_timeout_ms;
        conn->awaiting_since = now_us();
        *socket_ctx = conn;
        std::lock_guard l(conn_mutex);
        connections.insert(conn);
    } else if (auto* conn = static_cast<Connection*>(*socket_ctx)) {
        // MHD closes the socket after this returns, so no shutdown below can reach
        // a descriptor that has since been reused.
        {
            std::lock_guard l(conn_mutex);
            connections.erase(conn);
        }
        release_peer(conn);
        {
            std::lock_guard l(count_mutex);
            --open;
        }
        delete conn;
        *socket_ctx = nullptr;
    }
}

// Cuts connections whose request is overdue. Shutting the socket down makes MHD see
// the end of the stream and close the connection on its own thread.
void HttpFront::Impl::reap()
{
    const auto tick =
        std::chrono::milliseconds(std::clamp<qint64>(limits.request_timeout_ms / 4, 10, 250));
    std::unique_lock l(conn_mutex);
    while (!reaper_stop) {
        reaper_wake.wait_for(l, tick);
        const qint64 now = now_ms();
        for (Connection* conn : connections) {
            if (!conn->cut && conn->deadline.load() < now) {
                conn->cut = true;
                ::shutdown(conn->fd, SHUT_RDWR);
            }
        }
    }
}

void HttpFront::Impl::stop()
{
    if (workers.empty())
        return;
    // No new connections from here on. Out of every worker's set first, so that none is
    // woken by a socket that the shutdown makes readable for good; a worker already in
    // accept4 gets EINVAL.
    for (Worker& w : workers)
        if (w.listener >= 0)
            ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, w.listener, nullptr);
    for (int fd : {listen_fd, tls_fd})
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    const qint64 until = now_ms() + limits.request_timeout_ms;
    while (in_flight.load() > 0 && now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A reply still to come would resume a connection of a stopped daemon. The store answers
    // every job it took (a commit ends, or fails, within its busy time-out).
    while (waiting.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t one = 1;
    if (::write(stop_fd, &one, sizeof one) < 0)
        std::fprintf(stderr, "velmora_server: http: cannot stop the workers: %s\n",
                     std::strerror(errno));
    for (Worker& w : workers)
        w.thread.join();
    // The loops are over, so each daemon is stopped from here alone.
    close_workers();
    close_listeners();
    ::close(stop_fd);
    stop_fd = -1;
    {
        std::lock_guard l(conn_mutex);
        reaper_stop = true;
    }
    reaper_wake.notify_all();
    reaper.join();
}

// After the loops have ended (or never started).
void HttpFront::Impl::close_workers()
{
    for (Worker& w : workers) {
        close_deferred(w);
        if (w.daemon)
            MHD_stop_daemon(w.daemon);
        if (w.epoll_fd >= 0)
            ::close(w.epoll_fd);
        if (w.nudge_fd >= 0)
            ::close(w.nudge_fd);
    }
    workers.clear();
}

void HttpFront::Impl::close_deferred(Worker& w)
{
    while (!w.awaiting.empty())
        drop_awaiting(w, w.awaiting.size() - 1);
    for (const Worker::Deferred& x : w.deferred) {
        if (x.evicted)
            break_promise();
        ::close(x.fd);
    }
    w.deferred.clear();
}

} // namespace velmora::server
