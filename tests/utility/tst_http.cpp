// The HTTP exchange against real loopback servers: the exact request bytes, the answers
// that count, and every way a server can fail, each ending as "" within the time-out.
#include "platform/tunables.h"
#include "support/loopback_server.h"
#include "utility/mycode.h"

#include <QElapsedTimer>
#include <QPaintEvent>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

using namespace velmora;
using namespace velmora::test;
using mycode::XMLHttpRequest;

// Lets a Reply be stored in a QTest column and fetched again by answers().
Q_DECLARE_METATYPE(velmora::test::Reply)

namespace {
// Short enough that the whole matrix runs in seconds, long enough for a loaded machine
// to answer the cases that should succeed.
constexpr int kPhaseMs = 400;
constexpr qint64 kMiB = 1024 * 1024;
// Every failure ends by then at the latest: four phases, and slack for a busy machine.
constexpr qint64 kLatestMs = 4 * kPhaseMs + 4000;

// A marker rather than an address. answers() swaps it for a real one, since the refused port is
// known just at run time.
const QString kRefused = QStringLiteral("<refused>");

// Counts its paints, to see whether the window may repaint during an exchange.
class PaintCounter : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};
} // namespace

class TestHttp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void requestBytes_data();
    void requestBytes();
    void addressGoesOutUnchanged();
    void answers_data();
    void answers();
    void redirectsKeepOrDropTheBody_data();
    void redirectsKeepOrDropTheBody();
    void bodySizeBound_data();
    void bodySizeBound();
    void replyInTheCodePage();
    void nothingCarriedFromCallToCall();
    void windowRepaintsDuringExchange();
    void workInTheWait();

private:
    std::unique_ptr<LoopbackServer> srv;
};

void TestHttp::initTestCase()
{
    // The reset comes first so that the next check sees the default time-out; after that it is
    // shortened for the tests.
    reset_tunables();
    QCOMPARE(mycode::http_phase_timeout_ms(), kPhaseTimeoutMs);
    tunables().http_phase_timeout_ms = kPhaseMs;
    srv = std::make_unique<LoopbackServer>();
    QVERIFY2(srv->isListening(), qPrintable(srv->errorString()));
}

void TestHttp::cleanupTestCase()
{
    srv.reset();
    // The tunables are shared state, so the short time-out is taken back at the end.
    reset_tunables();
}

void TestHttp::init()
{
    srv->clearRequests();
    // A path without a route gets this answer; the row "302 to a 404" relies on it for "/nowhere".
    srv->setDefaultReply(Reply::answer(404, "not found"));
    // Targets of the redirect cases.
    srv->route("/target", Reply::ok("moved here"));
    srv->route("/loop", Reply::redirect("/loop"));
    // The two paths point at each other with different status codes, so the loop is not made of
    // one repeated answer.
    srv->route("/ping", Reply::redirect("/pong", 301));
    srv->route("/pong", Reply::redirect("/ping", 302));
}

// Just the exact word "GET" selects GET; any other mode, even in another case or with a blank,
// becomes POST. The data goes into the body after "id=" for both methods.
void TestHttp::requestBytes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("GET, empty data") << "GET"
                                     << "" << QByteArray("GET") << QByteArray("id=");
    QTest::newRow("POST, empty data") << "POST"
                                      << "" << QByteArray("POST") << QByteArray("id=");
    // Slash, blank and colon are escaped as %2F, %20 and %3A, while the asterisk and digits stay
    // as they are.
    QTest::newRow("POS, usage report") << "POS"
                                       << "2017/8/26 10:00:00*01234" << QByteArray("POST")
                                       << QByteArray("id=2017%2F8%2F26%2010%3A00%3A00*01234");
    QTest::newRow("get in lower case is a POST") << "get"
                                                 << "x" << QByteArray("POST") << QByteArray("id=x");
    QTest::newRow("Get is a POST") << "Get"
                                   << "" << QByteArray("POST") << QByteArray("id=");
    QTest::newRow("GET with a blank is a POST") << "GET "
                                                << "" << QByteArray("POST") << QByteArray("id=");
    QTest::newRow("empty mode is a POST") << ""
                                          << "" << QByteArray("POST") << QByteArray("id=");
    QTest::newRow("GET carries data too") << "GET"
                                          << "a b" << QByteArray("GET") << QByteArray("id=a%20b");
    // Characters beyond one byte go out as %u and four hex digits, such as 关 as %u5173, not as
    // escaped UTF-8 bytes. The point in "a.com" stays and "@" becomes %40.
    QTest::newRow("Chinese payload")
        << "POST" << QStringLiteral("[*]2[*]4711[*]关键词[*]a.com[*]q@qq.com[*]")
        << QByteArray("POST")
        << QByteArray("id=%5B*%5D2%5B*%5D4711%5B*%5D%u5173%u952E%u8BCD%5B*%5Da.com%5B*%5D"
                      "q%40qq.com%5B*%5D");
    // The percent sign is escaped itself, otherwise "50%" followed by other text could be read as
    // an escape.
    QTest::newRow("CR LF and percent") << "POST"
                                       << "50%\r\n"
                                       << QByteArray("POST") << QByteArray("id=50%25%0D%0A");
}

