// Hostile traffic against the real executable: held connections that never finish, and
// endless uploads; the server keeps answering and keeps its memory.
#include "http_client.h"
#include "server_process.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <atomic>
#include <thread>

using test_http::connect_to;
using test_http::send_all;

namespace {

const std::string kHost = "Host: 127.0.0.1\r\n";

// Room for thousands of sockets on this side, and in the child that inherits it.
void raise_file_limit()
{
    // A process may raise its soft limit up to the hard one without privileges. The tests hold
    // 2500 sockets, more than the common soft limit of 1024.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Many clients, as from many machines: every address of 127.0.0.0/8 is this host.
std::string source_address(int block, int i)
{
    return "127.0." + std::to_string(block) + "." + std::to_string(1 + i / 25);
}

// A status of 0 means that no reply was read. The sent count covers body bytes in whole pieces,
// without chunk framing.
struct Upload {
    int status = 0;
    qint64 sent = 0;
};

// Streams `total` bytes of body (in chunks, or under one Content-Length) while watching for
// the reply; stops sending as soon as the server answers.
Upload stream_upload(int port, bool chunks, qint64 total)
{
    Upload u;
    const int fd = connect_to(port);
    if (fd < 0)
        return u;
    std::string head = "POST /m/gjc2/tijiao.asp HTTP/1.1\r\n" + kHost +
                       "Content-Type: application/x-www-form-urlencoded\r\n";
    head += chunks ? "Transfer-Encoding: chunked\r\n\r\n"
                   : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    send_all(fd, head);
    const std::string piece(64 * 1024, 'a');
    char size[16];
    // 64 * 1024 is 10000 in hex, so each chunk starts with "10000" and a line break. The closing
    // chunk of size zero is never sent, so a chunked body has no end.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = chunks ? size + piece + "\r\n" : piece;
    std::string reply;
    size_t offset = 0;
    for (;;) {
        // Once the total is sent, only the reply is waited for; asking for POLLOUT still would
        // make poll return at once, again and again.
        pollfd p{fd, short(POLLIN | (u.sent < total ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        // Reading comes before writing, so a reply stops the upload before another piece goes out.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            reply.append(buf, size_t(n));
            if (reply.find("\r\n\r\n") != std::string::npos)
                break;
            continue;
        }
        // MSG_DONTWAIT returns when the socket buffer is full, so the loop gets back to poll and
        // can notice a reply. MSG_NOSIGNAL turns a closed connection into an error instead of a
        // SIGPIPE that would end the test program.
        const ssize_t n =
            ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            break;
        if (n > 0) {
            // A send may take only part of the chunk; the next one resumes at offset, and the
            // piece is counted when its last byte is accepted.
            offset += size_t(n);
            if (offset == chunk.size()) {
                offset = 0;
                u.sent += qint64(piece.size());
            }
        }
    }
    ::close(fd);
    // In "HTTP/1.1 413" the code starts at index 9, and atoi stops after its digits.
    if (reply.size() > 12 && reply.compare(0, 5, "HTTP/") == 0)
        u.status = std::atoi(reply.c_str() + 9);
    return u;
}

} // namespace

// Starts a separate server process for each run and loads it over raw sockets, which can stop
// halfway through a request as an ordinary client would not. One test holds connections open and
// times a normal request beside them; the other streams bodies from four threads while the main
// thread samples the server's memory.
class TestFaults : public QObject {
    Q_OBJECT

private slots:
    // Must run before any server is started, as a child takes over the limit in force at its
    // start.
    void initTestCase() { raise_file_limit(); }

    void held_connections_leave_the_server_responsive()
    {
        ServerProcess server({u"--quiet"_qs});
        QVERIFY(server.port > 0);
        std::vector<int> slow, idle;
        // 500 that send a header one byte at a time, 2000 that send nothing.
        const std::string head = "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "X-Slow: ";
        for (int i = 0; i < 500; ++i) {
            const int fd = connect_to(server.port, source_address(1, i).c_str());
            QVERIFY2(fd >= 0, std::strerror(errno));
            slow.push_back(fd);
            QVERIFY(send_all(fd, head));
        }
        for (int i = 0; i < 2000; ++i) {
            const int fd = connect_to(server.port, source_address(2, i).c_str());
            QVERIFY2(fd >= 0, std::strerror(errno));
            idle.push_back(fd);
        }
        for (int round = 0; round < 2; ++round) {
            QTest::qWait(1500);
            for (int fd : slow)
                send_all(fd, "x");
            QElapsedTimer t;
            t.start();
            // A new client each round, so the server has to accept a connection as well as answer.
            auto r = test_http::Client(server.port).Get("/m/gjc2/list.txt", "id=");
            const qint64 ms = t.elapsed();
            QVERIFY(r);
            QCOMPARE(r->status, 200);
            qInfo("answered in %lld ms with 2500 connections held", ms);
            QVERIFY2(ms < 1000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
        }
        qInfo("resident memory with them held: %lld kB", server.status_kb("VmRSS"));
        // They are held, not dropped to make room: a slow one can still finish.
        QVERIFY(send_all(slow.front(), "\r\n\r\n"));
        std::string buffer;
        auto r = test_http::read_reply(slow.front(), buffer);
        QVERIFY(r && r->status == 200);
        for (int fd : slow)
            ::close(fd);
        for (int fd : idle)
            ::close(fd);
    }

    void endless_uploads_are_refused_in_bounded_memory_data()
    {
        QTest::addColumn<bool>("chunks");
        QTest::newRow("chunked") << true;
        QTest::newRow("declared length") << false;
    }
    void endless_uploads_are_refused_in_bounded_memory()
    {
        QFETCH(bool, chunks);
        ServerProcess server({u"--quiet"_qs});
        QVERIFY(server.port > 0);
        constexpr qint64 kUpload = 256LL << 20;
        std::vector<Upload> results(4);
        std::vector<std::thread> threads;
        std::atomic<int> done{0};
        // Capturing u by reference refers to the element in results, not to the loop variable. The
        // vector is never resized, so the reference stays valid.
        for (Upload& u : results)
            threads.emplace_back([&, port = server.port] {
                u = stream_upload(port, chunks, kUpload);
                ++done;
            });
        qint64 peak = 0;
        while (done.load() < 4) {
            peak = std::max(peak, server.status_kb("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& t : threads)
            t.join();
        // VmHWM is the kernel's own high-water mark and covers peaks that fell between two
        // samples.
        peak = std::max(peak, server.status_kb("VmHWM"));
        for (const Upload& u : results) {
            QCOMPARE(u.status, 413);
            // Refused early, not after reading it all.
            QVERIFY2(u.sent < 64LL << 20, qPrintable(QString::number(u.sent)));
        }
        qInfo("peak resident memory %lld kB; bytes sent before the 413: %lld", peak,
              results.front().sent);
        // The limit is 100 MiB against 1 GiB offered by the four clients. A peak of 0 fails, so
        // missing readings cannot pass as low memory.
        QVERIFY2(peak > 0 && peak < 100 * 1024, qPrintable(QStringLiteral("%1 kB").arg(peak)));
        auto r = test_http::Client(server.port).Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
