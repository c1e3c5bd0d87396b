// The front against nginx on the same bytes, over real sockets: hand-made heads and bodies,
// then mutations of them. Where nginx and the server both read on, they must cut the bytes
// into the same requests; the server may refuse (400 and close) where nginx reads on, but
// never read on where nginx refuses: that difference is how a request is smuggled past a
// proxy.
//   VELMORA_DIFF_SECONDS  run mutations for this long instead of the fixed count
//   VELMORA_DIFF_SEED     the mutations' seed (printed on failure)
#include "nginx_process.h"
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <atomic>
#include <random>
#include <thread>

using test_http::connect_to;
using test_http::read_until_close;
using test_http::send_all;

namespace {

// What one server made of the bytes: the status of each reply, and whether it closed.
struct Outcome {
    QList<int> statuses;
    bool closed = false;
    bool connected = false;
};

Outcome exchange(int port, const std::string& wire, int quiet_ms)
{
    Outcome o;
    const int fd = connect_to(port);
    if (fd < 0)
        return o;
    o.connected = true;
    send_all(fd, wire);
    const std::string got = read_until_close(fd, quiet_ms, &o.closed);
    ::close(fd);
    static const QRegularExpression status(QStringLiteral("(?:^|\n)HTTP/1\\.[01] (\\d{3}) "));
    auto it = status.globalMatch(QString::fromLatin1(got.data(), qsizetype(got.size())));
    while (it.hasNext()) {
        const int s = it.next().captured(1).toInt();
        if (s >= 200) // an interim 100 says nothing about framing
            o.statuses << s;
    }
    return o;
}

// Statuses that say the head or body was not read as a request.
bool refusal(int status)
{
    return status == 400 || status == 411 || status == 413 || status == 414 || status == 431 ||
           status == 501 || status == 505;
}

// A reply that says the request was not served: for one whose method nginx does not know
// (it takes upper-case letters only) nginx says 400, the server 405.
bool same_kind(int ours, int theirs)
{
    return refusal(ours) == refusal(theirs) || (ours == 405 && theirs == 400);
}

// Empty when the outcomes agree in the sense above; else why not.
QString disagreement(const Outcome& ours, const Outcome& theirs)
{
    // libmicrohttpd 0.9.75 sends the status line and header of its own refusals twice.
    QList<int> a = ours.statuses;
    if (a.size() >= 2 && a[a.size() - 1] == a[a.size() - 2] && refusal(a.back()) && ours.closed)
        a.removeLast();
    // The service answers a malformed payload with 400 and keeps the connection: that is an
    // answer. A refusal of the framing always ends the connection.
    for (qsizetype i = 0; i < a.size(); ++i)
        if (refusal(a[i]) && !(i + 1 == a.size() && ours.closed))
            a[i] = 200;
    const QList<int>& b = theirs.statuses;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (i >= b.size()) {
            // nginx stopped (closed or waits for more): the server may only refuse here.
            if (refusal(a[i]) && i + 1 == a.size() && ours.closed)
                return {};
            return QStringLiteral("the server answered request %1, nginx none").arg(i + 1);
        }
        // nginx refuses a request line it does not like (a method in lower case, say) where
        // the server answers that there is no such thing: neither reads on.
        if (refusal(b[i]) && (a[i] == 404 || a[i] == 405))
            return {};
        if (!same_kind(a[i], b[i])) {
            if (refusal(a[i]) && i + 1 == a.size() && ours.closed)
                return {}; // stricter, and stopped there
            return QStringLiteral("request %1: the server %2, nginx %3")
                .arg(i + 1)
                .arg(a[i])
                .arg(b[i]);
        }
        if (refusal(a[i]))
            return ours.closed ? QString() : QStringLiteral("refused but kept the connection");
        if (refusal(b[i]))
            return {}; // nginx stopped there
    }
    // The server answered fewer: it must have closed then, saying nothing about the rest, or
    // wait for a body whose declared chunk nginx found too large at once: the server counts
    // the body as it comes.
    if (a.size() < b.size() && !ours.closed && b[a.size()] != 413)
        return QStringLiteral("the server answered %1 requests, nginx %2")
            .arg(a.size())
            .arg(b.size());
    return {};
}

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kLast =
    "GET /m/gjc2/pic_show.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string kId = "id=2017-8-26%2010%3A00%3A00*12345";

std::string post(const std::string& framing, const std::string& body)
{
    return "POST /m/gjc2/ip.asp HTTP/1.1\r\n" + kHost +
           "Content-Type: application/x-www-form-urlencoded\r\n" + framing + "\r\n" + body;
}

