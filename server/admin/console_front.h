#pragma once
// The console behind an HTTP front of its own: requests and replies handed across, and
// the console's lines in the request log.
#include "console.h"
#include "service.h"

#include <functional>
#include <string>

namespace velmora::server::admin {

class ConsoleHandler : public RequestHandler {
public:
    // `log` gets one line per request; none at all when `quiet`.
    ConsoleHandler(Console& console, bool quiet, std::function<void(const std::string&)> log = {})
        : m_console(console), m_quiet(quiet), m_log(std::move(log))
    {}
    void handle(const HttpRequest& req, Done done) override;
    void log_request(const HttpRequest& req, const HttpReply& res) const override;

private:
    Console& m_console;
    bool m_quiet;
    std::function<void(const std::string&)> m_log;
};

} // namespace velmora::server::admin
