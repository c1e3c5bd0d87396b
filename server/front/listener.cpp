#include "front/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::server {

bool split_address(const QString& addr, std::string& host, int& port)
{
    const qsizetype colon = addr.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    bool ok = false;
    port = addr.mid(colon + 1).toInt(&ok);
    host = addr.left(colon).toStdString();
    // "[::1]:80" names an IPv6 address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return ok && port >= 0 && port <= 65535;
}

// The listening socket is made here rather than by MHD so that a failure names its cause.
// It has SO_REUSEADDR, so that a restart is not held up by old connections, and never
// SO_REUSEPORT: a second server on the same port must fail, not share the traffic.
int open_listener(const std::string& host, int port, int& bound, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        *error = QStringLiteral("bad address %1: %2")
                     .arg(QString::fromStdString(host), QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int e = errno;
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            e = errno;
            ::close(fd);
            ::freeaddrinfo(res);
            *error = QString::fromLocal8Bit(std::strerror(e));
            return -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(e));
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return fd;
}

} // namespace velmora::server
