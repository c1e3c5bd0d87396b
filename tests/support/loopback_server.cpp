/*
 * Speaks HTTP/1.1 over plain POSIX sockets on 127.0.0.1. An accepting thread starts one worker
 * thread per connection; the worker reads a request, records it, picks a reply from the handler or
 * the routes, and carries that reply out until the connection ends. The public object and its
 * threads share one State, whose mutex guards the recorded requests, the routes and the set of
 * open connections. A condition variable on that mutex announces new requests and the stop.
 * Stopping sets a flag, shuts the sockets down to wake blocked threads, then joins the accepting
 * thread before the workers.
 */
#include "support/loopback_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// An absent header and one sent with an empty value both compare equal to ""; hasHeader() tells
// them apart.
QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Reply Reply::ok(const QByteArray& body, const QByteArray& contentType)
{
    return answer(200, body, contentType);
}

Reply Reply::answer(int status, const QByteArray& body, const QByteArray& contentType)
{
    Reply r;
    r.status = status;
    r.body = body;
    if (!contentType.isEmpty())
        r.headers.append({"Content-Type", contentType});
    return r;
}

Reply Reply::redirect(const QByteArray& location, int status)
{
    Reply r = answer(status, "moved");
    // A null location leaves the header out altogether; an empty but non-null one is sent as a
    // Location without a value.
    if (!location.isNull())
        r.headers.append({"Location", location});
    return r;
}

Reply Reply::close()
{
    Reply r;
    r.kind = Kind::Close;
    return r;
}

Reply Reply::reset()
{
    Reply r;
    r.kind = Kind::Reset;
    return r;
}

Reply Reply::hang()
{
    Reply r;
    r.kind = Kind::Hang;
    return r;
}

// The announced length is sent unchecked, so the body is cut short only if it exceeds what is
// sent: 10 bytes sent with 100 announced leaves the client waiting for 90.
Reply Reply::resetMidBody(const QByteArray& sent, qint64 announced)
{
    Reply r;
    r.kind = Kind::ResetMidBody;
    r.body = sent;
    r.announcedLength = announced;
    return r;
}

Reply Reply::closeMidBody(const QByteArray& sent, qint64 announced)
{
    Reply r = resetMidBody(sent, announced);
    r.kind = Kind::CloseMidBody;
    return r;
}

Reply Reply::endless(bool chunked)
{
    Reply r;
    r.kind = Kind::Endless;
    r.chunked = chunked;
    return r;
}

Reply Reply::trickle(int gapMs)
{
    Reply r;
    r.kind = Kind::Trickle;
    r.trickleGapMs = gapMs;
    return r;
}

Reply Reply::raw(const QByteArray& bytes)
{
    Reply r;
    r.kind = Kind::Raw;
    r.body = bytes;
    return r;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other code still gets a phrase, so 418 is sent as "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

} // namespace

// Held through shared pointers by the server object and by each thread. port and error are set
// before the accepting thread starts and only read afterwards.
struct LoopbackServer::State {
    int listenFd = -1;
    quint16 port = 0;
    QString error;

    mutable std::mutex mutex;
    // Signalled when a request is recorded and when the server stops. Both kinds of waiter share
    // it, so each wait must recheck its own condition.
    mutable std::condition_variable changed;
    bool stopping = false;
    QList<HttpRequest> requests;
    QMap<QByteArray, Reply> routes;
    Reply fallback = Reply::answer(404, "not found");
    std::function<Reply(const HttpRequest&)> handler;
    bool keepAlive = true;
    int connections = 0;
    // Connections not closed yet. A descriptor leaves the set under the same lock that covers its
    // close, so stop() can't shut down a number the system has already given to something else.
    std::set<int> openFds;

    std::thread acceptor;
    std::vector<std::thread> workers;

