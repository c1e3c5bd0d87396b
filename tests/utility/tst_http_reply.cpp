// The reply parser of the HTTP exchange, fed bytes directly: which answers count, where
// the bounds hold, and that bytes split anywhere give the same outcome as bytes at once.
#include "utility/http_reply.h"

#include <QTest>

using mycode::HttpReplyParser;
using State = HttpReplyParser::State;

// Feeds hand-written HTTP answers to HttpReplyParser with no socket, and checks the state, body,
// status and location it reports. The outcomes table gives the bytes, whether the peer closes, the
// body bound and the expected result. For each row, run() builds a fresh parser per piece size, so
// no state carries over from one feeding to the next. Redirects and bytes after the end are
// checked on a parser directly, because they need the status and location or the state between
// calls.
Q_DECLARE_METATYPE(HttpReplyParser::State)

namespace {

// Ends with the blank line that closes the head, so whatever a row appends starts at the first
// chunk-size line.
const QByteArray kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Holds the body by value, since the parser it came from is gone once run() returns.
struct Outcome {
    State state;
    QByteArray body;
};

// Feeds `bytes` in pieces of `piece` bytes, then the close when asked.
Outcome run(const QByteArray& bytes, qsizetype piece, bool closed, qint64 maxBody)
{
    HttpReplyParser p(maxBody);
    // qMin keeps the last slice inside the array: 12 bytes in pieces of 7 give 7 and 5. The loop
    // goes on after the parser has reached an end state, so later pieces must not change the
    // outcome. A piece of 0 would never advance.
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        p.feed(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
    if (closed)
        p.close();
    return {p.state(), p.body()};
}

} // namespace

class TestHttpReply : public QObject {
    Q_OBJECT
private slots:
    void outcomes_data();
    void outcomes();
    void redirect_data();
    void redirect();
    void bytesAfterTheEndAreIgnored();
};

void TestHttpReply::outcomes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closed"); // the peer closes after the bytes
    QTest::addColumn<qint64>("maxBody");
    QTest::addColumn<State>("state");
    QTest::addColumn<QByteArray>("body");

