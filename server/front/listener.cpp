#include "front/listener.h"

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

} // namespace velmora::server