    // Sleeps unless the server stops first; false when it stops.
    bool pause(int ms)
    {
        // wait_for returns the value of the predicate, hence the negation. A newly recorded
        // request also wakes this wait, but does not cut the pause short.
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
    bool isStopping()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void acceptLoop(const std::shared_ptr<State>& self)
    {
        for (;;) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                // This is also the normal way out: when stop() shuts the listening socket down,
                // the blocked accept() fails.
                return;
            }
            std::lock_guard lock(mutex);
            // A connection can be accepted just as stop() runs. Checked under the lock, it is
            // either in openFds before stop() walks the set, or closed here; otherwise its worker
            // would never be woken.
            if (stopping) {
                ::close(fd);
                return;
            }
            const int id = ++connections;
            openFds.insert(fd);
            // The worker's own copy of the pointer keeps State alive for as long as the worker
            // runs.
            workers.emplace_back([self, fd, id] { self->serve(fd, id); });
        }
    }

    void serve(int fd, int id)
    {
        // Outlives the single request: bytes read past the end of one request are the start of the
        // next on the same connection.
        QByteArray buffer;
        for (;;) {
            HttpRequest req;
            if (!readRequest(fd, buffer, req))
                break;
            req.connection = id;
            Reply reply;
            std::function<Reply(const HttpRequest&)> decide;
            {
                // Recording comes before the reply, so waitForRequests() can return while the
                // client still waits for its answer, and a handler finds its own request in
                // requests(). The handler is copied so that it can be replaced while this one
                // runs.
                std::lock_guard lock(mutex);
                requests.append(req);
                changed.notify_all();
                decide = handler;
                if (!decide)
                    reply = routes.value(req.path, fallback);
            }
            // The handler runs outside the lock: it may look at the server itself.
            if (decide)
                reply = decide(req);
            const bool clientCloses = req.header("Connection").toLower().contains("close");
            bool keep = false;
            {
                // Read after the handler has run, so a handler that switches keep-alive off
                // already affects its own answer.
                std::lock_guard lock(mutex);
                keep = keepAlive && !clientCloses && req.version == "HTTP/1.1";
            }
            if (!act(fd, reply, keep))
                break;
        }
        finish(fd, false);
    }

    // Closes the connection, with a reset when asked.
    void finish(int fd, bool reset)
    {
        std::lock_guard lock(mutex);
        // A reset reply has already closed the connection when serve() calls this again; the
        // missing entry prevents a second close.
        if (!openFds.erase(fd))
            return;
        if (reset) {
            // Lingering switched on with zero seconds makes close() drop unsent data and send a
            // reset instead of the normal end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    }

    // Blocks until at least one byte has been added. False means that the peer has finished
    // sending or the connection failed, which includes a shutdown by stop().
    bool readMore(int fd, QByteArray& buffer)
    {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, qsizetype(n));
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    // Takes exactly one request off the front of the buffer. False when the connection ends early
    // or the request can't be parsed; the caller then closes without recording or answering it.
    bool readRequest(int fd, QByteArray& buffer, HttpRequest& req)
    {
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) < 0)
            if (!readMore(fd, buffer))
                return false;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        // Splitting at the line feed leaves a carriage return at the end of each line, which is
        // removed where the line is used.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        if (start.size() < 3)
            return false;
        req.method = start[0];
        req.target = start[1];
        req.version = start[2];
        const qsizetype q = req.target.indexOf('?');
        // The key for the routes: "/list.txt?id=3" gives "/list.txt".
        req.path = q < 0 ? req.target : req.target.left(q);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                req.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // Decodes in place. For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, the loop waits
        // for 7 bytes (data and line end), keeps "hello", and the size 0 then ends the body.
        if (req.header("Transfer-Encoding").toLower().contains("chunked")) {
            for (;;) {
                qsizetype eol;
                while ((eol = buffer.indexOf("\r\n")) < 0)
                    if (!readMore(fd, buffer))
                        return false;
                bool okSize = false;
                // The size is hexadecimal and anything after a semicolon is ignored: "1a;x=1"
                // means 26 bytes.
                const qint64 size =
                    buffer.left(eol).split(';').value(0).trimmed().toLongLong(&okSize, 16);
                if (!okSize || size < 0)
                    return false;
                buffer.remove(0, eol + 2);
                while (buffer.size() < size + 2)
                    if (!readMore(fd, buffer))
                        return false;
                if (size == 0) {
                    // No trailers from the clients under test.
                    buffer.remove(0, 2);
                    return true;
                }
                req.body.append(buffer.left(size));
                buffer.remove(0, size + 2);
            }
        }
        // Without a Content-Length the conversion gives 0, so the request ends with its headers.
        const qint64 length = req.header("Content-Length").toLongLong();
        while (buffer.size() < length)
            if (!readMore(fd, buffer))
                return false;
        req.body = buffer.left(length);
        buffer.remove(0, length);
        return true;
    }

    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
    // closed connection into an error; the default signal would end the whole test process.
    bool sendAll(int fd, const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += n;
        }
        return true;
    }

    static QByteArray statusLine(int status)
    {
        return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    }

    static QByteArray extraHeaders(const Reply& r)
    {
        QByteArray out;
        for (const auto& h : r.headers)
            out += h.first + ": " + h.second + "\r\n";
        return out;
    }

    // Waits until the peer closes or the server stops.
    void waitForPeer(int fd)
    {
        while (!isStopping()) {
            // The 50 ms limit lets the loop look at the stop flag again even if the peer stays
            // silent. Whatever the peer sends is read and dropped.
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 50);
            if (n > 0) {
                char c[4096];
                const ssize_t got = ::recv(fd, c, sizeof c, 0);
                if (got <= 0)
                    return;
            }
        }
    }

    // Does what the reply says; true when the connection carries on with the next request.
    bool act(int fd, const Reply& r, bool keep)
    {
        // The delay comes before every kind of reply, closing and resetting included. If the
        // server stops meanwhile, nothing is sent.
        if (r.delayMs > 0 && !pause(r.delayMs))
            return false;
        switch (r.kind) {
        case Reply::Kind::Close: return false;
        case Reply::Kind::Reset: finish(fd, true); return false;
        case Reply::Kind::Hang: waitForPeer(fd); return false;
        case Reply::Kind::Raw: sendAll(fd, r.body); return false;
        case Reply::Kind::ResetMidBody:
        case Reply::Kind::CloseMidBody: {
            QByteArray out = statusLine(200) +
                             "Content-Length: " + QByteArray::number(r.announcedLength) + "\r\n" +
                             extraHeaders(r) + "Connection: close\r\n\r\n" + r.body;
            sendAll(fd, out);
            // Let the bytes leave before the reset throws away what is still queued.
            pause(50);
            // Closes here to choose between reset and normal end; the finish() in serve() then
            // finds nothing left to do.
            finish(fd, r.kind == Reply::Kind::ResetMidBody);
            return false;
        }
        case Reply::Kind::Endless: {
            QByteArray head = statusLine(200) + extraHeaders(r) +
                              (r.chunked ? "Transfer-Encoding: chunked\r\n" : "") +
                              "Connection: close\r\n\r\n";
            if (!sendAll(fd, head))
                return false;
            const QByteArray piece(64 * 1024, 'x');
            // 65536 bytes are 10000 in hexadecimal, which becomes the size line. The closing chunk
            // of size 0 is never sent, so the body stays unfinished.
            const QByteArray chunk =
                r.chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
            // A peer that stops reading blocks the send; its closing, or the shutdown in stop(),
            // makes the send fail and ends the loop.
            while (!isStopping() && sendAll(fd, chunk)) {
            }
            return false;
        }
        case Reply::Kind::Trickle: {
            QByteArray head = statusLine(200) + extraHeaders(r) + "Connection: close\r\n\r\n";
            if (!sendAll(fd, head))
                return false;
            // The first byte leaves at once and the gap follows each byte.
            while (sendAll(fd, "x") && pause(r.trickleGapMs)) {
            }
            return false;
        }
        case Reply::Kind::Answer: break;
        }
        QByteArray out = statusLine(r.status) + extraHeaders(r);
        if (r.chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else
            out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (r.chunked) {
            // A chunk of size 0 ends the body, so an empty body must not get a chunk of its own:
            // the client would take the second end mark for the start of the next answer.
            if (!r.body.isEmpty())
                out += QByteArray::number(r.body.size(), 16) + "\r\n" + r.body + "\r\n";
            out += "0\r\n\r\n";
        } else {
            out += r.body;
        }
        // The only path that can keep the connection; the other kinds return false.
        return sendAll(fd, out) && keep;
    }
};

