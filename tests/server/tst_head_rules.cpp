// The head's rules (front/head_rules.h) as tables, without a socket: each raw head is laid
// out as libmicrohttpd 0.9.75 leaves it in its read buffer, NULs over the blanks of the
// request line, the colons and the line ends, and checked under the server's default
// limits. tst_front and tst_nginx_diff send the same shapes to the real server.
#include "front/head_rules.h"

#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace velmora::server;

namespace {

// A head in libmicrohttpd's read buffer, with the positions it found in it.
struct LaidOut {
    // The bytes read, then the rest of the connection's memory pool, zeroed.
    std::string buffer;
    std::string target; // as the URI log callback copies it
    std::vector<HeadField> fields;
    RawHead head;
};

// libmicrohttpd's reading of `raw`, the whole head up to its empty line (a body after it
// stays unread), as the real server shows it. What libmicrohttpd itself refuses before the
// front sees a head (a line without a colon, a version it does not take, as after a NUL or
// a CR in the request line, an unfinished head) is no row of these tables: nullptr.
std::unique_ptr<LaidOut> lay_out(const QByteArray& raw)
{
    auto out = std::make_unique<LaidOut>();
    const size_t n = size_t(raw.size());
    out->buffer = raw.toStdString() + std::string(n + 64, '\0');
    char* b = out->buffer.data();
    size_t pos = 0;
    // Where the pool gives out its next block: past the read buffer.
    size_t pool_at = n + 32;
    // The next line, its end written over with NULs: a line feed, and a CR right before
    // it. A CR anywhere else stays in the line.
    auto next_line = [&](size_t& len) -> char* {
        size_t lf = pos;
        while (lf < n && b[lf] != '\n')
            ++lf;
        if (lf >= n)
            return nullptr;
        char* line = b + pos;
        size_t end = lf;
        if (end > pos && b[end - 1] == '\r')
            --end;
        std::memset(b + end, 0, lf + 1 - end);
        len = end - pos;
        pos = lf + 1;
        return line;
    };
    size_t len = 0;
    char* line = next_line(len);
    if (!line)
        return nullptr;
    // The method up to the first blank; the target after any more blanks; the version after
    // the last blank, once the blanks at the end are skipped.
    char* uri = static_cast<char*>(std::memchr(line, ' ', len));
    if (!uri)
        return nullptr;
    *uri++ = '\0';
    while (size_t(uri - line) < len && *uri == ' ')
        ++uri;
    char* version = line + len - 1;
    while (*version == ' ' && version > uri)
        --version;
    while (*version != ' ' && version > uri)
        --version;
    if (size_t(uri - line) >= len || version <= uri)
        return nullptr;
    *version++ = '\0';
    // Up to the line's end, the version is one of the two libmicrohttpd takes.
    const std::string_view sent(version, size_t(line + len - version));
    if (sent != "HTTP/1.1" && sent != "HTTP/1.0")
        return nullptr;
    out->target = uri;
    // The fields, each added once the next line shows it is not continued.
    char* key = nullptr;
    const char* value = nullptr;
    auto add = [&] {
        if (key)
            out->fields.push_back({key, std::strlen(key), value, std::strlen(value)});
    };
    for (;;) {
        char* at = next_line(len);
        if (!at)
            return nullptr;
        if (at[0] == '\0') // the empty line, or one that starts with a NUL
            break;
        if (key && (at[0] == ' ' || at[0] == '\t')) {
            // A continuation line: libmicrohttpd moves the name to a new block of its pool
            // (outside the head), zeroes the old one and appends the line to the name.
            const char* more = at;
            while (*more == ' ' || *more == '\t')
                ++more;
            const std::string joined = std::string(key) + more;
            std::memset(key, 0, std::strlen(key) + 1);
            key = b + pool_at;
            std::memcpy(key, joined.c_str(), joined.size() + 1);
            pool_at += joined.size() + 1;
            continue;
        }
        char* colon = std::strchr(at, ':');
        if (!colon)
            return nullptr;
        add();
        key = nullptr;
        // A line without a name is no field at all: the one before it ends at this line.
        if (colon == at)
            continue;
        *colon++ = '\0';
        while (*colon == ' ' || *colon == '\t')
            ++colon;
        key = at;
        value = colon;
    }
    add();
    out->head.method = line;
    out->head.target = out->target;
    out->head.target_at = uri;
    out->head.version = version;
    out->head.size = pos;
    out->head.fields = out->fields;
    return out;
}

// A literal with the NULs in it.
template <size_t N> QByteArray bytes(const char (&s)[N])
{
    return QByteArray(s, qsizetype(N - 1));
}

const QByteArray kGet = "GET / HTTP/1.1\r\n";
const QByteArray kHost = "Host: a\r\n";

// A GET of exactly `size` bytes of head, padded in one field.
QByteArray head_of_size(qsizetype size)
{
    const QByteArray fixed = kGet + kHost + "X-Pad: \r\n\r\n";
    return kGet + kHost + "X-Pad: " + QByteArray(size - fixed.size(), 'a') + "\r\n\r\n";
}

// A GET with `count` header fields, Host among them.
QByteArray head_with_fields(int count)
{
    QByteArray h = kGet + kHost;
    for (int i = 1; i < count; ++i)
        h += "X-" + QByteArray::number(i) + ": v\r\n";
    return h + "\r\n";
}

} // namespace

