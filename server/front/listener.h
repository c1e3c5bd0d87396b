#pragma once
// Where a front listens.
#include <QString>

#include <string>

namespace velmora::server {

// "host:port" (an IPv6 address in brackets: "[::1]:80") split in two; false when it is no
// such address or the port is outside 0-65535.
bool split_address(const QString& addr, std::string& host, int& port);

} // namespace velmora::server