// On failure the error text is kept, listenFd is -1 and no thread is started, so stop() has
// nothing to join.
LoopbackServer::LoopbackServer(quint16 port) : d(std::make_shared<State>())
{
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->listenFd < 0) {
        d->error = QString::fromLocal8Bit(strerror(errno));
        return;
    }
    // Allows a fixed port to be bound again while finished connections of an earlier server still
    // linger on it.
    const int one = 1;
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(d->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(d->listenFd, 64) < 0) {
        // Taken before close(), which may change errno.
        d->error = QString::fromLocal8Bit(strerror(errno));
        ::close(d->listenFd);
        d->listenFd = -1;
        return;
    }
    // With port 0 the kernel picks the port, so the real number has to be asked for.
    socklen_t len = sizeof a;
    ::getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    d->port = ntohs(a.sin_port);
    auto self = d;
    d->acceptor = std::thread([self] { self->acceptLoop(self); });
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

bool LoopbackServer::isListening() const
{
    std::lock_guard lock(d->mutex);
    return d->listenFd >= 0 && !d->stopping;
}

QString LoopbackServer::errorString() const
{
    return d->error;
}

quint16 LoopbackServer::port() const
{
    return d->port;
}

QString LoopbackServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port) + path;
}

// A second reply for the same path replaces the first and applies to requests recorded from then
// on.
void LoopbackServer::route(const QByteArray& path, const Reply& reply)
{
    std::lock_guard lock(d->mutex);
    d->routes.insert(path, reply);
}