    const qint64 cap = HttpReplyParser::kMaxBody;
    auto row = [](const char* name, const QByteArray& bytes, bool closed, qint64 maxBody,
                  State state, const QByteArray& body = {}) {
        QTest::newRow(name) << bytes << closed << maxBody << state << body;
    };
    row("length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, cap, State::Done,
        "hello");
    row("length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, cap, State::Done);
    row("length, cut off by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true,
        cap, State::Failed);
    row("length, still coming", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, cap,
        State::More, "half");
    row("two lengths that disagree",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, cap,
        State::Failed);
    row("negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, cap,
        State::Failed);
    row("length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", false, 16,
        State::Failed);
    row("length past the number range",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, cap,
        State::Failed);
    row("until the close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, cap, State::Done,
        "to the end");
    row("until the close, over the bound", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg", true, 16,
        State::Failed);
    row("chunked", kChunkedHead + "3\r\nin \r\n6\r\nchunks\r\n0\r\n\r\n", false, cap, State::Done,
        "in chunks");
    row("chunked, extension and blanks", kChunkedHead + " a ;x=y\r\n0123456789\r\n0\r\n", false,
        cap, State::Done, "0123456789");
    row("chunked, upper-case size", kChunkedHead + "A\r\n0123456789\r\n0\r\n", false, cap,
        State::Done, "0123456789");
    row("chunked, cut off", kChunkedHead + "4\r\nhalf\r\n", true, cap, State::Failed);
    row("chunked, exactly the bound", kChunkedHead + "10\r\n0123456789abcdef\r\n0\r\n", false, 16,
        State::Done, "0123456789abcdef");
    row("chunked, over the bound in the second chunk", kChunkedHead + "8\r\n01234567\r\n9\r\n",
        false, 16, State::Failed);
    // The size once overflowed the bound's sum and the data behind it was read unbounded.
    row("chunk size at the top of the number range",
        kChunkedHead + "1\r\na\r\n7fffffffffffffff\r\n" + QByteArray(4096, 'x'), false, cap,
        State::Failed);
    row("chunk size past the number range", kChunkedHead + "10000000000000000\r\n", false, cap,
        State::Failed);
    row("chunk size with a sign", kChunkedHead + "-1\r\n", false, cap, State::Failed);
    row("chunk size with a prefix", kChunkedHead + "0x4\r\nhalf\r\n0\r\n", false, cap,
        State::Failed);
    row("empty chunk size", kChunkedHead + "\r\n", false, cap, State::Failed);
    row("chunk without its line end", kChunkedHead + "4\r\nhalfXY0\r\n", false, cap, State::Failed);
    row("chunk-size line too long", kChunkedHead + QByteArray(2000, '0'), false, cap,
        State::Failed);
    // A line end that straddles the bound arrived in two reads once failed what one read took.
    const qsizetype line = HttpReplyParser::kMaxChunkLine;
    row("chunk-size line exactly at its bound",
        kChunkedHead + "2;" + QByteArray(line - 2, 'x') + "\r\nok\r\n0\r\n", false, cap,
        State::Done, "ok");
    row("chunk-size line one over its bound",
        kChunkedHead + "2;" + QByteArray(line - 1, 'x') + "\r\nok\r\n0\r\n", false, cap,
        State::Failed);
    row("interim answer, then 200",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, cap,
        State::Done, "ok");
    row("404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", false, cap,
        State::Failed);
    row("201", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, cap, State::Failed);
    row("302 without a place", "HTTP/1.1 302 Found\r\n\r\n", false, cap, State::Failed);
    row("not HTTP", "hello\r\n\r\n", false, cap, State::Failed);
    row("status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", false, cap, State::Failed);
    row("status line only", "HTTP/1.1 200 OK\r\n", true, cap, State::Failed);
    row("head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + QByteArray(70 * 1024, 'a'), false, cap,
        State::Failed);
    const QByteArray status = "HTTP/1.1 200 OK\r\nX: ", length = "\r\nContent-Length: 2";
    const qsizetype value = HttpReplyParser::kMaxHead - status.size() - length.size();
    row("head exactly at its bound", status + QByteArray(value, 'a') + length + "\r\n\r\nok", false,
        cap, State::Done, "ok");
    row("head one over its bound", status + QByteArray(value + 1, 'a') + length + "\r\n\r\nok",
        false, cap, State::Failed);
    row("head over 64 KiB, complete",
        "HTTP/1.1 200 OK\r\nX: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n", true, cap,
        State::Failed);
}

void TestHttpReply::outcomes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closed);
    QFETCH(qint64, maxBody);
    QFETCH(State, state);
    QFETCH(QByteArray, body);
    // The first size hands over everything at once, 1 splits every line end and number, and 7
    // makes the cuts fall at varying places.
    for (const qsizetype piece : {bytes.size() + 1, qsizetype(1), qsizetype(7)}) {
        const Outcome got = run(bytes, qMax(piece, qsizetype(1)), closed, maxBody);
        QCOMPARE(got.state, state);
        QCOMPARE(got.body, body); // nothing kept of a refused answer
    }
}

// The blanks around the location must be trimmed. Four body bytes are announced but none are sent,
// so Redirect has to be reported at the end of the head.
void TestHttpReply::redirect_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    for (const int s : {301, 302, 303, 307, 308})
        QTest::addRow("%d", s) << "HTTP/1.1 " + QByteArray::number(s) +
                                      " Moved\r\nLocation:  /there \r\nContent-Length: 4\r\n\r\n"
                               << s << QByteArray("/there");
}

void TestHttpReply::redirect()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    HttpReplyParser p;
    QCOMPARE(p.feed(bytes), State::Redirect);
    QCOMPARE(p.status(), status);
    QCOMPARE(p.location(), location);
    QVERIFY(p.body().isEmpty()); // a body that came with it is never read
}

void TestHttpReply::bytesAfterTheEndAreIgnored()
{
    HttpReplyParser p;
    // The length of 2 ends the body at "ok". The surplus comes once in the same feed and once in a
    // later one, and the close after Done must not turn it into Failed.
    QCOMPARE(p.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"), State::Done);
    QCOMPARE(p.feed("more"), State::Done);
    QCOMPARE(p.close(), State::Done);
    QCOMPARE(p.body(), QByteArray("ok"));
}

QTEST_GUILESS_MAIN(TestHttpReply)
#include "tst_http_reply.moc"
