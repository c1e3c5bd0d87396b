/*
 * Copies each HTTP request into the console's own type, runs the console synchronously and calls
 * done before handle returns. Both directions go field by field, so a field added to either side
 * arrives only once it is copied here too. Unless quiet, a log line goes to the callback, or to
 * stderr when none is set.
 */
#include "console_front.h"

#include "log_text.h"

#include <QDateTime>

#include <cstdio>

namespace velmora::server::admin {

void ConsoleHandler::handle(const HttpRequest& req, Done done)
{
    WebRequest w;
    w.method = req.method;
    w.path = req.path;
    w.query = req.query;
    w.body = req.body;
    w.peer = req.peer;
    w.cookie = req.cookie;
    w.content_type = req.content_type;
    WebReply r = m_console.handle(w);
    HttpReply out;
    out.status = r.status;
    out.content_type = r.content_type;
    out.body = std::move(r.body);
    out.headers = std::move(r.headers);
    done(std::move(out));
}

// The path and the status, never the query or the body: a search names customers, and a
// login carries the password.
void ConsoleHandler::log_request(const HttpRequest& req, const HttpReply& res) const
{
    if (m_quiet)
        return;
    // Peer, method and path come from the request, so each passes log_escape. The timestamp is
    // local time, not UTC.
    const std::string line = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() +
                             " " + log_escape(req.peer.toStdString()) + " console " +
                             log_escape(req.method) + " " + log_escape(req.path) + " " +
                             std::to_string(res.status);
    if (m_log)
        m_log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace velmora::server::admin
