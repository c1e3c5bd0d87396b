// The real server holding its whole connection allowance: 10 000 connections from many
// addresses until a short time-out cuts them, then every place is back (a fresh burst is
// served, each address gets its full allowance again, and so does the total), and SIGTERM
// ends a server that holds them all.
#include "http_client.h"
#include "server_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QThread>

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <vector>

using test_http::read_reply;
using test_http::read_until_close;
using test_http::send_all;

namespace {

constexpr int kTotal = 10'000;
constexpr int kPerPeer = 64; // the server's default
const std::string kGet = "GET /m/gjc2/list.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Peer n is 127.1.x.y, never 127.0.0.1.
std::string peer_address(int n)
{
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

int open_from(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until every socket of `fds` is connected; the handshake does not wait for the server
// program, so a refusal shows only later, as a close.
bool connected(const std::vector<int>& fds)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back({fd, POLLOUT, 0});
    QElapsedTimer t;
    t.start();
    size_t done = 0;
    while (done < p.size() && t.elapsed() < 20'000) {
        if (::poll(p.data(), p.size(), 1000) < 0)
            return false;
        for (pollfd& x : p) {
            if (x.fd < 0 || !x.revents)
                continue;
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(x.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                return false;
            // Blocking from here on, with a time-out, for the plain reads of http_client.h.
            ::fcntl(x.fd, F_SETFL, ::fcntl(x.fd, F_GETFL) & ~O_NONBLOCK);
            timeval tv{5, 0};
            ::setsockopt(x.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            x.fd = -1;
            ++done;
        }
    }
    return done == p.size();
}

// `count` connections, kPerPeer from each address from peer `first` on, a few hundred
// handshakes at a time.
std::vector<int> hold(int port, int count, int first)
{
    std::vector<int> all;
    std::vector<int> batch;
    for (int i = 0; i < count; ++i) {
        const int fd = open_from(peer_address(first + i / kPerPeer), port);
        if (fd < 0)
            return all;
        batch.push_back(fd);
        if (batch.size() == 500 || i == count - 1) {
            const bool ok = connected(batch);
            all.insert(all.end(), batch.begin(), batch.end());
            batch.clear();
            if (!ok)
                return all;
        }
    }
    return all;
}

// How many of `fds` the server has closed, waiting up to `wait_ms` for all of them.
int closed_of(std::vector<int>& fds, int wait_ms)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    QElapsedTimer t;
    t.start();
    int closed = 0;
    do {
        const qint64 left = std::max<qint64>(0, wait_ms - t.elapsed());
        if (::poll(p.data(), p.size(), int(std::min<qint64>(left, 500))) < 0)
            break;
        for (pollfd& x : p) {
            if (x.fd < 0 || !x.revents)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(x.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                continue; // the rest of a reply
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            x.fd = -1;
            ++closed;
        }
    } while (closed < int(p.size()) && t.elapsed() < wait_ms);
    return closed;
}

void close_all(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// Whether the kernel still holds connections to `port` that the server has not accepted: a
// listening socket's receive queue in /proc/net/tcp is its accept queue, and a handshake
// whose last step was dropped while that queue was full waits in SYN_RECV to be sent again.
// Until both are empty, "connected" on the client's side says nothing of the server.
bool accept_pending(int port)
{
    QFile f(u"/proc/net/tcp"_qs);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    f.readLine(); // the column names
    while (!f.atEnd()) {
        const QList<QByteArray> col = f.readLine().simplified().split(' ');
        if (col.size() < 5 || !col[1].endsWith(local))
            continue;
        if (col[3] == "03")
            return true; // SYN_RECV
        if (col[3] == "0A" && !col[4].endsWith(":00000000"))
            return true; // LISTEN, with connections in its queue
    }
    return false;
}

bool all_accepted(int port)
{
    QElapsedTimer t;
    t.start();
    while (accept_pending(port)) {
        if (t.elapsed() > 30'000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// A connection the server takes in and closes at once, without a word.
bool refused(const std::string& source, int port)
{
    const int fd = open_from(source, port);
    if (fd < 0 || !connected({fd}))
        return false;
    send_all(fd, kGet);
    bool closed = false;
    const std::string got = read_until_close(fd, 5000, &closed);
    ::close(fd);
    return closed && got.empty();
}

// The whole allowance is taken: each held connection is served, one more is refused.
void check_full(std::vector<int>& fds, int port)
{
    QCOMPARE(int(fds.size()), kTotal);
    // On a busy machine the kernel can hold back part of the burst; one over the limit is
    // one over what the server has taken in.
    QVERIFY(all_accepted(port));
    QVERIFY(refused(peer_address(500), port));
    QCOMPARE(closed_of(fds, 0), 0);
    for (size_t i = 0; i < fds.size(); i += 97) {
        QVERIFY(send_all(fds[i], kGet));
        std::string buffer;
        const auto r = read_reply(fds[i], buffer);
        QVERIFY2(r && r->status == 200, qPrintable(QString::number(i)));
    }
}

} // namespace

class TestFrontHold : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < rlim_t(kTotal + 500))
            QSKIP("fewer open files allowed than the test holds");
    }

    void every_place_comes_back_after_the_cut_data()
    {
        QTest::addColumn<QStringList>("timeouts");
        // MHD's own idle limit, and the front's deadline for a request that never comes;
        // long enough that no connection is cut before all are in on a busy machine.
        QTest::newRow("idle time-out")
            << QStringList{u"--idle-timeout"_qs, u"5"_qs, u"--request-timeout"_qs, u"600"_qs};
        QTest::newRow("request deadline")
            << QStringList{u"--idle-timeout"_qs, u"600"_qs, u"--request-timeout"_qs, u"5"_qs};
    }

    void every_place_comes_back_after_the_cut()
    {
        QFETCH(QStringList, timeouts);
        // Held connections that never ask would give way to newcomers after the head
        // time-out (tst_held_connections): here they keep their places.
        ServerProcess server(
            QStringList{u"--quiet"_qs, u"--threads"_qs, u"4"_qs, u"--head-timeout"_qs, u"3600"_qs} +
            timeouts);
        QVERIFY(server.port > 0);
        const int port = server.port;

        std::vector<int> fds;
        const auto closing = qScopeGuard([&fds] { close_all(fds); });
        fds = hold(port, kTotal, 0);
        check_full(fds, port);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(closed_of(fds, 30'000), kTotal);
        close_all(fds);

        // A burst from an address that held its full share: the whole share again, no more.
        const std::string first = peer_address(0);
        for (int i = 0; i < kPerPeer; ++i)
            fds.push_back(open_from(first, port));
        QVERIFY(connected(fds));
        for (int fd : fds) {
            QVERIFY(send_all(fd, kGet));
            std::string buffer;
            const auto r = read_reply(fd, buffer);
            QVERIFY(r && r->status == 200);
        }
        QVERIFY(refused(first, port));
        close_all(fds);

        // And the total: all of it again (from other addresses, which need not wait for the
        // server to see the burst's closes). SIGTERM then ends the server while it holds them.
        fds = hold(port, kTotal, 200);
        check_full(fds, port);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer t;
        t.start();
        server.process.terminate();
        QVERIFY(server.process.waitForFinished(10'000));
        QCOMPARE(server.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process.exitCode(), 0);
        qInfo("stopped in %lld ms holding %d connections", t.elapsed(), kTotal);
        QCOMPARE(closed_of(fds, 5000), kTotal);
        close_all(fds);
    }
};

QTEST_GUILESS_MAIN(TestFrontHold)
#include "tst_front_hold.moc"