void LoopbackServer::setDefaultReply(const Reply& reply)
{
    std::lock_guard lock(d->mutex);
    d->fallback = reply;
}

// An empty function brings the routes back. Connections are served in parallel, so the handler may
// run on several threads at once and must guard its own data.
void LoopbackServer::setHandler(std::function<Reply(const HttpRequest&)> handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

void LoopbackServer::setKeepAlive(bool on)
{
    std::lock_guard lock(d->mutex);
    d->keepAlive = on;
}

QList<HttpRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

int LoopbackServer::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->requests.size());
}

int LoopbackServer::connectionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->connections;
}

// The connection count goes on; waitForRequests() counts only what has arrived since.
void LoopbackServer::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->requests.clear();
}

bool LoopbackServer::waitForRequests(int n, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        {
            std::unique_lock lock(d->mutex);
            // Tested before the time limit, so requests already recorded count even with a limit
            // of 0.
            if (d->requests.size() >= n)
                return true;
            if (t.elapsed() >= timeoutMs)
                return false;
            // Without an application there are no events to handle, so the wait can take all the
            // remaining time at once.
            if (!QCoreApplication::instance()) {
                d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs - t.elapsed()),
                                    [&] { return d->requests.size() >= n; });
                continue;
            }
        }
        // Events run without the lock, because their handlers may call this server and the mutex
        // can't be locked twice by one thread. Turns of about 5 ms alternate between events and
        // waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::unique_lock lock(d->mutex);
        d->changed.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return d->requests.size() >= n; });
    }
}

// Further calls return at once. Must not be called from a handler: it joins the worker threads,
// and a thread can't join itself.
void LoopbackServer::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(d->mutex);
        if (d->stopping)
            return;
        d->stopping = true;
        d->changed.notify_all();
        if (d->listenFd >= 0)
            ::shutdown(d->listenFd, SHUT_RDWR);
        // Wakes every worker blocked on its connection; each closes its own.
        for (int fd : d->openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Once this thread is gone no worker can be added, so the list taken next is complete.
    if (d->acceptor.joinable())
        d->acceptor.join();
    {
        std::lock_guard lock(d->mutex);
        // Moved out so that the joins happen without the lock, which workers need to close their
        // connections.
        workers.swap(d->workers);
    }
    for (auto& w : workers)
        w.join();
    // Closed only after the accepting thread has ended, so it can't call accept() on a reused
    // number.
    if (d->listenFd >= 0) {
        ::close(d->listenFd);
        d->listenFd = -1;
    }
}

quint16 LoopbackServer::refusedPort()
{
    // Bound but never listening: the kernel refuses connections to it while it is held,
    // and nothing else can take it before the socket goes.
    static int held = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }();
    // The socket is bound once per process with port 0, so each call reports the same port, chosen
    // by the kernel.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace velmora::test