// Hand-made requests: the client's own, the shapes that once split or merged requests, and
// the framing table's. Each is sent followed by a request that closes the connection.
std::vector<std::pair<const char*, std::string>> cases()
{
    const std::string get = "GET /m/gjc2/list.txt HTTP/1.1\r\n";
    const std::string len = "Content-Length: " + std::to_string(kId.size()) + "\r\n";
    const std::string nul(1, '\0');
    return {
        {"client GET", get + "Host: 127.0.0.1:18081\r\nContent-Length: 3\r\n\r\nid="},
        {"client POST", post(len, kId)},
        {"chunked POST", post("Transfer-Encoding: chunked\r\n", "5\r\nid=20\r\n0\r\n\r\n")},
        {"chunk extension", post("Transfer-Encoding: chunked\r\n", "3;a=b\r\nid=\r\n0\r\n\r\n")},
        {"chunk trailer", post("Transfer-Encoding: chunked\r\n", "3\r\nid=\r\n0\r\nX: y\r\n\r\n")},
        {"two lengths", post(len + "Content-Length: 3\r\n", kId)},
        {"length and chunked", post(len + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")},
        {"chunked and blank", post("Transfer-Encoding: chunked \r\n", "0\r\n\r\n")},
        {"empty name", get + kHost + ":\r\n" + len + "\r\n" + kId},
        {"empty name with value", get + kHost + ": v\r\n" + len + "\r\n" + kId},
        {"folded length", get + kHost + "Content-Length:\r\n 3\r\n\r\nid="},
        {"folded field", get + kHost + "X-A: a\r\n b\r\n\r\n"},
        {"NUL in a value", get + kHost + "X-A: a" + nul + "b\r\n\r\n"},
        {"bare CR", get + kHost + "X-A: a\rContent-Length: 3\r\n\r\nid="},
        {"blank in target", "GET /m/gjc2/list.txt?a b HTTP/1.1\r\n" + kHost + "\r\n"},
        {"escaped NUL", "GET /m/gjc2/list.txt%00.php HTTP/1.1\r\n" + kHost + "\r\n"},
        {"no Host", get + "\r\n"},
        {"two Hosts", get + kHost + kHost + "\r\n"},
        {"bad Host", get + "Host: a/b\r\n\r\n"},
        {"HTTP/1.0", "GET /m/gjc2/list.txt HTTP/1.0\r\n\r\n"},
        {"method with a percent",
         "POS%00T /m/gjc2/ip.asp HTTP/1.1\r\n" + kHost + "Content-Length: 330\r\n\r\nid="},
        {"absolute", "GET http://127.0.0.1/m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n"},
        {"expect with body", get + kHost + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nid="},
        {"expect without body", get + kHost + "Expect: 100-continue\r\n\r\n"},
        {"line feeds", "GET /m/gjc2/list.txt HTTP/1.1\nHost: 127.0.0.1\n\n"},
        {"blank before colon", get + kHost + "Content-Length : 3\r\n\r\nid="},
        {"signed length", post("Content-Length: +3\r\n", "id=")},
        {"long target",
         "GET /m/gjc2/list.txt?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n"},
        {"pipelined", get + kHost + "\r\n" + get + kHost + "Content-Length: 3\r\n\r\nid="},
    };
}

// Bytes and pieces that framing turns on.
const std::vector<std::string> kPieces = {std::string(1, '\0'),
                                          "\r",
                                          "\n",
                                          "\r\n",
                                          " ",
                                          "\t",
                                          ":",
                                          "\x01",
                                          "\x7f",
                                          "\xff",
                                          "0",
                                          "a",
                                          ",",
                                          ";",
                                          "%00",
                                          "Content-Length: 3\r\n",
                                          "Transfer-Encoding: chunked\r\n",
                                          "Host: 127.0.0.1\r\n",
                                          "Expect: 100-continue\r\n",
                                          "\r\n ",
                                          "chunked",
                                          "http://a",
                                          "0\r\n\r\n",
                                          "ffffffff\r\n"};

// libmicrohttpd 0.9.75 writes a NUL over the CR of each line end, so a NUL the client sent
// right before a line end reads as a CR: before a bare line feed as CR LF, and before CR LF
// (with a bare line feed after) as two CR LF. A line of only ":" ended by a bare line
// feed ends the head: the shapes the front cannot see. nginx, like any proxy that reads field
// names, refuses them. The front is more lenient in one more place, which HTTP allows.
bool unseen_by_the_front(const std::string& s)
{
    // Heads and bodies alike: a body shape that lands in a head after a mutation counts too.
    const std::string_view head = s;
    // MHD drops the tabs before a value, as HTTP allows; nginx keeps them in the value.
    for (size_t at = head.find(':'); at != std::string_view::npos; at = head.find(':', at + 1)) {
        const size_t value = head.find_first_not_of(" \t", at + 1);
        if (head.substr(at + 1, value - at - 1).find('\t') != std::string_view::npos)
            return true;
    }
    // A line that starts with a NUL reads as an empty line, and MHD skips empty lines
    // before a request.
    return s.starts_with('\0') || s.find(std::string_view("\n\0", 2)) != std::string::npos ||
           head.find(std::string_view("\0\n", 2)) != std::string_view::npos ||
           head.find(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
           head.find("\n:\n") != std::string_view::npos ||
           head.find("\n:\r\n") != std::string_view::npos;
}

std::string mutate(std::string s, std::mt19937& rng)
{
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        const size_t at = s.empty() ? 0 : rng() % s.size();
        const std::string& piece = kPieces[rng() % kPieces.size()];
        switch (rng() % 4) {
        case 0: s.insert(at, piece); break;
        case 1:
            if (!s.empty())
                s.replace(at, 1, piece);
            break;
        case 2:
            if (!s.empty())
                s.erase(at, 1 + rng() % 3);
            break;
        case 3: { // a line twice
            const size_t from = s.rfind('\n', at);
            const size_t to = s.find('\n', at);
            if (from != std::string::npos && to != std::string::npos)
                s.insert(to + 1, s.substr(from + 1, to - from));
            break;
        }
        }
    }
    return s;
}

int free_low_port()
{
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 200; ++i) {
        const int port = 20000 + int(rng() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return -1;
}

} // namespace

class TestNginxDiff : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<NginxProcess> nginx;

    // Both servers on `wire` and the request that ends it; empty when they agree.
    QString compare(const std::string& wire)
    {
        const std::string all = wire + kLast;
        Outcome ours, theirs;
        std::thread t([&] { theirs = exchange(nginx->port, all, 300); });
        ours = exchange(server->port, all, 300);
        t.join();
        if (!ours.connected || !theirs.connected)
            return QStringLiteral("no connection");
        const QString why = disagreement(ours, theirs);
        if (why.isEmpty())
            return {};
        auto show = [](const Outcome& o) {
            QStringList s;
            for (int x : o.statuses)
                s << QString::number(x);
            return s.join(u' ') + (o.closed ? u" closed"_qs : u" open"_qs);
        };
        return why + u" (server: "_qs + show(ours) + u"; nginx: "_qs + show(theirs) + u")"_qs;
    }

private slots:
    void initTestCase()
    {
        velmora::server::ServiceConfig cfg = TestServer::unlimited();
        server = std::make_unique<TestServer>(QString(), cfg);
        QVERIFY(server->port > 0);
        // nginx serves the very bytes the server sends.
        std::map<QString, QByteArray> files;
        for (const char* name : {"list.txt", "pic_show.html"}) {
            auto r = server->client().Get(std::string("/m/gjc2/") + name);
            QVERIFY(r && r->status == 200);
            files[QString::fromLatin1(name)] = QByteArray::fromStdString(r->body);
        }
        const int port = free_low_port();
        int inner = free_low_port();
        while (inner == port)
            inner = free_low_port();
        QVERIFY(port > 0 && inner > 0);
        nginx = std::make_unique<NginxProcess>(files, port, inner);
        if (nginx->port < 0)
            QSKIP("nginx did not start (/usr/sbin/nginx, from nginx-light)");
    }
    void cleanupTestCase()
    {
        nginx.reset();
        server.reset();
    }

    void hand_made_cases_agree()
    {
        for (const auto& [name, wire] : cases()) {
            const QString why = compare(wire);
            QVERIFY2(why.isEmpty(), qPrintable(QString::fromLatin1(name) + u": "_qs + why));
        }
    }

    void mutations_agree()
    {
        const qint64 seconds = qEnvironmentVariableIntValue("VELMORA_DIFF_SECONDS");
        const uint seed = qEnvironmentVariableIsSet("VELMORA_DIFF_SEED")
                              ? uint(qEnvironmentVariableIntValue("VELMORA_DIFF_SEED"))
                              : 20170826u;
        const auto base = cases();
        std::atomic<int> done{0};
        std::atomic<int> unseen{0};
        std::mutex m;
        QStringList failures;
        auto worker = [&](uint worker_seed, int count, qint64 until_ms) {
            std::mt19937 rng(worker_seed);
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; until_ms > 0 ? clock.elapsed() < until_ms : i < count; ++i) {
                const std::string wire = mutate(base[rng() % base.size()].second, rng);
                if (unseen_by_the_front(wire + kLast)) {
                    ++unseen;
                    continue;
                }
                const QString why = compare(wire);
                ++done;
                if (!why.isEmpty()) {
                    std::lock_guard l(m);
                    if (failures.size() < 10)
                        failures << why + u"\n    bytes: "_qs +
                                        QString::fromLatin1(
                                            QByteArray::fromStdString(wire).toPercentEncoding(
                                                " :/=;,.*-_"));
                }
            }
        };
        std::vector<std::thread> workers;
        const int threads = 6;
        for (int w = 0; w < threads; ++w)
            workers.emplace_back(worker, seed + uint(w), 1000, seconds * 1000);
        for (auto& t : workers)
            t.join();
        qInfo("%d mutations, %d of the shape the front cannot see left out, seed %u", done.load(),
              unseen.load(), seed);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u"\n"_qs)));
    }
};

QTEST_GUILESS_MAIN(TestNginxDiff)
#include "tst_nginx_diff.moc"
