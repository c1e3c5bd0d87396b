#pragma once
// A request as the HTTP front hands it over, the reply it sends back, and the handler that
// turns one into the other: the customers' service, or the operator console. Framing,
// limits and transport are the front's; what a request means is the handler's.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace velmora::server {

struct HttpRequest {
    std::string method;
    std::string path; // decoded, without the query
    QByteArray query; // the arguments of the address, percent-encoded again, without "?"
    QByteArray body;
    QString peer;            // the client's address (the trusted proxy's word for it, behind one)
    QByteArray cookie;       // the Cookie header field
    QByteArray content_type; // of the body
    // The validators a cache holds (a picture answers 304 to its own).
    QByteArray if_none_match;
};

struct HttpReply {
    int status = 200;
    QByteArray content_type;
    QByteArray body;
    QByteArray allow; // the methods a 405 names
    // For the handler's own request-log line only (the service: the install id named).
    QString log_note;
    // Further header fields of the reply (the console's cookie and policies).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The handler knows the client (the console: a live session, a browser that logged in
    // before): from this reply on, its connection is never cut to make room for another.
    bool known_client = false;
    // Replaces a field of that name, or adds it.
    void set_header(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
};

// The front's own refusals: a short ASCII text, labelled as every reply of this server is
// (its clients read replies in their code page).
HttpReply plain_reply(int status, const char* ascii);

// The largest request body a front reads unless told otherwise.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // `done` gets the reply exactly once, at once or later from another thread.
    using Done = std::function<void(HttpReply)>;
    virtual void handle(const HttpRequest& req, Done done) = 0;
    // One line in the request log.
    virtual void log_request(const HttpRequest& req, const HttpReply& res) const = 0;
};

} // namespace velmora::server
