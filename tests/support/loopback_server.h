#pragma once
// HTTP test servers on 127.0.0.1. Each server runs on threads of its own, so a client
// that blocks the test's thread (the program's exchanges are synchronous) is still
// served. Every request is recorded byte for byte; what the server does is chosen per
// path, and it can misbehave in the ways a real network does: refuse, close, reset,
// never answer, answer late, stop in the middle of a body, or never end a body.
//
//     LoopbackServer srv;                                  // 127.0.0.1, a free port
//     srv.route("/m/gjc2/list.txt", Reply::ok("[ok]..."));
//     srv.route("/slow", Reply::ok("late").after(2000));
//     QString base = srv.url("/m/gjc2/");                  // "http://127.0.0.1:<port>/m/gjc2/"
//     ... exchange ...
//     srv.waitForRequests(1);
//     srv.requests()[0].body == "id=";
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace velmora::test {

// One request as it arrived.
struct HttpRequest {
    QByteArray method;
    QByteArray target;                            // as sent: path and query
    QByteArray path;                              // the target without its query
    QByteArray version;                           // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in order, names as sent
    QByteArray body;    // the exact bytes (Content-Length or chunked, decoded)
    int connection = 0; // the connection that carried it, counted from 1 per server

    // First header of that name, compared without letter case; "" when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// What the server does with a request.
struct Reply {
    enum class Kind {
        Answer,       // status line, headers, body
        Close,        // close the connection without sending a byte
        Reset,        // reset the connection without sending a byte
        Hang,         // keep the connection open and never answer
        ResetMidBody, // announce a length, send part of the body, then reset
        CloseMidBody, // announce a length, send part of the body, then close normally
        Endless,      // status 200 and a body that never ends (until the peer goes away)
        Trickle,      // status 200 and an endless body, one byte every trickleGapMs
        Raw,          // send `body` as it stands (not HTTP, or hand-made), then close
    };
    Kind kind = Kind::Answer;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers of the answer
    QByteArray body;
    qint64 announcedLength = -1; // *MidBody: the Content-Length sent
    int delayMs = 0;             // wait this long before doing anything
    int trickleGapMs = 100;
    bool chunked = false; // Answer, Endless: chunked transfer encoding instead of a length

    static Reply ok(const QByteArray& body, const QByteArray& contentType = {});
    static Reply answer(int status, const QByteArray& body = {},
                        const QByteArray& contentType = {});
    static Reply redirect(const QByteArray& location, int status = 302);
    static Reply close();
    static Reply reset();
    static Reply hang();
    static Reply resetMidBody(const QByteArray& sent, qint64 announcedLength);
    static Reply closeMidBody(const QByteArray& sent, qint64 announcedLength);
    static Reply endless(bool chunked = false);
    static Reply trickle(int gapMs);
    static Reply raw(const QByteArray& bytes);

    // Chainable adjustments.
    Reply& after(int ms)
    {
        delayMs = ms;
        return *this;
    }
    Reply& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }
};

class LoopbackServer {
public:
    // Listens on 127.0.0.1 at `port` (0: a free one). Check isListening() when a fixed
    // port was asked for: it may be taken.
    explicit LoopbackServer(quint16 port = 0);
    ~LoopbackServer(); // stops
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool isListening() const;
    QString errorString() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path.
    QString url(const QString& path = QStringLiteral("/")) const;

    // The reply for an exact path (query ignored). Unrouted paths get the default reply,
    // 404 with the body "not found" unless set otherwise.
    void route(const QByteArray& path, const Reply& reply);
    void setDefaultReply(const Reply& reply);
    // Decides every reply instead of the routes. Runs on a server thread.
    void setHandler(std::function<Reply(const HttpRequest&)> handler);
    // HTTP/1.1 keep-alive is honoured unless switched off (then every answer closes).
    void setKeepAlive(bool on);

    // Requests recorded so far, in the order they were complete.
    QList<HttpRequest> requests() const;
    int requestCount() const;
    int connectionCount() const; // connections accepted
    void clearRequests();
    // Waits until at least n requests have arrived, handling the calling thread's events
    // meanwhile (a browser in the test process keeps working). False on time-out.
    bool waitForRequests(int n, int timeoutMs = 5000) const;

    // Closes the listening socket and every connection (hanging ones too), and joins
    // the threads. After it the port refuses connections.
    void stop();

    // A port on 127.0.0.1 where nothing listens: connecting to it is refused.
    static quint16 refusedPort();

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace velmora::test
