/*
 * Connects cpp-httplib's server to the service and drives each connection with a loop of its own.
 * install() sets the body limit and the handlers, bind() or bind_any() opens the port, and the
 * library then hands each accepted socket to process_and_close_socket() on a pool thread. That
 * loop reads through one buffered stream per connection, and a marker header carries the failure
 * of a GET body from there to the handler. The service has to outlive the server.
 */
#include "http_server.h"

#include "service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace velmora::server {

namespace {

// True for whatever poll() reports, a hang-up or socket error included; the recv or send that
// follows brings that to light. A time-out and a failed poll both give false. After a signal the
// wait starts again with the full timeout_ms.
bool wait_for(socket_t sock, short events, int timeout_ms)
{
    pollfd p{sock, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// For a family other than IPv4 and IPv6, `ip` becomes empty and `port` keeps the caller's value.
// Ports arrive in network byte order: the bytes 1F 90 become 8080.
void address_of(const sockaddr_storage& addr, std::string& ip, int& port)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
    }
    ip = buf;
}

// A buffered socket stream; the buffer belongs to the connection, so bytes read ahead
// for one request are there for the next.
class SocketStream : public httplib::Stream {
public:
    SocketStream(socket_t sock, int read_ms, int write_ms)
        : m_sock(sock), m_read_ms(read_ms), m_write_ms(write_ms)
    {}
    bool is_readable() const override
    {
        // Bytes already in the buffer have left the kernel, so poll() would not report them; they
        // have to be checked first.
        return m_pos < m_len || wait_for(m_sock, POLLIN, m_read_ms);
    }
    bool is_writable() const override { return wait_for(m_sock, POLLOUT, m_write_ms); }
    // May return less than `size`, so callers loop: after a recv of 300 bytes, three reads of 100
    // are served from the buffer with a single system call. 0 means that the peer closed, -1 a
    // time-out or an error.
    ssize_t read(char* ptr, size_t size) override
    {
        if (m_pos == m_len) {
            if (!wait_for(m_sock, POLLIN, m_read_ms))
                return -1;
            ssize_t n;
            do {
                n = ::recv(m_sock, m_buf, sizeof m_buf, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            m_pos = 0;
            m_len = size_t(n);
        }
        const size_t n = std::min(size, m_len - m_pos);
        std::memcpy(ptr, m_buf + m_pos, n);
        m_pos += n;
        return ssize_t(n);
    }
    // Sends all of it or returns -1. If send() takes 6000 of 10000 bytes, `done` becomes 6000 and
    // the next pass offers the other 4000. The time-out bounds each wait, not the whole write.
    ssize_t write(const char* ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size) {
            if (!wait_for(m_sock, POLLOUT, m_write_ms))
                return -1;
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process; with it, send() just fails.
            const ssize_t n = ::send(m_sock, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            done += size_t(n);
        }
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            address_of(addr, ip, port);
    }
    socket_t socket() const override { return m_sock; }
    bool has_buffered() const { return m_pos < m_len; }

private:
    socket_t m_sock;
    int m_read_ms;
    int m_write_ms;
    char m_buf[4096];
    size_t m_pos = 0;
    size_t m_len = 0;
};

} // namespace

HttpServer::HttpServer()
{
    // Kept-alive connections hold a worker each; leave room for more clients than cores.
    new_task_queue = [] { return new httplib::ThreadPool(32); };
}

void HttpServer::install(Service& service)
{
    // Must be set before connections are served: process_and_close_socket() copies the limit once
    // per connection for its GET bodies.
    set_payload_max_length(kMaxRequestBody);
    auto to_request = [](const httplib::Request& q) {
        return HttpRequest{q.method, q.path, QByteArray::fromStdString(q.body),
                           QString::fromStdString(q.remote_addr)};
    };
    // Runs on pool threads after install() has returned, so it holds to_request by copy. A request
    // with the marker header skips service.handle() but is logged all the same.
    auto handler = [&service, to_request](const httplib::Request& q, httplib::Response& r) {
        HttpReply res = q.has_header("X-Velmora-Body-Error")
                            ? text_reply(413, QStringLiteral("request body over 64 KiB"))
                            : service.handle(to_request(q));
        r.status = res.status;
        r.set_content(res.body.toStdString(), res.content_type.toStdString());
        service.log_request(to_request(q), res);
    };
    // The library routes HEAD through the Get handlers as well; a PUT finds no handler and is
    // answered through the error handler below.
    Get(".*", handler);
    Post(".*", handler);
    // Answers that the library makes itself (not found, body too large) get a text too.
    set_error_handler(HandlerWithResponse(
        [&service, to_request](const httplib::Request& q, httplib::Response& r) {
            // The library also calls this for error statuses that the handler above has set. Those
            // replies have their text and their log entry already, so they are left alone and not
            // logged twice.
            if (!r.body.empty())
                return HandlerResponse::Unhandled;
            const HttpReply res =
                text_reply(r.status, r.status == 413   ? QStringLiteral("request body over 64 KiB")
                                     : r.status == 404 ? QStringLiteral("not found")
                                                       : QStringLiteral("request refused"));
            r.set_content(res.body.toStdString(), res.content_type.toStdString());
            service.log_request(to_request(q), res);
            return HandlerResponse::Handled;
        }));
}

bool HttpServer::bind(const std::string& host, int port)
{
    // The base class has the socket listening already; a second listen() just replaces the queue
    // length, which the kernel caps at its own maximum. Clients can queue from here on, but are
    // answered only once listen_after_bind() runs.
    if (!bind_to_port(host, port))
        return false;
    ::listen(svr_sock_, SOMAXCONN);
    return true;
}

int HttpServer::bind_any(const std::string& host)
{
    const int port = bind_to_any_port(host);
    // A negative value means that no port was bound; it goes back to the caller as it is.
    if (port >= 0)
        ::listen(svr_sock_, SOMAXCONN);
    return port;
}

// Returns the result of the last process_request(), or false when the connection ended before any
// request came.
bool HttpServer::process_and_close_socket(socket_t sock)
{
    // The stream counts in milliseconds: a time-out of 5 s and 250000 µs becomes 5250.
    SocketStream strm(sock, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                      int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    const size_t max_length = payload_max_length_;
    // Runs once the headers are read: a GET or HEAD that announces a body gets it read
    // here, within the same limit as any other body.
    auto read_get_body = [&strm, max_length](httplib::Request& req) {
        // The library reads the body of a POST itself; taking it here would leave the library
        // waiting for bytes already gone.
        if (req.method != "GET" && req.method != "HEAD")
            return;
        const std::string cl = req.get_header_value("Content-Length");
        if (cl.empty())
            return;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
        // Refuses text without digits, trailing characters as in "12abc", and numbers over the
        // limit. "-1" wraps to the largest value and an overflow is clamped to it, so both count
        // as too long. Past this test the allocation below is bounded by max_length.
        if (end == cl.c_str() || *end != '\0' || n > max_length) {
            // The callback returns nothing, so this header is how the handler in install() learns
            // of the failure and answers 413.
            req.set_header("X-Velmora-Body-Error", "1");
            return;
        }
        std::string body(size_t(n), '\0');
        size_t got = 0;
        // A read yields at most what one recv brought, so a body may take several passes. For
        // "id=" with a Content-Length of 3, already buffered behind the headers, one pass is
        // enough.
        while (got < n) {
            const ssize_t r = strm.read(body.data() + got, size_t(n) - got);
            if (r <= 0) {
                req.set_header("X-Velmora-Body-Error", "1");
                return;
            }
            got += size_t(r);
        }
        req.body = std::move(body);
    };

    bool ok = false;
    size_t count = keep_alive_max_count_;
    const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    // stop() makes svr_sock_ invalid; testing it here ends the connection between requests, never
    // in the middle of one.
    while (svr_sock_ != INVALID_SOCKET && count > 0) {
        // Wait for the next request in short steps, so that stop() is not held up.
        const auto until = std::chrono::steady_clock::now() + keep_alive;
        // A pipelined request may sit wholly in the stream's buffer, where the poll below cannot
        // see it and would wait out the keep-alive time.
        bool readable = strm.has_buffered();
        while (!readable && svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < until)
            readable = wait_for(sock, POLLIN, 100);
        if (!readable)
            break;
        bool connection_closed = false;
        // Tells the library to announce the close in the last reply. With a maximum of 5, count
        // runs 5, 4, 3, 2, 1 and the fifth request is the last.
        const bool close_connection = count == 1;
        ok = process_request(strm, close_connection, connection_closed, read_get_body);
        if (!ok || connection_closed || close_connection)
            break;
        --count;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace velmora::server
