// The HTTP front over raw sockets: framing that could smuggle a request, the header and
// body limits, the methods and paths answered, time limits, the request log, the port.
#include "server_fixture.h"

#include "core/codepage.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <thread>

using test_http::connect_to;
using test_http::read_until_close;
using test_http::send_all;
using velmora::server::FrontLimits;

namespace {

// One complete header line with its line end. The blank line that ends a head is not part of it,
// so each test has to add that itself.
const std::string kHost = "Host: 127.0.0.1\r\n";
// Sent behind each refused request: had the server read on, it would answer this too.
const std::string kSmuggled = "GET /m/gjc2/pic_show.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// What came back on one connection: the status codes in order, the raw bytes they were found in,
// and whether the server closed. If closed is false, the server had merely gone quiet.
struct Exchange {
    QList<int> statuses;
    std::string bytes;
    bool closed = false;
};

// Collects the code of each status line in the bytes, an interim 100 included, so two pipelined
// replies give two entries. Latin-1 turns each byte into one character, so a body in another
// encoding cannot upset the search.
QList<int> statuses_in(const std::string& bytes)
{
    QList<int> out;
    static const QRegularExpression status(QStringLiteral("HTTP/1\\.[01] (\\d{3}) "));
    auto it = status.globalMatch(QString::fromLatin1(bytes.data(), qsizetype(bytes.size())));
    while (it.hasNext())
        out << it.next().captured(1).toInt();
    return out;
}

// Sends `wire` on a fresh connection and reads until the server closes or is quiet.
Exchange converse(int port, const std::string& wire, int quiet_ms = 1000)
{
    Exchange e;
    const int fd = connect_to(port);
    // Without a connection the result has no statuses and closed is false. Tests check for an
    // empty list before they call front(), which needs an element.
    if (fd < 0)
        return e;
    send_all(fd, wire);
    e.bytes = read_until_close(fd, quiet_ms, &e.closed);
    ::close(fd);
    e.statuses = statuses_in(e.bytes);
    return e;
}

// `body` in chunks of `piece` bytes, and the last chunk.
std::string chunked(const std::string& body, size_t piece = 1 << 30)
{
    // Writes each piece as its size in hexadecimal, a line end, the data and a line end: "id="
    // becomes 3, id=, 0 and a blank line. The default piece is larger than any body used here and
    // gives a single chunk. An empty body leaves just the last chunk.
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The framing argument is complete header lines, each with its own line end, and the blank line
// after it ends the head. The body is not measured here, so a test can state a length that is
// wrong or leave it out.
std::string post(const std::string& file, const std::string& framing, const std::string& body)
{
    return "POST /m/gjc2/" + file + " HTTP/1.1\r\n" + kHost +
           "Content-Type: application/x-www-form-urlencoded\r\n" + framing + "\r\n" + body;
}

} // namespace

// Almost every slot starts a TestServer of its own, so limits, log and store begin fresh for each
// row. Table rows hold the bytes to send; the slot sends them with converse() and judges the
// statuses, whether the connection was closed, and often the log or the store.
class TestFront : public QObject {
    Q_OBJECT

private slots:
    // Rows pair a request with the status of its refusal. 400 is for framing that cannot be read
    // in one way, 413 for sizes that are too large, and 501 for the single case noted at its row.
    void ambiguous_framing_is_refused_and_the_connection_closed_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("status");
        auto row = [](const char* name, const std::string& wire, int status) {
            QTest::newRow(name) << QByteArray::fromStdString(wire) << status;
        };
        const std::string id = "id=2017-8-26%2010%3A00%3A00*12345";
        const std::string cl = "Content-Length: " + std::to_string(id.size()) + "\r\n";
        // The body is 33 bytes, but 44 once chunked. A reader that goes by the length stops after
        // 33 and takes the other 11 for the start of the next request, while one that goes by the
        // chunks reads to the end.
        row("length and chunked",
            post("ip.asp", cl + "Transfer-Encoding: chunked\r\n", chunked(id)), 400);
        row("chunked and length",
            post("ip.asp", "Transfer-Encoding: chunked\r\n" + cl, chunked(id)), 400);
        row("GET with length and chunked",
            "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost +
                "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("id="),
            400);
        // Two lengths are refused even when they agree, so no reader has to choose between the
        // first and the last.
        row("two equal lengths", post("ip.asp", cl + cl, id), 400);
        row("two lengths", post("ip.asp", cl + "Content-Length: 3\r\n", id), 400);
        row("length list", post("ip.asp", "Content-Length: 3, 3\r\n", "id="), 400);
        row("length with sign", post("ip.asp", "Content-Length: +3\r\n", "id="), 400);
        row("negative length", post("ip.asp", "Content-Length: -1\r\n", "id="), 400);
        row("hexadecimal length", post("ip.asp", "Content-Length: 0x3\r\n", "id="), 400);
        row("empty length", post("ip.asp", "Content-Length: \r\n", "id="), 400);
        // The digits are well formed, but the number does not fit in 64 bits. It is answered as
        // too large and not as malformed; cut to 64 bits it would become some other length.
        row("length past 64 bits",
            post("ip.asp", "Content-Length: 99999999999999999999999\r\n", "id="), 413);
        row("blank before the colon",
            post("ip.asp", "Content-Length : " + std::to_string(id.size()) + "\r\n", id), 400);
        // The request also has a length that fits its body. Were the misspelt field merely passed
        // over, it would be served by that length.
        row("blank before the colon of chunked",
            post("ip.asp", cl + "Transfer-Encoding : chunked\r\n", id), 400);
        row("coding other than chunked", post("ip.asp", "Transfer-Encoding: gzip\r\n", id), 400);
        // nginx reads no chunks after a tab (501): the pipelined request must not be served.
        row("a tab before chunked", post("ip.asp", "Transfer-Encoding:\tchunked\r\n", chunked(id)),
            501);
        row("chunked then identity",
            post("ip.asp", "Transfer-Encoding: chunked, identity\r\n", chunked(id)), 400);
        row("chunked twice",
            post("ip.asp", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                 chunked(id)),
            400);
        row("chunk size not hexadecimal",
            post("ip.asp", "Transfer-Encoding: chunked\r\n", "zz\r\n" + id + "\r\n0\r\n\r\n"), 400);
        // 16 hexadecimal digits fill 64 bits and this size has more, so it must be caught as the
        // digits are read and before it wraps round to something small.
        row("chunk size past 64 bits",
            post("ip.asp", "Transfer-Encoding: chunked\r\n",
                 "ffffffffffffffffffff\r\n" + id + "\r\n0\r\n\r\n"),
            413);
        // Chunks came with HTTP/1.1. An HTTP/1.0 hop may pass the field on without understanding
        // it, so the two are not accepted together.
        row("chunked in HTTP/1.0",
            "POST /m/gjc2/ip.asp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(id),
            400);
        row("GET body over the limit",
            "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "Content-Length: 65537\r\n\r\n" +
                std::string(65537, 'a'),
            413);
        // 65537 bytes in one chunk, size 10001 in hexadecimal, with no Content-Length to judge by.
        // The body of a GET falls under the same limit as that of a POST.
        row("chunked GET body over the limit",
            "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" +
                chunked(std::string(65537, 'a')),
            413);
    }
    void ambiguous_framing_is_refused_and_the_connection_closed()
    {
        QFETCH(QByteArray, wire);
        QFETCH(int, status);
        TestServer s;
        // The extra request follows directly. If the server lost its place in the bytes, or went
        // on after the refusal, a 200 would show up in the statuses.
        const Exchange e = converse(s.port, wire.toStdString() + kSmuggled, 3000);
        QVERIFY2(!e.statuses.isEmpty(), e.bytes.c_str());
        QCOMPARE(e.statuses.front(), status);
        QVERIFY2(!e.statuses.contains(200), e.bytes.c_str());
        QVERIFY(e.closed);
        // The POST rows carry a usage report that would be stored if it were taken. An empty table
        // shows that the refusal came before the service acted.
        QCOMPARE(s.count("installs"), 0);
    }

