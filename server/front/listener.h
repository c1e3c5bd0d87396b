#pragma once
// Where a front listens: the address an operator gives, and the listening socket itself.
#include <QString>

#include <string>

namespace velmora::server {

// "host:port" (an IPv6 address in brackets: "[::1]:80") split in two; false when it is no
// such address or the port is outside 0-65535.
bool split_address(const QString& addr, std::string& host, int& port);

// A listening socket on host:port (a numeric address; port 0: a free one), non-blocking,
// with the port it is bound to in `bound`; -1 with the reason in `error` when it cannot be
// had, as when another program holds the port.
int open_listener(const std::string& host, int port, int& bound, QString* error);

} // namespace velmora::server
