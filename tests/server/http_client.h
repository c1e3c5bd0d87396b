#pragma once
// HTTP/1.1 over plain sockets to 127.0.0.1, for the server's tests: a client that sends
// exactly the bytes a test writes and reads exactly what came back, with time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_http {

// A connected socket to 127.0.0.1:port, from `source` (any 127.x.y.z) when given; -1 when the
// connection failed.
inline int connect_to(int port, const char* source = nullptr, int timeout_ms = 5000)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (source) {
        // The port stays 0, so the system picks a free one and only the source address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Milliseconds are split into seconds and microseconds: 5250 gives 5 s and 250000 us. The
    // limit holds for each blocking call, so a peer that sends slowly can stretch an exchange
    // beyond it; 0 would mean no limit. It is set before connect because on Linux the send
    // time-out bounds that too.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. A send may take only part of the bytes, hence the
        // loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Everything the peer sends until it closes, or until nothing came for `quiet_ms`.
// `closed` tells which of the two ended it.
inline std::string read_until_close(int fd, int quiet_ms, bool* closed = nullptr)
{
    std::string got;
    char buf[16384];
    bool eof = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The quiet time starts again after each chunk, so it limits silence, not the total
        // duration.
        if (::poll(&p, 1, quiet_ms) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A receive error such as a reset counts as closed too, not just an orderly end.
        if (n <= 0) {
            eof = true;
            break;
        }
        got.append(buf, size_t(n));
    }
    if (closed)
        *closed = eof;
    return got;
}

// `clients` connections at once, each sending `wire` and then half-closing (shutdown of
// its sending side, as some clients do once the request is out), each read until the
// server closes or is quiet for `quiet_ms`: what each got, and whether it was closed.
inline std::vector<std::pair<std::string, bool>>
half_closed_exchanges(int port, const std::string& wire, int clients, int quiet_ms)
{
    std::vector<std::pair<std::string, bool>> got(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            const int fd = connect_to(port);
            if (fd < 0)
                return;
            send_all(fd, wire);
            ::shutdown(fd, SHUT_WR);
            got[size_t(i)].first = read_until_close(fd, quiet_ms, &got[size_t(i)].second);
            ::close(fd);
        });
    for (std::thread& t : threads)
        t.join();
    return got;
}

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string get_header_value(std::string_view name) const
    {
        // Names compare without regard to case, and the first of several equal headers wins; an
        // absent one gives an empty text.
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
                return v;
        return {};
    }
};
using Result = std::optional<Reply>;

// Reads one reply framed by its Content-Length.
inline Result read_reply(int fd, std::string& buffer)
{
    char buf[16384];
    auto fill = [&] {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer.append(buf, size_t(n));
        return true;
    };
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::nullopt;
    Reply r;
    const std::string head = buffer.substr(0, end);
    // Whatever followed the blank line stays in the buffer as the start of the body.
    buffer.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the status starting at index 9.
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
        return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    while (line_end != std::string::npos) {
        const size_t from = line_end + 2;
        line_end = head.find("\r\n", from);
        // On the last header line_end is npos, and substr then stops at the end of head.
        const std::string line = head.substr(from, line_end - from);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ')
            ++v;
        r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // Without a Content-Length this is 0: the body is empty and any further bytes remain in the
    // buffer.
    const size_t length = size_t(std::atoll(r.get_header_value("Content-Length").c_str()));
    while (buffer.size() < length)
        if (!fill())
            return std::nullopt;
    r.body = buffer.substr(0, length);
    // Bytes past this body are kept for the next call on the same connection.
    buffer.erase(0, length);
    return r;
}

// One request per connection, the way a short-lived client talks.
class Client {
public:
    // From `source` (any 127.x.y.z) when given.
    explicit Client(int port, const char* source = nullptr) : m_port(port), m_source(source) {}
    Result Get(const std::string& path, const std::string& body = {}) const
    {
        return exchange("GET", path, body, {});
    }
    Result Post(const std::string& path, const std::string& body,
                const std::string& content_type) const
    {
        return exchange("POST", path, body, content_type);
    }

private:
    Result exchange(const char* method, const std::string& path, const std::string& body,
                    const std::string& content_type) const
    {
        const int fd = connect_to(m_port, m_source);
        if (fd < 0)
            return std::nullopt;
        std::string wire = std::string(method) + " " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!content_type.empty())
            wire += "Content-Type: " + content_type + "\r\n";
        // A POST with an empty body still states a length of 0, while a GET without a body sends
        // no length.
        if (!body.empty() || std::strcmp(method, "POST") == 0)
            wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        wire += "\r\n" + body;
        Result r;
        std::string buffer;
        if (send_all(fd, wire))
            r = read_reply(fd, buffer);
        ::close(fd);
        return r;
    }
    int m_port;
    // Only the pointer is kept, so the text must outlive the Client.
    const char* m_source;
};

} // namespace test_http
