#include "front/mhd_log.h"

#include "log/journal.h"
#include "log/line_writer.h"
#include "log/operator_text.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::server {

namespace {

// libmicrohttpd says so only in its own message, on the connection's thread, just before
// it ends the request.
thread_local int mhd_refusal = 0;

void note_mhd_refusal(std::string_view message)
{
    constexpr std::string_view mark = "HTTP response code is ";
    const size_t at = message.find(mark);
    if (at == std::string_view::npos)
        return;
    int status = 0;
    const char* from = message.data() + at + mark.size();
    const auto [end, ec] = std::from_chars(from, message.data() + message.size(), status);
    if (ec == std::errc() && status >= 400 && status < 600)
        mhd_refusal = status;
}

// A flood (a refused connection is one message each) is cut to a few lines a second, so
// that an attack does not also fill the journal.
log::LineWriter& mhd_lines()
{
    static log::LineWriter lines(20, [](int n) {
        return "velmora_server: http: " + std::to_string(n) + " more messages left out";
    });
    return lines;
}

} // namespace

void log_mhd(void*, const char* fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string_view s(buf);
    note_mhd_refusal(s);
    if (!mhd_lines().admit())
        return;
    while (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    std::fprintf(stderr, "%svelmora_server: http: %s\n",
                 journal::priority_prefix(journal::Priority::Warning).toStdString().c_str(),
                 log_escape(s).c_str());
}

void log_front(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_mhd(nullptr, fmt, ap);
    va_end(ap);
}

int take_mhd_refusal()
{
    return std::exchange(mhd_refusal, 0);
}

} // namespace velmora::server