class TestHeadRules : public QObject {
    Q_OBJECT
private slots:
    void head_data();
    void head();
    void trailer_data();
    void trailer();
    void words();
};

void TestHeadRules::head_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("complete");
    const FrontLimits limits;
    auto row = [](const char* name, const QByteArray& raw, int status, const char* why = "",
                  bool complete = false) {
        QTest::newRow(name) << raw << status << QString::fromLatin1(why) << complete;
    };

    // Sound heads.
    row("the client's GET", kGet + "Host: 127.0.0.1:18081\r\nContent-Length: 3\r\n\r\n", 0);
    row("line feeds only", "GET / HTTP/1.1\nHost: a\n\n", 0);
    row("HTTP/1.0 without fields", "GET / HTTP/1.0\r\n\r\n", 0);
    row("HTTP/1.0 without fields, line feeds", "GET / HTTP/1.0\n\n", 0);
    row("HTTP/1.0 without Host", "GET / HTTP/1.0\r\nX: y\r\n\r\n", 0);
    row("absolute target", "GET http://a.example/x?y HTTP/1.1\r\n" + kHost + "\r\n", 0);
    row("empty value", kGet + kHost + "X:\r\n\r\n", 0);
    row("blanks and a tab before a value", kGet + kHost + "X: \t y\r\n\r\n", 0);
    row("Host with blanks after it", kGet + "Host: a  \r\n\r\n", 0);
    row("Host as IPv6", kGet + "Host: [::1]:80\r\n\r\n", 0);
    row("Host with an empty port", kGet + "Host: a:\r\n\r\n", 0);
    row("Host's port of five digits", kGet + "Host: a:65535\r\n\r\n", 0);
    row("an unknown field twice", kGet + kHost + "X: 1\r\nX: 2\r\n\r\n", 0);
    row("chunked", kGet + kHost + "Transfer-Encoding: chunked\r\n\r\n", 0);
    row("chunked in capitals", kGet + kHost + "transfer-encoding: CHUNKED\r\n\r\n", 0);
    // The shapes the front cannot see (tst_nginx_diff): a NUL before a line feed reads as CR.
    row("NUL before a line feed", bytes("GET / HTTP/1.1\r\nHost: a\0\nX: b\r\n\r\n"), 0);

    // The limits, at them and one over.
    row("target at its limit",
        "GET /" + QByteArray(qsizetype(limits.target_bytes) - 1, 'a') + " HTTP/1.1\r\n" + kHost +
            "\r\n",
        0);
    row("target one over",
        "GET /" + QByteArray(qsizetype(limits.target_bytes), 'a') + " HTTP/1.1\r\n" + kHost +
            "\r\n",
        414, "request target too long");
    row("head at its limit", head_of_size(qsizetype(limits.header_bytes)), 0);
    row("head one over", head_of_size(qsizetype(limits.header_bytes) + 1), 431,
        "request header too large");
    row("fields at their limit", head_with_fields(int(limits.header_count)), 0);
    row("fields one over", head_with_fields(int(limits.header_count) + 1), 431,
        "request header too large");
    row("length at the body limit",
        kGet + kHost + "Content-Length: " + QByteArray::number(qulonglong(limits.body_bytes)) +
            "\r\n\r\n",
        0);
    row("length one over",
        kGet + kHost + "Content-Length: " + QByteArray::number(qulonglong(limits.body_bytes) + 1) +
            "\r\n\r\n",
        413, "request body too large");
    row("Host's port of six digits", kGet + "Host: a:655350\r\n\r\n", 400, "invalid Host");

    // The target.
    row("control character in the target", "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "control character or blank in the target");
    row("blank in the target", "GET /a b HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "control character or blank in the target");
    row("DEL in the target", "GET /a\x7f HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "control character or blank in the target");
    row("escape cut short", "GET /a%2 HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "malformed escape in the target");
    row("escape not hex", "GET /a%zz HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "malformed escape in the target");
    row("escaped NUL", "GET /list.txt%00.php HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "NUL in the target");
    row("target without a slash", "GET a HTTP/1.1\r\n" + kHost + "\r\n", 400, "malformed target");
    row("absolute target with '_'", "GET http://a_b/ HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "malformed target");
    row("absolute target stepping up", "GET http://a..b/ HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "malformed target");

    // The request line, read from the raw bytes.
    row("two blanks after the method", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", 400,
        "malformed request line");
    row("no fields, mixed line ends", "GET / HTTP/1.0\r\n\n", 400, "mixed line ends");
    row("method in lower case", "get / HTTP/1.1\r\n" + kHost + "\r\n", 400, "malformed method");
    row("method with a percent", "POS%T / HTTP/1.1\r\n" + kHost + "\r\n", 400, "malformed method");

    // Each field as it lies in the head. A folded field's name is no longer there, so the
    // field before it (or the request line) does not end where the next one begins.
    row("folded field", kGet + kHost + "X-A: a\r\n b\r\n\r\n", 400, "NUL in a header field");
    row("folded length", kGet + kHost + "Content-Length:\r\n 3\r\n\r\n", 400,
        "NUL in a header field");
    row("folded first field", kGet + "X-A: a\r\n b\r\n" + kHost + "\r\n", 400,
        "NUL or bare CR in the request line");
    row("empty name", kGet + kHost + ": v\r\n\r\n", 400, "NUL in a header field");
    row("blank before the colon", kGet + kHost + "Content-Length : 3\r\n\r\n", 400,
        "blank in a header field name");
    row("'@' in a name", kGet + kHost + "X@Y: v\r\n\r\n", 400, "invalid header field name");
    row("NUL in a value", bytes("GET / HTTP/1.1\r\nHost: a\r\nX-A: a\0b\r\n\r\n"), 400,
        "NUL in a header field");
    row("line starting with a NUL", bytes("GET / HTTP/1.1\r\nHost: a\r\n\0X: b\r\n\r\n"), 400,
        "NUL in a header field");
    row("bare CR in a field", kGet + kHost + "X-A: a\rContent-Length: 3\r\n\r\n", 400,
        "bare CR in a header field");
    row("CR CR LF", kGet + kHost + "X: b\r\r\n\r\n", 400, "bare CR in a header field");
    row("NUL before CR LF", bytes("GET / HTTP/1.1\r\nHost: a\0\r\nX: b\r\n\r\n"), 400,
        "mixed line ends");
    row("CR LF, then a line feed", kGet + "Host: a\nX: b\r\n\r\n", 400, "mixed line ends");
    row("last line ends apart", kGet + kHost + "X: b\n\r\n", 400, "mixed line ends");

    // The known fields' rules, and the whole head's.
    row("no Host", kGet + "\r\n", 400, "HTTP/1.1 without Host");
    row("two Hosts", kGet + kHost + kHost + "\r\n", 400, "more than one Host");
    row("two Hosts, apart in case", kGet + kHost + "HOST: a\r\n\r\n", 400, "more than one Host");
    row("Host with a slash", kGet + "Host: a/b\r\n\r\n", 400, "invalid Host");
    row("Host with a tab after it", kGet + "Host: a\t\r\n\r\n", 400, "invalid Host");
    row("Host stepping up", kGet + "Host: a..b\r\n\r\n", 400, "invalid Host");
    row("Host as IPv6 unclosed", kGet + "Host: [::1\r\n\r\n", 400, "invalid Host");
    row("two Expects", kGet + kHost + "Expect: 100-continue\r\nExpect: 100-continue\r\n\r\n", 400,
        "more than one Expect");
    row("two Authorizations", kGet + kHost + "Authorization: a\r\nauthorization: b\r\n\r\n", 400,
        "a field twice that is allowed once");
    row("two If-Ranges", kGet + kHost + "If-Range: a\r\nIf-Range: b\r\n\r\n", 400,
        "a field twice that is allowed once");
    row("field twice before two Hosts",
        kGet + kHost + kHost + "Content-Range: a\r\nContent-Range: b\r\n\r\n", 400,
        "a field twice that is allowed once");
    row("chunked and a blank", kGet + kHost + "Transfer-Encoding: chunked \r\n\r\n", 400,
        "unsupported Transfer-Encoding");
    // nginx reads no "chunked" after a tab (501); MHD would read chunks.
    row("a tab before chunked", kGet + kHost + "Transfer-Encoding:\tchunked\r\n\r\n", 501,
        "Transfer-Encoding after a tab");
    row("a space and a tab before chunked", kGet + kHost + "Transfer-Encoding: \tchunked\r\n\r\n",
        501, "Transfer-Encoding after a tab");
    row("a tab before another field's value", kGet + kHost + "X-A:\tb\r\n\r\n", 0);
    row("gzip, chunked", kGet + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400,
        "unsupported Transfer-Encoding");

    // The body's framing.
    row("chunked twice",
        kGet + kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
        "unsupported Transfer-Encoding");
    row("chunked in HTTP/1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
        "Transfer-Encoding in HTTP/1.0");
    row("length and chunked",
        kGet + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
        "both Content-Length and Transfer-Encoding");
    row("two lengths", kGet + kHost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", 400,
        "more than one Content-Length");
    // libmicrohttpd refuses these lengths itself before the front sees them; the rule stays.
    row("signed length", kGet + kHost + "Content-Length: +3\r\n\r\n", 400,
        "malformed Content-Length");
    row("length with blanks after it", kGet + kHost + "Content-Length: 3 \r\n\r\n", 0);
    row("expect without body", kGet + kHost + "Expect: 100-continue\r\n\r\n", 0, "", true);
    row("expect with a length of 0",
        kGet + kHost + "Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", 0, "", true);
    row("expect with body", kGet + kHost + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", 0);
    row("expect with chunks",
        kGet + kHost + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", 0);
}

void TestHeadRules::head()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QString, why);
    QFETCH(bool, complete);
    const std::unique_ptr<LaidOut> laid = lay_out(raw);
    QVERIFY2(laid, "libmicrohttpd would refuse this head itself");
    const HeadVerdict v = check_head(laid->head, FrontLimits{});
    QCOMPARE(QString::fromLatin1(v.why), why);
    QCOMPARE(v.status, status);
    QCOMPARE(v.complete, complete);
}

void TestHeadRules::trailer_data()
{
    QTest::addColumn<QByteArrayList>("fields"); // "name\0value" each
    QTest::addColumn<QString>("why");
    auto field = [](const char* name, const QByteArray& value) {
        return QByteArray(name) + '\0' + value;
    };
    QTest::newRow("none") << QByteArrayList() << QString();
    QTest::newRow("one") << QByteArrayList{field("X", "y")} << QString();
    QTest::newRow("empty value") << QByteArrayList{field("X", "")} << QString();
    QTest::newRow("empty name") << QByteArrayList{field("X", "y"), field("", "y")}
                                << QStringLiteral("invalid trailer field name");
    QTest::newRow("blank in a name")
        << QByteArrayList{field("X Y", "y")} << QStringLiteral("invalid trailer field name");
    QTest::newRow("bare CR in a value")
        << QByteArrayList{field("X", "a\rb")} << QStringLiteral("bare CR in a trailer field");
}

void TestHeadRules::trailer()
{
    QFETCH(QByteArrayList, fields);
    QFETCH(QString, why);
    std::vector<HeadField> trailer;
    for (const QByteArray& f : fields) {
        const qsizetype nul = f.indexOf('\0');
        trailer.push_back(
            {f.constData(), size_t(nul), f.constData() + nul + 1, size_t(f.size() - nul - 1)});
    }
    const char* fault = check_trailer(trailer);
    QCOMPARE(fault ? QString::fromLatin1(fault) : QString(), why);
}

// The words the exchange reads in a head.
void TestHeadRules::words()
{
    QVERIFY(has_token("close", "close"));
    QVERIFY(has_token("keep-alive, Close", "close"));
    QVERIFY(has_token(" te ,\tclose\t", "close"));
    QVERIFY(!has_token("closed", "close"));
    QVERIFY(!has_token("", "close"));
    auto authority = [](std::string_view target) {
        const std::optional<std::string_view> a = authority_of_absolute(target);
        return a ? QString::fromLatin1(a->data(), qsizetype(a->size())) : QString();
    };
    QCOMPARE(authority("HTTP://a.example:80/x"), QStringLiteral("a.example:80"));
    QCOMPARE(authority("https://a?q"), QStringLiteral("a"));
    QVERIFY(authority("/x").isNull());
    QCOMPARE(QString::fromStdString(path_of_absolute("http://a/x/y")), QStringLiteral("/x/y"));
    QCOMPARE(QString::fromStdString(path_of_absolute("http://a")), QStringLiteral("/"));
    QCOMPARE(QString::fromStdString(path_of_absolute("/x")), QStringLiteral("/x"));
}

QTEST_APPLESS_MAIN(TestHeadRules)
#include "tst_head_rules.moc"