    // Heads that nginx refuses on the same bytes. Each is one request to a strict reader
    // and may be two, or one with another body, to a lenient one.
    void malformed_heads_are_refused_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("status");
        // 400 is the default status, so a row names one just where it differs, as the last row
        // does with 414.
        auto row = [](const char* name, const std::string& wire, int status = 400) {
            QTest::newRow(name) << QByteArray::fromStdString(wire) << status;
        };
        const std::string get = "GET /m/gjc2/list.txt HTTP/1.1\r\n";
        const std::string body = "id=2017-8-26%2010%3A00%3A00*12345";
        const std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        row("empty field name", get + kHost + ":\r\n" + len + "\r\n" + body);
        row("empty field name with a value", get + kHost + ": v\r\n" + len + "\r\n" + body);
        // A header line that starts with a blank continues the one before. A reader that joins
        // them sees a length of 33, and one that does not sees an empty length, so folding is
        // refused altogether.
        row("length folded onto the next line",
            get + kHost + "Content-Length:\r\n " + std::to_string(body.size()) + "\r\n\r\n" + body);
        row("folded field", get + kHost + "X-A: a\r\n\tb\r\n\r\n");
        row("chunked with a blank after it",
            post("ip.asp", "Transfer-Encoding: chunked \r\n", chunked(body)));
        row("chunked with a tab after it",
            post("ip.asp", "Transfer-Encoding: chunked\t\r\n", chunked(body)));
        // The NUL is added as a string of length 1. Written inside a literal, it would end the
        // text at that point when the literal is converted to std::string.
        row("NUL in a value", get + kHost + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n");
        row("NUL hiding a length",
            get + kHost + "X-A: a" + std::string(1, '\0') + "\r\nContent-Length: 3\r\n\r\nid=");
        row("NUL in a name", get + kHost + "X" + std::string(1, '\0') + "A: b\r\n\r\n");
        row("NUL in the request line",
            "GET /m/gjc2/list.txt" + std::string(1, '\0') + "x HTTP/1.1\r\n" + kHost + "\r\n");
        row("bare CR in a value", get + kHost + "X-A: a\rb\r\n\r\n");
        // The bad byte comes after the last chunk, in a trailer, when the head has long been
        // accepted. Trailers must pass the same check as header fields.
        row("bare CR in a trailer",
            post("ip.asp", "Transfer-Encoding: chunked\r\n", "3\r\nid=\r\n0\r\nX: a\rb\r\n\r\n"));
        // Whoever takes a lone CR for a line end finds a Content-Length of 33 here. To anyone else
        // the same bytes are part of the value of X-A and the request has no body.
        row("bare CR as a line end", get + kHost + "X-A: a\r" + len + "\r\n" + body);
        // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
        // follows. In one piece, the A of the field name would become part of the number.
        row("control character in a name", get + kHost +
                                               "X\x01"
                                               "A: b\r\n\r\n");
        row("two blanks after the method", "GET  /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("blank inside the target", "GET /m/gjc2/list.txt?a b HTTP/1.1\r\n" + kHost + "\r\n");
        // The NUL is escaped, so the raw bytes look harmless. Decoded, it could end the path early
        // for code that works with C strings.
        row("escaped NUL in the target",
            "GET /m/gjc2/list.txt%00.php HTTP/1.1\r\n" + kHost + "\r\n");
        row("control character in the target",
            "GET /m/gjc2/list.txt?\x01 HTTP/1.1\r\n" + kHost + "\r\n");
        row("target without its slash", "GET m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("HTTP/1.1 without Host", get + "\r\n");
        row("two Host fields", get + kHost + kHost + "\r\n");
        row("Host with a blank", get + "Host: a b\r\n\r\n");
        row("Host with a slash", get + "Host: a/b\r\n\r\n");
        row("empty Host", get + "Host: \r\n\r\n");
        row("absolute target without a host",
            "GET http:///m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute target, no Host", "GET http://127.0.0.1/m/gjc2/list.txt HTTP/1.1\r\n\r\n");
        // The highest port is 65535, so six digits cannot be a port. The same form with a port of
        // five digits is served, as the table of sound heads shows.
        row("absolute target with a port of six digits",
            "GET http://127.0.0.1:123456/m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute target of empty brackets",
            "GET http://[]/m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute target with a bad host",
            "GET http://127.0;0.1/m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        row("malformed escape in the target",
            "GET /m/gjc2/list.txt%zz HTTP/1.1\r\n" + kHost + "\r\n");
        row("Expect twice",
            get + kHost +
                "Expect: 100-continue\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nid=");
        row("a field twice that is allowed once",
            get + kHost + "If-Range: a\r\nIf-Range: a\r\n\r\n");
        row("Host stepping up", get + "Host: a..b\r\n\r\n");
        row("method with a control character",
            "G\x01T /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        // Token characters HTTP allows in a method and nginx does not: the body is not read.
        row("method with a percent",
            "POS%00T /m/gjc2/ip.asp HTTP/1.1\r\n" + kHost + "Content-Length: 330\r\n\r\nid=");
        row("method in lower case", "get /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        // The Host line ends in a bare line feed and the others in CR and LF. A head that uses
        // line feeds throughout is accepted in the other table; it is the mixture that is refused.
        row("line ends of both kinds", get + "Host: 127.0.0.1\n\r\n");
        // The path and its question mark are 17 characters, and 17 + 8192 - 16 = 8193, one more
        // than 8 KiB. The table of sound heads has the same target at exactly 8192.
        row("target one over the limit",
            "GET /m/gjc2/list.txt?" + std::string(8 * 1024 - 16, 'a') + " HTTP/1.1\r\n" + kHost +
                "\r\n",
            414);
    }
    // Compares the whole list of statuses, which is stricter than the test above: a second reply
    // of any kind fails the row.
    void malformed_heads_are_refused()
    {
        QFETCH(QByteArray, wire);
        QFETCH(int, status);
        TestServer s;
        const Exchange e = converse(s.port, wire.toStdString() + kSmuggled, 1000);
        // One reply, well formed, and nothing read after it.
        QCOMPARE(e.statuses, QList<int>{status});
        QVERIFY(e.closed);
        QCOMPARE(s.count("installs"), 0);
        // The request log has the refusal too.
        std::lock_guard l(s.log_mutex);
        // A single line means the request sent behind the refused one was not even begun.
        QCOMPARE(s.log.size(), size_t(1));
        QVERIFY2(s.log[0].ends_with(" " + std::to_string(status)), s.log[0].c_str());
    }

    // What nginx takes, and a client may send: each is answered and the connection kept.
    void sound_heads_are_served_data()
    {
        QTest::addColumn<QByteArray>("wire");
        auto row = [](const char* name, const std::string& wire) {
            QTest::newRow(name) << QByteArray::fromStdString(wire);
        };
        const std::string path = "/m/gjc2/list.txt";
        row("absolute target", "GET http://127.0.0.1" + path + " HTTP/1.1\r\n" + kHost + "\r\n");
        // The target names a port and the Host field does not. The two need not agree for the
        // request to be served.
        row("absolute target with a port",
            "GET http://127.0.0.1:18081" + path + " HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute target with an empty port",
            "GET http://127.0.0.1:" + path + " HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute target of an IPv6 address and a port",
            "GET http://[::1]:80" + path + " HTTP/1.1\r\n" + kHost + "\r\n");
        row("absolute https target in capitals",
            "GET HTTPS://velmora.example" + path + " HTTP/1.1\r\n" + kHost + "\r\n");
        row("Host with a port", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:18081\r\n\r\n");
        row("Host of an IPv6 address", "GET " + path + " HTTP/1.1\r\nHost: [::1]:18081\r\n\r\n");
        row("Host by name", "GET " + path + " HTTP/1.1\r\nHost: velmora.example\r\n\r\n");
        // HTTP/1.0 closes after each reply unless the client asks otherwise. Without this field
        // the second request would go unanswered and the row would fail.
        row("HTTP/1.0 without Host", "GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        row("line feeds only", "GET " + path + " HTTP/1.1\nHost: 127.0.0.1\nX-A: b\n\n");
        row("chunked in capitals", "GET " + path + " HTTP/1.1\r\n" + kHost +
                                       "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked("id="));
        row("bytes above ASCII in a value and the target",
            "GET " + path + "?\xe4\xb8\xad HTTP/1.1\r\n" + kHost + "X-A: \xe4\xb8\xad\r\n\r\n");
        // 16 characters of path, the question mark and 8192 - 17 filler characters make 8192, the
        // longest target accepted.
        row("target at the limit", "GET " + path + "?" + std::string(8 * 1024 - 17, 'a') +
                                       " HTTP/1.1\r\n" + kHost + "\r\n");
        row("blanks around a value", "GET " + path + " HTTP/1.1\r\nHost:\t 127.0.0.1 \r\n\r\n");
        row("field without a value", "GET " + path + " HTTP/1.1\r\n" + kHost + "X-A:\r\n\r\n");
        row("expecting 100 with a body",
            "GET " + path + " HTTP/1.1\r\n" + kHost +
                "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nid=");
        // The client's own request, byte for byte: its GET carries a body.
        row("the client's GET",
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:18081\r\nContent-Length: 3\r\n\r\nid=");
        row("the client's POST",
            "POST /m/gjc2/ip.asp HTTP/1.1\r\nHost: [::1]:18081\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: 33\r\n\r\n"
            "id=2017-8-26%2010%3A00%3A00*12345");
    }
    void sound_heads_are_served()
    {
        QFETCH(QByteArray, wire);
        TestServer s;
        const Exchange e = converse(s.port, wire.toStdString() + kSmuggled, 500);
        // Here the request sent behind the first is an honest pipelined one, so it has to be
        // answered as well. Two replies show that the server found the exact end of the first
        // request.
        QList<int> want{200, 200};
        // The row with Expect gets an interim 100 ahead of its reply, and statuses_in() counts
        // that as a status of its own.
        if (wire.contains("Expect:"))
            want.prepend(100);
        QCOMPARE(e.statuses, want);
        // converse() gave up after 500 ms of silence and the server had not closed, which is how a
        // connection that was kept shows itself.
        QVERIFY(!e.closed);
        if (wire.startsWith("GET")) // the list itself, whatever form named it
            QVERIFY(mycode::from_codepage(QByteArray::fromStdString(e.bytes)).contains(u"[ok]"));
    }

    // MHD would send "100 Continue" for a request without a body, read the pipelined request
    // as that body and close without an answer.
    void expecting_100_without_a_body_is_answered_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::newRow("GET") << QByteArray("GET /m/gjc2/list.txt HTTP/1.1\r\n");
        // The length is stated and is zero. That has to be treated like no body at all, the same
        // as the GET without a length.
        QTest::newRow("POST of nothing")
            << QByteArray("POST /m/gjc2/tijiao.asp HTTP/1.1\r\nContent-Length: 0\r\n");
    }
    void expecting_100_without_a_body_is_answered()
    {
        QFETCH(QByteArray, first);
        TestServer s;
        const Exchange e = converse(
            s.port, first.toStdString() + kHost + "Expect: 100-continue\r\n\r\n" + kSmuggled, 1000);
        // The request is answered once. The one behind it is not read: the reply says
        // "close", so a client sends it again on a new connection.
        QCOMPARE(e.statuses.size(), 1);
        // The exact status depends on the request: a list for the GET, a refusal for the empty
        // POST. What matters is that it is a final answer and not the interim one.
        QVERIFY(e.statuses.front() != 100);
        QVERIFY(e.bytes.find("\r\nConnection: close\r\n") != std::string::npos);
        QVERIFY(e.closed);
    }

    // MHD refuses a Content-Length it cannot read before the front sees the head: the
    // request log has that refusal too.
    void refusals_by_libmicrohttpd_are_logged()
    {
        TestServer s;
        // The sign makes the length unreadable to the library, which answers by itself. The line
        // is therefore logged on another path than for requests that reach the front.
        const Exchange e = converse(s.port, post("ip.asp", "Content-Length: +3\r\n", "id="), 1000);
        QVERIFY(!e.statuses.isEmpty());
        QCOMPARE(e.statuses.front(), 400);
        QVERIFY(e.closed);
        std::lock_guard l(s.log_mutex);
        QCOMPARE(s.log.size(), size_t(1));
        // The method stands as a dash in this line, while address, path and status are there as
        // usual.
        QVERIFY2(s.log[0].ends_with(" 127.0.0.1 - /m/gjc2/ip.asp 400"), s.log[0].c_str());
    }

    void a_body_without_a_length_is_no_body()
    {
        TestServer s;
        // No length, no chunks: the request ends at its header, and what follows is read as
        // the next request, never as this one's body.
        const std::string id = "id=2017-8-26%2010%3A00%3A00*12345";
        // The body has no line end, so it runs into the request behind it. The next request line
        // then starts with "id=2017" and has "GET" stuck to the end of its first word, which is no
        // valid method, so no 200 can follow.
        const Exchange e = converse(s.port, post("ip.asp", "", id) + kSmuggled, 1000);
        QVERIFY2(!e.statuses.isEmpty(), e.bytes.c_str());
        QCOMPARE(e.statuses.front(), 400);
        QVERIFY2(!e.statuses.contains(200), e.bytes.c_str());
        QCOMPARE(s.count("installs"), 0);
    }

    void header_limits_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        // Builds n header fields with different names and values of the given size, so that a row
        // can press on the number of fields or on the bytes alone.
        auto fields = [](int n, int value_size) {
            std::string out;
            for (int i = 0; i < n; ++i)
                out += "X-F" + std::to_string(i) + ": " + std::string(size_t(value_size), 'v') +
                       "\r\n";
            return out;
        };
        auto row = [](const char* name, const std::string& head, int status) {
            QTest::newRow(name) << QByteArray::fromStdString(head) << status;
        };
        const std::string get = "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost;
        row("a few fields", get + fields(10, 20), 200);
        // The Host field counts too: 98 made here and Host are 99 and pass, while 100 and Host are
        // 101 and do not. Just 100 fields are not tried.
        row("99 fields with the host", get + fields(98, 1), 200);
        row("101 fields", get + fields(100, 1), 431);
        row("5000 fields", get + fields(5000, 1), 431);
        row("one field of 15 KiB", get + fields(1, 15 * 1024), 200);
        row("one field of 17 KiB", get + fields(1, 17 * 1024), 431);
        row("one field of 1 MiB", get + fields(1, 1024 * 1024), 431);
        // Each field is small, but together they pass 20 KiB. The limit holds for the head as a
        // whole, not just for a single field.
        row("20 fields of 1 KiB", get + fields(20, 1024), 431);
        // Too long a target has its own status, 414, and does not count as a header field that is
        // too large.
        row("address of 20 KiB",
            "GET /m/gjc2/list.txt?" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n" + kHost, 414);
    }
    void header_limits()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        TestServer s;
        const Exchange e = converse(s.port, head.toStdString() + "\r\n" + kSmuggled, 1000);
        if (status == 200) {
            // The list is in parentheses because braces do not keep the preprocessor from
            // splitting macro arguments at a comma.
            QCOMPARE(e.statuses, (QList<int>{200, 200}));
            QVERIFY(!e.closed);
            return;
        }
        // Refused with 431, or at least not read on: nothing is answered with 200.
        QVERIFY2(e.statuses.isEmpty() || e.statuses.front() == status, e.bytes.c_str());
        // No reply at all was let pass above: a server that closes with input still unread may
        // reset the connection, and the reply can be lost with it. A 200 is wrong in either case.
        QVERIFY(!e.statuses.contains(200));
        QVERIFY(e.closed);
    }

    void small_bodies_keep_the_connection_data()
    {
        QTest::addColumn<QByteArray>("first");
        auto row = [](const char* name, const std::string& wire) {
            QTest::newRow(name) << QByteArray::fromStdString(wire);
        };
        const std::string get = "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost;
        const std::string id = "id=2017-8-26%2010%3A00%3A00*12345";
        row("GET with the client's body", get + "Content-Length: 3\r\n\r\nid=");
        row("GET with a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n" + chunked("id="));
        // 65536 bytes is the limit itself. The list has no use for a body, but it has to be read
        // off the connection in full before the next request can be found.
        row("GET with a body of 64 KiB",
            get + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'a'));
        row("POST by length",
            post("ip.asp", "Content-Length: " + std::to_string(id.size()) + "\r\n", id));
        // Pieces of 5 cut the 33 bytes into six chunks of 5 and one of 3, so the id reaches the
        // server in fragments and has to be put together again.
        row("POST chunked in pieces",
            post("ip.asp", "Transfer-Encoding: chunked\r\n", chunked(id, 5)));
    }
    void small_bodies_keep_the_connection()
    {
        QFETCH(QByteArray, first);
        TestServer s;
        const std::string next = "GET /m/gjc2/pic_show.html HTTP/1.1\r\n" + kHost + "\r\n";
        const Exchange e = converse(s.port, first.toStdString() + next, 500);
        // If any of the first body were left unread, the second request would start in the middle
        // of it and would not get 200.
        QCOMPARE(e.statuses, (QList<int>{200, 200}));
        QVERIFY(!e.closed);
        QVERIFY(mycode::from_codepage(QByteArray::fromStdString(e.bytes)).contains(u"优化前"));
    }

    void body_limit_is_counted_as_it_arrives_data()
    {
        QTest::addColumn<bool>("chunks");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("refused");
        QTest::newRow("length at the limit") << false << 65536 << false;
        QTest::newRow("length one over") << false << 65537 << true;
        QTest::newRow("chunked at the limit") << true << 65536 << false;
        QTest::newRow("chunked one over") << true << 65537 << true;
    }
    void body_limit_is_counted_as_it_arrives()
    {
        QFETCH(bool, chunks);
        QFETCH(int, size);
        QFETCH(bool, refused);
        TestServer s;
        // An install id far too long, so that a body within the limit gets 422.
        std::string body = "id=" + std::string(size_t(size) - 3, 'a');
        // In chunks of 1000 no single chunk comes near the limit: 65537 bytes are 65 chunks of
        // 1000 and one of 537. The excess shows only in the running total. The size lines between
        // the chunks do not count, or the row of 65536 bytes would be refused.
        const std::string wire =
            chunks
                ? post("ip.asp", "Transfer-Encoding: chunked\r\n", chunked(body, 1000))
                : post("ip.asp", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
        const Exchange e = converse(s.port, wire, 1000);
        QVERIFY(!e.statuses.isEmpty());
        // 422 comes from judging the id, so it proves that a body of exactly 65536 bytes was read
        // to its end and handed on. One byte more is refused for its size, whatever it says.
        QCOMPARE(e.statuses.front(), refused ? 413 : 422);
        // After a 422 the whole body has been read and the connection can go on. After a 413 the
        // rest is unread, so the server has to close.
        QCOMPARE(e.closed, refused);
        QCOMPARE(s.count("installs"), 0);
    }

    void only_the_protocol_is_answered_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("allow");
        QTest::newRow("POST list")
            << QByteArray("POST") << QByteArray("list.txt") << 405 << QByteArray("GET");
        QTest::newRow("PUT showcase")
            << QByteArray("PUT") << QByteArray("pic_show.html") << 405 << QByteArray("GET");
        // HEAD is not treated as a form of GET; it gets 405 like any other method the file does
        // not take.
        QTest::newRow("HEAD list")
            << QByteArray("HEAD") << QByteArray("list.txt") << 405 << QByteArray("GET");
        QTest::newRow("GET report")
            << QByteArray("GET") << QByteArray("ip.asp") << 405 << QByteArray("POST");
        QTest::newRow("DELETE submission")
            << QByteArray("DELETE") << QByteArray("tijiao.asp") << 405 << QByteArray("POST");
        QTest::newRow("other file")
            << QByteArray("GET") << QByteArray("server.sqlite") << 404 << QByteArray();
        // The path is sent exactly as written, which the raw socket makes possible. It must not be
        // answered with the list, and as for other unknown paths there is no Allow field.
        QTest::newRow("a folder up")
            << QByteArray("GET") << QByteArray("../list.txt") << 404 << QByteArray();
        QTest::newRow("OPTIONS") << QByteArray("OPTIONS") << QByteArray("list.txt") << 405
                                 << QByteArray("GET");
    }
    void only_the_protocol_is_answered()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, allow);
        TestServer s;
        // With "Connection: close" the server ends the exchange itself, so the 3000 ms of patience
        // are not used up on every row.
        const Exchange e =
            converse(s.port,
                     method.toStdString() + " /m/gjc2/" + path.toStdString() + " HTTP/1.1\r\n" +
                         kHost + "Connection: close\r\nContent-Length: 0\r\n\r\n",
                     3000);
        QCOMPARE(e.statuses, QList<int>{status});
        const auto m = QRegularExpression(QStringLiteral("\r\nAllow: ([^\r]*)\r\n"))
                           .match(QString::fromLatin1(e.bytes.data(), qsizetype(e.bytes.size())));
        // If the reply has no Allow field, the match fails and the capture is empty, which is what
        // the 404 rows expect. Such a field on a 404 would fail here.
        QCOMPARE(m.captured(1).toLatin1(), allow);
    }

    void a_second_server_on_the_port_fails()
    {
        TestServer s;
        // Shares the service of the running server but has a socket of its own, so the port is the
        // one thing the two can clash over.
        velmora::server::HttpFront second(*s.service, FrontLimits{});
        QString error;
        QVERIFY(!second.start("127.0.0.1", s.port, &error));
        QVERIFY2(error.contains(u"in use"), qPrintable(error));
        // The failed start must leave the first server as it was, still answering on its port.
        auto r = s.client().Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
    }

    void connections_per_peer_are_limited()
    {
        FrontLimits limits;
        limits.connections_per_peer = 3;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, limits);
        std::vector<int> held;
        // Each answers once, so that the server has taken all three before the fourth.
        for (int i = 0; i < 3; ++i) {
            held.push_back(connect_to(s.port, "127.0.0.7"));
            QVERIFY(held.back() >= 0);
            QVERIFY(send_all(held.back(), "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n"));
            std::string buffer;
            auto r = test_http::read_reply(held.back(), buffer);
            QVERIFY(r && r->status == 200);
        }
        // The kernel completes the handshake; the server closes at once.
        const int extra = connect_to(s.port, "127.0.0.7");
        QVERIFY(extra >= 0);
        bool closed = false;
        // The result of sending is not checked, since the server may have closed already and the
        // write may fail.
        send_all(extra, "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n");
        const std::string got = read_until_close(extra, 3000, &closed);
        ::close(extra);
        QVERIFY(closed);
        // A connection over the limit gets no reply, not even an error status.
        QVERIFY(got.empty());
        // Another address is served meanwhile, and so is the first address's own connection.
        auto r = s.client().Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
        // Asks on a connection that was open before the refusal: turning the fourth away must not
        // cost the peer one of its three.
        QVERIFY(send_all(held[0], "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n"));
        std::string buffer;
        r = test_http::read_reply(held[0], buffer);
        QVERIFY(r && r->status == 200);
        for (int fd : held)
            ::close(fd);
    }

    // A client that asks for one request per connection reconnects as soon as it has the
    // reply: the place its last connection took must be free by then.
    void a_closing_connection_gives_its_place_back_at_once()
    {
        FrontLimits limits;
        // With a single place, a reconnect that meets the old connection still counted is refused.
        // If the place were given back shortly after the reply was sent, some of the 200 rounds
        // would probably fail.
        limits.connections_per_peer = 1;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, limits);
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_to(s.port, "127.0.0.9");
            QVERIFY(fd >= 0);
            QVERIFY(send_all(fd, "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost +
                                     "Connection: close\r\n\r\n"));
            std::string buffer;
            auto r = test_http::read_reply(fd, buffer);
            ::close(fd);
            QVERIFY2(r && r->status == 200, qPrintable(QString::number(i)));
        }
    }