void TestHttp::requestBytes()
{
    QFETCH(QString, mode);
    QFETCH(QString, data);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);

    srv->route("/m/gjc2/tijiao.asp", Reply::ok("login_ok"));
    QCOMPARE(XMLHttpRequest(mode, srv->url("/m/gjc2/tijiao.asp"), data),
             QStringLiteral("login_ok"));
    const QList<HttpRequest> got = srv->requests();
    // More than one request would mean that the call was repeated behind the caller's back.
    QCOMPARE(got.size(), 1);
    const HttpRequest& r = got[0];
    QCOMPARE(r.method, method);
    QCOMPARE(r.target, QByteArray("/m/gjc2/tijiao.asp"));
    QCOMPARE(r.body, body);
    // The length counts the encoded body: "id=a%20b" is 8 bytes although the data has 3
    // characters.
    QCOMPARE(r.header("Content-Length"), QByteArray::number(body.size()));
    if (method == "POST") {
        QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    } else {
        // A GET carries a body here too, but without the form type. The header's value is the
        // failure message.
        QVERIFY2(!r.hasHeader("Content-Type"), r.header("Content-Type").constData());
    }
    QVERIFY(!r.hasHeader("Cookie"));
}

void TestHttp::addressGoesOutUnchanged()
{
    srv->route("/m/gjc2/list.txt", Reply::ok("[ok]"));
    QCOMPARE(XMLHttpRequest("GET", srv->url("/m/gjc2/list.txt?v=1&w=%20x"), ""),
             QStringLiteral("[ok]"));
    // The query arrives literally: "%20" is neither decoded to a blank nor escaped again to
    // "%2520". With no request recorded, value(0) gives an empty one and the comparison fails
    // cleanly.
    QCOMPARE(srv->requests().value(0).target, QByteArray("/m/gjc2/list.txt?v=1&w=%20x"));
}