    // Many clients at once on two workers, each asking again and again on its kept-alive
    // connection, then all leaving at once, three times over: every request is answered,
    // and every place is free again afterwards.
    void a_crowd_is_served_and_leaves_every_place_free()
    {
        FrontLimits limits;
        limits.threads = 2;
        // 8 threads with 32 connections each make exactly 256, so each round fills its address to
        // the last place. One place not given back shows up when the address is filled again at
        // the end.
        limits.connections_per_peer = 256;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, limits);
        const std::string get = "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "\r\n";
        for (int round = 0; round < 3; ++round) {
            const std::string from = "127.0.1." + std::to_string(round + 1);
            std::atomic<int> failed{0};
            std::vector<std::thread> clients;
            for (int t = 0; t < 8; ++t)
                clients.emplace_back([&] {
                    std::vector<int> fds;
                    for (int i = 0; i < 32; ++i)
                        fds.push_back(connect_to(s.port, from.c_str(), 3000));
                    // 10 requests on each of 256 connections are 2560 a round. The shared counter
                    // is looked at before each pass, so one failure soon stops the other threads
                    // too.
                    for (int k = 0; k < 10 && failed == 0; ++k)
                        for (int fd : fds) {
                            std::string buffer;
                            test_http::Result r;
                            if (fd < 0 || !send_all(fd, get) ||
                                !(r = test_http::read_reply(fd, buffer)) || r->status != 200) {
                                // Threads report through this counter because the QVERIFY and
                                // QCOMPARE macros work by returning from the test function, which
                                // a thread cannot do for it.
                                ++failed;
                                break;
                            }
                        }
                    for (int fd : fds)
                        ::close(fd);
                });
            // Joined before the check, because a failing QCOMPARE returns from the function, and
            // destroying a thread that is not yet joined ends the program.
            for (auto& c : clients)
                c.join();
            QCOMPARE(failed.load(), 0);
        }
        // The server sees the closes a moment later; then the first address has its whole
        // allowance again.
        QElapsedTimer t;
        t.start();
        bool all_in = false;
        // Tries for up to three seconds to have all 256 places of the first address again. A try
        // that falls short closes everything, waits 100 ms and starts over, so a short delay
        // passes and a place lost for good does not.
        while (!all_in && t.elapsed() < 3000) {
            std::vector<int> fds;
            for (int i = 0; i < 256; ++i)
                fds.push_back(connect_to(s.port, "127.0.1.1", 3000));
            all_in = true;
            for (int fd : fds) {
                std::string buffer;
                test_http::Result r;
                // All 256 connections are open before the first one asks, so they must all hold a
                // place at once. After a failure the && skips the rest of this try.
                all_in = all_in && fd >= 0 && send_all(fd, get) &&
                         (r = test_http::read_reply(fd, buffer)) && r->status == 200;
            }
            for (int fd : fds)
                ::close(fd);
            if (!all_in)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QVERIFY(all_in);
    }

    void a_trickling_request_is_cut_at_its_deadline()
    {
        FrontLimits limits;
        limits.request_timeout_ms = 300;
        // Set far above the time this test takes, so that the request deadline of 300 ms is the
        // one limit that can cut the connection.
        limits.idle_timeout_s = 30;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, limits);
        const int fd = connect_to(s.port);
        QVERIFY(fd >= 0);
        // Ends inside a field value. The filler sent after it has no line end, so the head cannot
        // ever be complete.
        const std::string head = "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "X-Slow: ";
        QElapsedTimer t;
        t.start();
        bool cut = false;
        // One byte every 50 ms: never silent for long, never done.
        for (size_t i = 0; i < 200 && !cut; ++i) {
            if (!send_all(fd, std::string(1, i < head.size() ? head[i] : 'x')))
                cut = true;
            pollfd p{fd, POLLIN, 0};
            // The poll is both the pause of 50 ms and the watch for the server's close. A recv of
            // 0 or less is the end; a byte of a reply is not, and the loop goes on. 200 steps of
            // 50 ms bound the test at about ten seconds.
            if (::poll(&p, 1, 50) > 0) {
                char c;
                cut = ::recv(fd, &c, 1, 0) <= 0;
            }
        }
        ::close(fd);
        QVERIFY(cut);
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        // The lower bound shows that the request was given its time and not refused at once. It
        // lies 50 ms under the deadline to allow for the clock starting after the connection.
        QVERIFY(t.elapsed() >= 250);
    }

    void a_silent_connection_is_closed()
    {
        FrontLimits limits;
        limits.idle_timeout_s = 1;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, limits);
        const int fd = connect_to(s.port);
        QVERIFY(fd >= 0);
        // A request that stops in the middle of its body.
        QVERIFY(send_all(fd, post("ip.asp", "Content-Length: 10\r\n", "id=")));
        // Three of the ten bytes announced have been sent and nothing follows, so the server can
        // neither answer nor go on. The idle limit of one second has to end this.
        QElapsedTimer t;
        t.start();
        bool closed = false;
        // Waits longer than the test allows, so a server that closes too late fails on the time
        // measured and not for want of patience.
        read_until_close(fd, 5000, &closed);
        ::close(fd);
        QVERIFY(closed);
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
    }

    void the_log_shows_request_text_escaped()
    {
        TestServer s;
        // Line feed, escape, bidi override, zero-width space, byte order mark, a lone byte.
        const std::string path =
            "/m/gjc2/x%0a2026-01-01%20forged%1b[31m%e2%80%ae%e2%80%8b%ef%bb%bf%ff";
        auto r = s.client().Get(path);
        QVERIFY(r && r->status == 404);
        const QString id = u"A\u202E\n\u200D*1"_qs;
        r = s.client().Post("/m/gjc2/ip.asp", form_body(id), "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        std::lock_guard l(s.log_mutex);
        // One line for each request, although both carried a line feed. Written out raw, either
        // would have become two.
        QCOMPARE(s.log.size(), size_t(2));
        const std::string& a = s.log[0];
        // The blank inside the path is escaped as well, so it cannot be taken for the blank
        // between two fields of the line. %ff is not valid UTF-8 and appears as a byte, \xFF,
        // while the characters that could be decoded appear by code point.
        QVERIFY2(
            a.find("/m/gjc2/x\\x0A2026-01-01\\x20forged\\x1B[31m\\u{202E}\\u{200B}\\u{FEFF}\\xFF "
                   "404") != std::string::npos,
            a.c_str());
        const std::string& b = s.log[1];
        // The id from the body goes into the line too and gets the same treatment, inside quotes.
        QVERIFY2(b.find("install=\"A\\u{202E}\\x0A\\u{200D}*1\"") != std::string::npos, b.c_str());
        // Checks every byte written, not just the places above. The loop variable is unsigned
        // because a plain char may be signed, and bytes above 0x7F would then be negative and fail
        // the comparison.
        for (const std::string& line : s.log)
            for (unsigned char c : line)
                QVERIFY(c >= 0x20 && c != 0x7F);
    }

    // A request's fields are cut before they are escaped: a path of bytes that each become
    // four characters still makes a short line.
    void the_log_line_is_bounded()
    {
        TestServer s;
        // 8 characters and 2600 escapes of 3 make a target of 7808, still under the limit of 8192,
        // so the answer is 404 and not 414. Escaped in full, the 2600 bytes would take 10400
        // characters in the log.
        std::string path = "/m/gjc2/";
        for (int i = 0; i < 2600; ++i)
            path += "%FF";
        auto r = s.client().Get(path);
        QVERIFY(r && r->status == 404);
        std::lock_guard l(s.log_mutex);
        QCOMPARE(s.log.size(), size_t(1));
        QVERIFY2(s.log[0].size() < 1200, qPrintable(QString::number(s.log[0].size())));
        // The cut falls between two escapes, so the last \xFF is whole. The dots mark that
        // something is missing, and the status still follows.
        QVERIFY2(s.log[0].ends_with("\\xFF... 404"), s.log[0].c_str());
    }

    void the_log_is_rate_limited_data()
    {
        QTest::addColumn<int>("requests");
        QTest::newRow("at the limit") << 5;
        QTest::newRow("one over") << 6;
        QTest::newRow("a flood") << 40;
    }
    void the_log_is_rate_limited()
    {
        QFETCH(int, requests);
        // Starts from a configuration without limits, so the log is the only thing held back and
        // all 40 requests of the flood are answered.
        auto cfg = TestServer::unlimited();
        cfg.log_lines_per_second = 5;
        TestServer s(QString(), cfg);
        for (int i = 0; i < requests; ++i)
            QVERIFY(s.client().Get("/m/gjc2/list.txt"));
        // The server's time is in the hands of the test: the requests above fall into one second,
        // and this step of 1000 ms starts the next.
        s.now += 1000;
        QVERIFY(s.client().Get("/m/gjc2/pic_show.html"));
        std::lock_guard l(s.log_mutex);
        const int left_out = requests - 5;
        // With 40 requests: 5 lines, one that says 35 were left out, and one for the page, 7 in
        // all. With 6 requests it is 7 again, with 1 left out. With 5 there is nothing to report
        // and 6 lines remain.
        QCOMPARE(int(s.log.size()), 5 + (left_out > 0 ? 1 : 0) + 1);
        if (left_out > 0)
            QVERIFY2(
                s.log[5].ends_with(" " + std::to_string(left_out) + " request log lines left out"),
                s.log[5].c_str());
        QVERIFY(s.log.back().ends_with("/m/gjc2/pic_show.html 200"));
    }

    // A client may half-close once its request is out (shutdown after the write): the request
    // is whole, and what it asked for may already be stored, so it is answered and logged.
    void a_half_closed_request_is_answered_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QByteArray>("says");
        auto row = [](const char* name, const std::string& wire, const char* says) {
            QTest::newRow(name) << QByteArray::fromStdString(wire) << QByteArray(says);
        };
        const std::string code = form_body(code_request(u"2017-8-26 10:00:00*1"_qs));
        const std::string report = "id=2017-8-26%2010%3A00%3A00*12345";
        // Measures the body for the rows that state a length. The chunked row needs none.
        auto length = [](const std::string& body) {
            return "Content-Length: " + std::to_string(body.size()) + "\r\n";
        };
        row("code request", post("tijiao.asp", length(code), code), "login_ok");
        row("code request, last", post("tijiao.asp", length(code) + "Connection: close\r\n", code),
            "login_ok");
        row("usage report chunked",
            post("ip.asp", "Transfer-Encoding: chunked\r\n", chunked(report)), "");
        // The list comes from memory while the other rows store something first, so replies given
        // at once and replies given later are both tried.
        row("configuration list, last",
            "GET /m/gjc2/list.txt HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", "[ok]");
    }
    void a_half_closed_request_is_answered()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QByteArray, says);
        TestServer s(QString(), TestServer::unlimited());
        // Many at once, so that replies from the store's writer meet the clients' closes.
        constexpr int kClients = 60;
        int answered = 0;
        std::string other;
        for (const auto& [bytes, closed] :
             test_http::half_closed_exchanges(s.port, wire.toStdString(), kClients, 5000)) {
            // A client counts as answered if it got exactly one reply, with status 200 and the
            // text expected, and the server then closed. A close without a reply and a reply on a
            // connection left open both fail.
            const bool ok = statuses_in(bytes) == QList<int>{200} && closed &&
                            mycode::from_codepage(QByteArray::fromStdString(bytes))
                                .contains(QString::fromUtf8(says));
            answered += ok ? 1 : 0;
            // Keeps the first exchange that went wrong, so the failure message shows what the
            // client really got and not just a count.
            if (!ok && other.empty())
                other = bytes + (closed ? "(closed)" : "(open)");
        }
        QVERIFY2(answered == kClients,
                 (std::to_string(answered) + " answered; another got: " + other).c_str());
        std::lock_guard l(s.log_mutex);
        // One line for each client: a client that has closed its sending side must not drop out of
        // the log, nor be logged twice.
        QCOMPARE(int(s.log.size()), kClients);
        for (const std::string& line : s.log)
            QVERIFY2(line.find("/m/gjc2/") != std::string::npos &&
                         line.find(" 200") != std::string::npos,
                     line.c_str());
    }

    void content_is_read_once_and_again_on_request()
    {
        QTemporaryDir content;
        auto write = [&](const QByteArray& text) {
            QFile f(content.path() + u"/list.txt"_qs);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        // The text is written as UTF-8 and the reply is decoded from the client's code page below,
        // so the server must convert between the two.
        write("[ok]第一");
        TestServer s(60'000, content.path());
        // Gives the status as text when the reply is not a 200, and 0 when there is no reply, so a
        // failed comparison shows which it was.
        auto text = [&s] {
            auto r = s.client().Get("/m/gjc2/list.txt");
            return r && r->status == 200 ? mycode::from_codepage(QByteArray::fromStdString(r->body))
                                         : QString::number(r ? r->status : 0);
        };
        QCOMPARE(text(), u"[ok]第一"_qs);
        write("[ok]第二");
        QCOMPARE(text(), u"[ok]第一"_qs); // served from memory
        // Without the page the list is served all the same (the page is a 404).
        QCOMPARE(s.service->reload_content().first_error(), QString());
        QCOMPARE(text(), u"[ok]第二"_qs);
        // A list gone, or one the client would refuse: the last good one stays.
        QFile::remove(content.path() + u"/list.txt"_qs);
        QVERIFY(s.service->reload_content().first_error().startsWith(u"list.txt: error: "));
        // The file is gone and the reload has just reported an error, yet the text from before is
        // still served. A reload replaces the list only if the new one is good.
        QCOMPARE(text(), u"[ok]第二"_qs);
        write("[biaoti]x[biaoti]");
        QVERIFY(s.service->reload_content().has_error());
        QCOMPARE(text(), u"[ok]第二"_qs);
        // GBK on disk is served as written.
        QStringEncoder gbk("GBK");
        // These bytes are not UTF-8, so the server has to recognise them as GBK. Converted a
        // second time, the text would come back garbled.
        write(gbk.encode(u"[ok]第三"_qs));
        QVERIFY(!s.service->reload_content().has_error());
        QCOMPARE(text(), u"[ok]第三"_qs);
    }
};

// No test here needs a window, so a core application without the GUI is enough. The moc output is
// included below because the class is defined in this file.
QTEST_GUILESS_MAIN(TestFront)
#include "tst_front.moc"