void TestHttp::answers_data()
{
    QTest::addColumn<QString>("url"); // a path on the server, or a whole address
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("atLeastMs"); // a time-out case must not end before its bound

    const int T = kPhaseMs;
    // Rows without a last argument have no lower time bound, as their outcome does not depend on
    // waiting.
    auto row = [](const char* name, QString url, Reply reply, QString result, int atLeast = 0) {
        QTest::newRow(name) << url << reply << result << atLeast;
    };
    row("200 with a body", "/case", Reply::ok("hello"), "hello");
    row("200 with an empty body", "/case", Reply::ok(""), "");
    row(
        "200 chunked", "/case",
        [] {
            Reply r = Reply::ok("in chunks");
            r.chunked = true;
            return r;
        }(),
        "in chunks");
    // Success alone is not enough: of the final answers just status 200 delivers its body, the
    // others give "".
    row("201 with a body", "/case", Reply::answer(201, "created"), "");
    row("204", "/case", Reply::answer(204), "");
    row("404 with a body", "/case", Reply::answer(404, "not here"), "");
    row("500 with a body", "/case", Reply::answer(500, "broken"), "");
    row("503 with a body", "/case", Reply::answer(503, "busy"), "");
    // Redirects are followed, and the status at the end of the chain decides.
    row("302 to a 200", "/case", Reply::redirect("/target"), "moved here");
    row("301 to a 200", "/case", Reply::redirect("/target", 301), "moved here");
    row("307 to a 200", "/case", Reply::redirect("/target", 307), "moved here");
    row("302 to a 404", "/case", Reply::redirect("/nowhere"), "");
    row("302 without a place", "/case", Reply::redirect(QByteArray()), "");
    row("redirect to itself", "/loop", Reply::redirect("/loop"), "");
    row("redirect loop of two", "/ping", Reply::redirect("/pong", 301), "");
    // A redirect may not lead out of HTTP to a local file; it ends as "" like any other failure.
    row("redirect to a file", "/case", Reply::redirect("file:///etc/hostname"), "");
    row("redirect to a refused port", "/case",
        Reply::redirect("http://127.0.0.1:" + QByteArray::number(LoopbackServer::refusedPort()) +
                        "/"),
        "");
    row("refused", kRefused, Reply(), "");
    row("closed without an answer", "/case", Reply::close(), "");
    row("reset without an answer", "/case", Reply::reset(), "");
    // Silence is given up after one phase, so the call lasts at least 400 ms.
    row("never answers", "/case", Reply::hang(), "", T);
    // The answer would come after 1200 ms, long after the 400 ms phase has ended.
    row("answers after the time-out", "/case", Reply::ok("late").after(3 * T), "", T);
    row("answers within the time-out", "/case", Reply::ok("in time").after(T / 4), "in time");
    // A part of a body is not handed out: the result is "", not "half".
    row("reset in the middle of the body", "/case", Reply::resetMidBody("half", 100), "");
    row("closed in the middle of the body", "/case", Reply::closeMidBody("half", 100), "");
    // The chunk itself is complete, but the zero-length chunk that ends a chunked body is absent.
    row("chunked body cut off", "/case",
        Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n"), "");
    row("body shorter than announced, then closed", "/case",
        Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"), "");
    // Neither a length nor chunks are announced, so here closing the connection is the regular end
    // and the body counts.
    row("body without a length, ended by closing", "/case",
        Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end"), "to the end");
    // The interim answer must be skipped; the 200 behind it is the real one.
    row("interim answer, then 200", "/case",
        Reply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        "ok");
    row("two lengths that disagree", "/case",
        Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"), "");
    row("endless body", "/case", Reply::endless(), "");
    row("endless chunked body", "/case", Reply::endless(true), "");
    // Never idle for a whole phase, yet never done: the bound of all phases ends it.
    row("body that trickles for ever", "/case", Reply::trickle(T / 4), "", 4 * T);
    row("not HTTP", "/case", Reply::raw("hello\r\n\r\n"), "");
    row("status line only", "/case", Reply::raw("HTTP/1.1 200 OK\r\n"), "");
    // These addresses do not begin with a slash, so answers() passes them on as they stand and
    // sets up no route.
    row("empty address", "", Reply(), "");
    row("not an address", "not an address", Reply(), "");
    row("other scheme", "ftp://127.0.0.1/x", Reply(), "");
    row("no host", "http://", Reply(), "");
}

void TestHttp::answers()
{
    QFETCH(QString, url);
    QFETCH(Reply, reply);
    QFETCH(QString, result);
    QFETCH(int, atLeastMs);

    QString address = url;
    if (url == kRefused)
        address = QStringLiteral("http://127.0.0.1:%1/m/gjc2/list.txt")
                      .arg(LoopbackServer::refusedPort());
    else if (url.startsWith(u'/')) {
        srv->route(url.toLatin1(), reply);
        address = srv->url(url);
    }
    QElapsedTimer t;
    t.start();
    // Both methods must give the same result for every row, and each call is timed by itself.
    for (const QString& mode : {QStringLiteral("GET"), QStringLiteral("POST")}) {
        t.restart();
        QCOMPARE(XMLHttpRequest(mode, address, QStringLiteral("data")), result);
        // The lower bound is nine tenths of the expected wait: 360 ms for one phase, 1440 ms for
        // the trickling body. For rows without a wait it is 0.
        const qint64 ms = t.elapsed();
        // Qt's coarse timers may fire a little early.
        QVERIFY2(ms >= atLeastMs * 9 / 10, qPrintable(QString::number(ms)));
        // The upper bound is 4 * 400 + 4000 = 5600 ms for each call.
        QVERIFY2(ms < kLatestMs, qPrintable(QString::number(ms)));
    }
}

// 307 and 308 repeat the request as it was, body included. After 302 and 303 a POST goes on as a
// GET without a body.
void TestHttp::redirectsKeepOrDropTheBody_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method"); // of the request after the redirect
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("POST, 307") << "POST" << 307 << QByteArray("POST") << QByteArray("id=x");
    QTest::newRow("POST, 308") << "POST" << 308 << QByteArray("POST") << QByteArray("id=x");
    QTest::newRow("POST, 302") << "POST" << 302 << QByteArray("GET") << QByteArray();
    QTest::newRow("POST, 303") << "POST" << 303 << QByteArray("GET") << QByteArray();
    QTest::newRow("GET, 307") << "GET" << 307 << QByteArray("GET") << QByteArray("id=x");
}

void TestHttp::redirectsKeepOrDropTheBody()
{
    QFETCH(QString, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    srv->route("/from", Reply::redirect("/target", status));
    QCOMPARE(XMLHttpRequest(mode, srv->url("/from"), "x"), QStringLiteral("moved here"));
    const QList<HttpRequest> got = srv->requests();
    // One request to "/from" and one to "/target"; the checks below look at the second.
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[1].path, QByteArray("/target"));
    QCOMPARE(got[1].method, method);
    QCOMPARE(got[1].body, body);
    // When the POST turns into a GET, its form type has to go together with the body.
    QCOMPARE(got[1].hasHeader("Content-Type"), method == "POST");
}

void TestHttp::bodySizeBound_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("accepted");
    // The bound is inclusive: 16 * 1024 * 1024 = 16777216 bytes still pass, one more does not.
    QTest::newRow("16 MiB exactly") << 16 * kMiB << false << true;
    QTest::newRow("16 MiB and a byte") << 16 * kMiB + 1 << false << false;
    QTest::newRow("16 MiB chunked") << 16 * kMiB << true << true;
    // With no length announced the excess shows up just while the body arrives, so the bytes
    // received must be counted.
    QTest::newRow("16 MiB and a byte, chunked, no length given") << 16 * kMiB + 1 << true << false;
}

void TestHttp::bodySizeBound()
{
    QFETCH(qint64, size);
    QFETCH(bool, chunked);
    QFETCH(bool, accepted);
    // One byte per character in the code page, so the length of the text equals the number of
    // bytes.
    Reply r = Reply::ok(QByteArray(size, 'a'));
    r.chunked = chunked;
    srv->route("/big", r);
    const QString got = XMLHttpRequest("GET", srv->url("/big"), "");
    // A body over the bound gives an empty result, not its first 16 MiB.
    QCOMPARE(got.size(), accepted ? size : 0);
}

void TestHttp::replyInTheCodePage()
{
    // "登录成功[*]中文" in the code page of the service.
    srv->route("/cn",
               Reply::ok("\xB5\xC7\xC2\xBC\xB3\xC9\xB9\xA6[*]\xD6\xD0\xCE\xC4", "text/plain"));
    QCOMPARE(XMLHttpRequest("POST", srv->url("/cn"), ""), QStringLiteral("登录成功[*]中文"));
    // The code page wins over a charset the server names.
    srv->route("/cn2", Reply::ok("\xD6\xD0\xCE\xC4", "text/plain; charset=utf-8"));
    // These bytes are not valid UTF-8, so following the server's charset could not produce this
    // text.
    QCOMPARE(XMLHttpRequest("GET", srv->url("/cn2"), ""), QStringLiteral("中文"));
}

void TestHttp::nothingCarriedFromCallToCall()
{
    // The server offers a cookie and a connection that stays open.
    srv->route("/c", Reply::ok("one").withHeader("Set-Cookie", "session=42; Path=/"));
    // The cookie's path "/" covers this address, so a kept cookie would come back with the second
    // call.
    QCOMPARE(XMLHttpRequest("POST", srv->url("/c"), "a"), QStringLiteral("one"));
    QCOMPARE(XMLHttpRequest("POST", srv->url("/c"), "b"), QStringLiteral("one"));
    QCOMPARE(XMLHttpRequest("GET", srv->url("/c"), ""), QStringLiteral("one"));
    const QList<HttpRequest> got = srv->requests();
    QCOMPARE(got.size(), 3);
    // Holds the connection number of each request. Three different ones mean that no call reused
    // the open connection of an earlier one.
    QSet<int> connections;
    for (const HttpRequest& r : got) {
        QVERIFY2(!r.hasHeader("Cookie"), r.header("Cookie").constData());
        connections.insert(r.connection);
    }
    QCOMPARE(connections.size(), 3);
    // A header of one call is not in the next: the GET has no form type.
    QVERIFY(!got[2].hasHeader("Content-Type"));
}

void TestHttp::windowRepaintsDuringExchange()
{
    PaintCounter w;
    w.resize(100, 50);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Handles what is still pending from showing the window, so that first paints fall into
    // `before` and not into the exchange.
    QCoreApplication::processEvents();
    const int before = w.paints;
    bool timerRan = false;
    int paintsSeenDuring = 0;
    // After 50 ms this asks for a repaint. update() merely schedules it, so the paint needs events
    // to be processed while the call waits.
    QTimer::singleShot(kPhaseMs / 8, [&] {
        timerRan = true;
        w.update();
    });
    // The count is taken at 200 ms, before the answer is due at 300 ms. A paint that happened just
    // after the call returned would therefore not count.
    QTimer::singleShot(kPhaseMs / 2, [&] { paintsSeenDuring = w.paints; });
    // 300 ms is long enough for both timers to fire and still within the 400 ms phase, so the
    // exchange succeeds.
    srv->route("/slow", Reply::ok("done").after(kPhaseMs * 3 / 4));
    QCOMPARE(XMLHttpRequest("GET", srv->url("/slow"), ""), QStringLiteral("done"));
    QVERIFY(timerRan);
    QVERIFY(paintsSeenDuring > before);
}

// Work for the thread in the wait: it begins only once the request is out, goes on step by
// step while the answer is awaited, is told how long the last exchange waited, begins anew
// in the next wait and never runs once the answer is in.
void TestHttp::workInTheWait()
{
    srv->route("/slow", Reply::ok("done").after(kPhaseMs / 2));
    struct Step {
        int exchange;
        bool requestOut; // the server had the whole request when the step began
        qint64 expectedMs;
    };
    QList<Step> steps;
    int exchange = 0;
    int inThisWait = 0;
    bool endless = false;
    mycode::set_wait_work([&](qint64 expectedMs) {
        // The request is written by this thread: no events are handled while it looks.
        QElapsedTimer t;
        t.start();
        while (srv->requestCount() < exchange && t.elapsed() < 1000)
            QThread::msleep(1);
        steps.append({exchange, srv->requestCount() >= exchange, expectedMs});
        return endless || ++inThisWait < 3;
    });
    for (exchange = 1; exchange <= 2; ++exchange) {
        inThisWait = 0;
        QCOMPARE(XMLHttpRequest(exchange == 1 ? "GET" : "POST", srv->url("/slow"), "x"),
                 QStringLiteral("done"));
    }
    // One that never says it is done: it stops with the answer all the same.
    exchange = 3;
    endless = true;
    QCOMPARE(XMLHttpRequest("GET", srv->url("/slow"), ""), QStringLiteral("done"));
    const qsizetype afterAnswer = steps.size();
    QTest::qWait(50);
    mycode::set_wait_work({});
    QCOMPARE(steps.size(), afterAnswer);

    QList<int> perExchange(4, 0);
    for (const Step& step : steps) {
        ++perExchange[step.exchange];
        QVERIFY2(step.requestOut, qPrintable(QString::number(step.exchange)));
    }
    QCOMPARE(perExchange[1], 3);
    QCOMPARE(perExchange[2], 3);
    QVERIFY(perExchange[3] > 3);
    // The second wait is told to expect about what the first took, less what has passed.
    const Step& second = steps[3];
    QCOMPARE(second.exchange, 2);
    QVERIFY2(second.expectedMs >= kPhaseMs / 4 && second.expectedMs <= kPhaseMs,
             qPrintable(QString::number(second.expectedMs)));
    QVERIFY(steps[4].expectedMs <= second.expectedMs);
}

// The window test needs an application object, which this macro creates before it runs the slots.
QTEST_MAIN(TestHttp)
#include "tst_http.moc"
