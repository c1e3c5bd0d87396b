// The client's address behind a trusted proxy: the parsing of the networks and of the
// headers as tables, then the real server counting, logging and storing per client.
#include "front/forwarded.h"
#include "server_fixture.h"
#include "server_process.h"

#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>

using namespace velmora::server;

namespace {

// Text in the test tables: "|" separates header fields of one name.
std::vector<std::string> fields(const QString& text)
{
    // A null text gives an empty vector, so no such field came. A text that is empty but not null
    // splits into one empty piece, so the field came without a value. The clientAddress table
    // needs both cases.
    std::vector<std::string> out;
    if (text.isNull())
        return out;
    for (const QString& f : text.split(u'|'))
        out.push_back(f.toStdString());
    return out;
}

} // namespace

// Qt Test calls each private slot in the order declared here and runs a slot once per row of the
// slot of the same name ending in _data. The first four pairs call the parsing functions directly;
// the three slots without a table each start a server process of their own.
class TestForwarded : public QObject {
    Q_OBJECT
private slots:
    void networks_data();
    void networks();
    void node_data();
    void node();
    void clientAddress_data();
    void clientAddress();
    void headerNames_data();
    void headerNames();

    void limitsCountEachForwardedClient();
    void untrustedPeersHeadersAreIgnored();
    void trustedProxyIsExemptFromThePerPeerConnectionLimit();
};

// A row is one list of networks and one address looked up in it. Where valid is false the parse
// must fail, so networks() returns before it reads the address and inside columns.
void TestForwarded::networks_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("inside");
    // An empty list parses and holds nobody, not even the loopback address: without the option no
    // peer counts as a proxy.
    QTest::newRow("none") << ""
                          << "127.0.0.1" << true << false;
    QTest::newRow("one address") << "192.0.2.7"
                                 << "192.0.2.7" << true << true;
    QTest::newRow("one address, another") << "192.0.2.7"
                                          << "192.0.2.8" << true << false;
    QTest::newRow("/8") << "10.0.0.0/8"
                        << "10.255.1.2" << true << true;
    QTest::newRow("/8, outside") << "10.0.0.0/8"
                                 << "11.0.0.1" << true << false;
    QTest::newRow("/20 at its edge") << "172.16.0.0/20"
                                     << "172.16.15.255" << true << true;
    QTest::newRow("/20 past its edge") << "172.16.0.0/20"
                                       << "172.16.16.0" << true << false;
    QTest::newRow("host bits ignored") << "10.1.2.3/8"
                                       << "10.9.9.9" << true << true;
    QTest::newRow("/0 is everyone of a family") << "0.0.0.0/0"
                                                << "203.0.113.1" << true << true;
    QTest::newRow("second of a list, blanks") << " 10.0.0.0/8 , 127.0.0.1 "
                                              << "127.0.0.1" << true << true;
    QTest::newRow("IPv6 /32") << "2001:db8::/32"
                              << "2001:db8:1::5" << true << true;
    QTest::newRow("IPv6 /32, outside") << "2001:db8::/32"
                                       << "2001:db9::5" << true << false;
    // A prefix of zero bits matches within its own family alone. An operator who trusts ::/0 has
    // not thereby trusted any IPv4 peer.
    QTest::newRow("IPv6 net, IPv4 address") << "::/0"
                                            << "127.0.0.1" << true << false;
    // 127 of 128 bits are fixed, so the network is the pair fe80:: and fe80::1. It checks a mask
    // that ends one bit before the end of the address.
    QTest::newRow("IPv6 /127") << "fe80::/127"
                               << "fe80::1" << true << true;
    QTest::newRow("prefix too long") << "10.0.0.0/33"
                                     << "" << false << false;
    QTest::newRow("prefix not a number") << "10.0.0.0/x"
                                         << "" << false << false;
    // A slash with nothing behind it is an error. Read as 0 it would trust every IPv4 address, and
    // read as no prefix it would hide a typing mistake.
    QTest::newRow("empty prefix") << "10.0.0.0/"
                                  << "" << false << false;
    QTest::newRow("a name") << "proxy.example"
                            << "" << false << false;
    // One bad piece refuses the whole list, although a list that is empty altogether is valid.
    QTest::newRow("an empty piece") << "10.0.0.1,,10.0.0.2"
                                    << "" << false << false;
    QTest::newRow("address with a port") << "10.0.0.1:80"
                                         << "" << false << false;
}

void TestForwarded::networks()
{
    QFETCH(QString, list);
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QFETCH(bool, inside);
    std::string error;
    const auto t = TrustedProxies::parse(list.toStdString(), &error);
    QCOMPARE(t.has_value(), valid);
    // A refused list must come with a text in error, and there is nothing to look an address up
    // in, so the row ends here.
    if (!t) {
        QVERIFY(!error.empty());
        return;
    }
    // The view points into a temporary string that lives until the end of this expression. Kept in
    // a variable of its own, the view would outlive its text.
    QCOMPARE(t->contains(std::string_view(address.toStdString())), inside);
}

void TestForwarded::node_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("address"); // null: none
    QTest::newRow("IPv4") << "192.0.2.60"
                          << "192.0.2.60";
    QTest::newRow("IPv4 and port") << "192.0.2.60:4711"
                                   << "192.0.2.60";
    QTest::newRow("quoted IPv4 and port") << "\"192.0.2.60:4711\""
                                          << "192.0.2.60";
    QTest::newRow("IPv6 in brackets, quoted") << "\"[2001:db8:cafe::17]\""
                                              << "2001:db8:cafe::17";
    // The result is the address in its usual spelling: brackets, port and quotes are gone and DB8
    // has become db8. One client therefore has one text, whatever spelling the proxy chose.
    QTest::newRow("IPv6, brackets and port") << "\"[2001:DB8:cafe::17]:4711\""
                                             << "2001:db8:cafe::17";
    QTest::newRow("IPv6 bare, as X-Forwarded-For has it") << "2001:db8::1"
                                                          << "2001:db8::1";
    QTest::newRow("unknown") << "unknown" << QString();
    QTest::newRow("obfuscated") << "_hidden" << QString();
    // Brackets belong to IPv6 addresses. An IPv4 address inside them gives no address at all; the
    // brackets are not simply taken off.
    QTest::newRow("IPv4 in brackets") << "[192.0.2.1]" << QString();
    QTest::newRow("bracket not closed") << "[2001:db8::1" << QString();
    QTest::newRow("port not a number") << "192.0.2.1:http" << QString();
    QTest::newRow("junk behind the brackets") << "[2001:db8::1]x" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("blanks around") << "  10.0.0.1 "
                                   << "10.0.0.1";
}

void TestForwarded::node()
{
    QFETCH(QString, node);
    QFETCH(QString, address);
    const auto got = forwarded_address(node.toStdString());
    // isNull() is the test for "no address", not isEmpty(), because the table marks a refusal with
    // a null string. The text is compared only if there is one.
    QCOMPARE(got.has_value(), !address.isNull());
    if (got)
        QCOMPARE(QString::fromStdString(*got), address);
}

// Each row sets up a peer, the networks trusted and the one field to be read, and names the client
// that must result. The peer itself is the answer whenever the field may not be read or has
// nothing usable at its right end.
void TestForwarded::clientAddress_data()
{
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<QString>("header"); // the field the operator names
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("xff");       // null: no such field
    QTest::addColumn<QString>("forwarded"); // null: no such field
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("otherOnly"); // the proxy sent only the field not named
    // A null string, which fields() turns into no field at all. Replacing it with "" would mean a
    // field that was sent empty, which is a case of its own below.
    const QString none;
    const QString proxy = "10.0.0.0/8";
    const QString xff = "x-forwarded-for";
    const QString fwd = "forwarded";
    QTest::newRow("untrusted peer, header ignored")
        << proxy << xff << "198.51.100.1"
        << "203.0.113.9" << none << "198.51.100.1" << false;
    QTest::newRow("untrusted peer, Forwarded ignored")
        << proxy << fwd << "198.51.100.1" << none << "for=203.0.113.9"
        << "198.51.100.1" << false;
    QTest::newRow("trusted peer, no header")
        << proxy << xff << "10.0.0.2" << none << none << "10.0.0.2" << false;
    QTest::newRow("trusted peer, one address") << proxy << xff << "10.0.0.2"
                                               << "203.0.113.9" << none << "203.0.113.9" << false;
    QTest::newRow("right-most untrusted is the client, what the client wrote is left of it")
        << proxy << xff << "10.0.0.2"
        << "1.2.3.4, 203.0.113.9" << none << "203.0.113.9" << false;
    QTest::newRow("trusted hops skipped")
        << proxy << xff << "10.0.0.2"
        << "203.0.113.9, 10.0.0.7" << none << "203.0.113.9" << false;
    QTest::newRow("two fields in order")
        << proxy << xff << "10.0.0.2"
        << "1.2.3.4|203.0.113.9, 10.1.1.1" << none << "203.0.113.9" << false;
    // When the walk runs out of addresses without leaving the trusted networks, the last one it
    // reached stands, here 10.0.0.9.
    QTest::newRow("all trusted: the left-most")
        << proxy << xff << "10.0.0.2"
        << "10.0.0.9, 10.0.0.7" << none << "10.0.0.9" << false;
    QTest::newRow("garbage from the proxy: the proxy")
        << proxy << xff << "10.0.0.2"
        << "not-an-address" << none << "10.0.0.2" << false;
    QTest::newRow("garbage behind a trusted hop: that hop")
        << proxy << xff << "10.0.0.2"
        << "junk, 10.0.0.7" << none << "10.0.0.7" << false;
    QTest::newRow("empty field") << proxy << xff << "10.0.0.2"
                                 << "" << none << "10.0.0.2" << false;
    QTest::newRow("IPv6 client") << proxy << xff << "10.0.0.2"
                                 << "2001:db8::5" << none << "2001:db8::5" << false;
    QTest::newRow("Forwarded for=") << proxy << fwd << "10.0.0.2" << none << "for=203.0.113.9"
                                    << "203.0.113.9" << false;
    QTest::newRow("Forwarded, quoted IPv6 and port, other pairs")
        << proxy << fwd << "10.0.0.2" << none << "proto=https;For=\"[2001:db8:cafe::17]:4711\";by=x"
        << "2001:db8:cafe::17" << false;
    QTest::newRow("Forwarded, hops as elements")
        << proxy << fwd << "10.0.0.2" << none << "for=1.2.3.4, for=203.0.113.9, for=10.0.0.7"
        << "203.0.113.9" << false;
    QTest::newRow("Forwarded unknown: the proxy")
        << proxy << fwd << "10.0.0.2" << none << "for=unknown"
        << "10.0.0.2" << false;
    QTest::newRow("Forwarded element without for=")
        << proxy << fwd << "10.0.0.2" << none << "for=203.0.113.9, proto=http"
        << "10.0.0.2" << false;
    QTest::newRow("Forwarded, a comma inside quotes")
        << proxy << fwd << "10.0.0.2" << none << "for=203.0.113.9;by=\"a,b\""
        << "203.0.113.9" << false;
    QTest::newRow("IPv6 proxy") << "::1/128" << xff << "::1"
                                << "203.0.113.9" << none << "203.0.113.9" << false;
    // A client's own field passed on by the proxy (nginx passes Forwarded through): only the
    // field the proxy sets is read, whichever came with it.
    QTest::newRow("X-Forwarded-For named: a forged Forwarded is not read")
        << proxy << xff << "10.0.0.2"
        << "198.51.100.77"
        << "for=203.0.113.9"
        << "198.51.100.77" << false;
    QTest::newRow("Forwarded named: a forged X-Forwarded-For is not read")
        << proxy << fwd << "10.0.0.2"
        << "203.0.113.9"
        << "for=198.51.100.77"
        << "198.51.100.77" << false;
    QTest::newRow("X-Forwarded-For named, the proxy sends only Forwarded: the proxy")
        << proxy << xff << "10.0.0.2" << none << "for=203.0.113.9"
        << "10.0.0.2" << true;
    QTest::newRow("Forwarded named, the proxy sends only X-Forwarded-For: the proxy")
        << proxy << fwd << "10.0.0.2"
        << "203.0.113.9" << none << "10.0.0.2" << true;
    // The flag asks for a trusted peer as well. Otherwise any stranger could set off the
    // operator's warning by sending the other field.
    QTest::newRow("untrusted peer with only the other field: no warning")
        << proxy << xff << "198.51.100.1" << none << "for=203.0.113.9"
        << "198.51.100.1" << false;
}

void TestForwarded::clientAddress()
{
    QFETCH(QString, trusted);
    QFETCH(QString, header);
    QFETCH(QString, peer);
    QFETCH(QString, xff);
    QFETCH(QString, forwarded);
    QFETCH(QString, client);
    QFETCH(bool, otherOnly);
    // A null pointer is passed because the lists in this table are all valid and no message is
    // wanted.
    auto t = TrustedProxies::parse(trusted.toStdString(), nullptr);
    QVERIFY(t);
    const auto h = parse_forwarded_header(header.toStdString());
    QVERIFY(h);
    // The field to read is a property of the trusted set and must be set before client_address is
    // called.
    t->set_header(*h);
    // The order matters: the X-Forwarded-For values come first, the Forwarded values second.
    // Swapped, the two would be read under each other's grammar.
    const ForwardedFields f{fields(xff), fields(forwarded)};
    // Starts as the opposite of the expected value, so the last comparison fails if the call
    // leaves the flag unwritten.
    bool other_only = !otherOnly;
    QCOMPARE(QString::fromStdString(client_address(*t, peer.toStdString(), f, &other_only)),
             client);
    QCOMPARE(other_only, otherOnly);
}

void TestForwarded::headerNames_data()
{
    QTest::addColumn<QString>("name");
    // The enumeration is held as an int so that -1 can stand for a refused name in the same
    // column.
    QTest::addColumn<int>("header"); // -1: refused
    QTest::newRow("x-forwarded-for") << "x-forwarded-for" << int(ForwardedHeader::XForwardedFor);
    QTest::newRow("any case") << "X-Forwarded-For" << int(ForwardedHeader::XForwardedFor);
    QTest::newRow("forwarded") << "forwarded" << int(ForwardedHeader::Forwarded);
    QTest::newRow("proxy-protocol") << "proxy-protocol" << int(ForwardedHeader::ProxyProtocol);
    QTest::newRow("another proxy's field") << "x-real-ip" << -1;
    QTest::newRow("empty") << "" << -1;
    // Blanks are not trimmed from the name, unlike those around the pieces of the list of
    // networks.
    QTest::newRow("with blanks") << " forwarded" << -1;
}

void TestForwarded::headerNames()
{
    QFETCH(QString, name);
    QFETCH(int, header);
    const auto got = parse_forwarded_header(name.toStdString());
    QCOMPARE(got ? int(*got) : -1, header);
}

namespace {

// A code request from `source` with an X-Forwarded-For of `forwarded_for` (none when empty):
// the status.
int ask_code_from(int port, const char* source, const std::string& forwarded_for,
                  const QString& install)
{
    const int fd = test_http::connect_to(port, source);
    // No connection and no reply both give -1, which equals no HTTP status, so the comparison in
    // the calling test fails with a plain number.
    if (fd < 0)
        return -1;
    const std::string body = form_body(code_request(install));
    std::string req = "POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!forwarded_for.empty())
        req += "X-Forwarded-For: " + forwarded_for + "\r\n";
    req += "\r\n" + body;
    test_http::send_all(fd, req);
    std::string buffer;
    const test_http::Result r = test_http::read_reply(fd, buffer);
    ::close(fd);
    return r ? r->status : -1;
}

// Counts through the whole run, so no two requests share an install id: the first is numbered
// 10001, the second 10002. The tests can then put a 429 down to the address and not to a repeated
// install.
int g_install = 0;
QString next_install()
{
    return QStringLiteral("24 Dec 2026 10:00:00*%1").arg(10000 + ++g_install);
}

} // namespace

void TestForwarded::limitsCountEachForwardedClient()
{
    ServerProcess s(
        {u"--trusted-proxies"_qs, u"127.0.0.2/32"_qs, u"--code-requests-per-peer"_qs, u"2"_qs});
    QVERIFY(s.port > 0);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(ask_code_from(s.port, "127.0.0.2", "203.0.113.1", next_install()), 200);
    QCOMPARE(ask_code_from(s.port, "127.0.0.2", "203.0.113.1", next_install()), 429);
    // Another customer behind the same proxy has limits of their own...
    QCOMPARE(ask_code_from(s.port, "127.0.0.2", "203.0.113.2", next_install()), 200);
    // ...and one who writes an address of their own is still counted where the proxy saw them.
    QCOMPARE(ask_code_from(s.port, "127.0.0.2", "203.0.113.9, 203.0.113.1", next_install()), 429);
    // The request log names the customers.
    s.process.terminate();
    // The log is read after the process has ended, so that all its output is there to be counted.
    QVERIFY(s.process.waitForFinished(10000));
    const QString log = QString::fromUtf8(s.process.readAllStandardError());
    // Four lines: two requests served and two refused, since a 429 is logged too. The leading
    // blank keeps the address from matching as the tail of a longer one.
    QCOMPARE(log.count(u" 203.0.113.1 POST /m/gjc2/tijiao.asp"_qs), 4);
    QCOMPARE(log.count(u" 203.0.113.2 POST /m/gjc2/tijiao.asp"_qs), 1);
    QVERIFY(!log.contains(u" 127.0.0.2 POST"_qs));
}

void TestForwarded::untrustedPeersHeadersAreIgnored()
{
    ServerProcess s(
        {u"--trusted-proxies"_qs, u"127.0.0.2/32"_qs, u"--code-requests-per-peer"_qs, u"2"_qs});
    QVERIFY(s.port > 0);
    // The same peer naming a new address each time is still the one peer.
    QCOMPARE(ask_code_from(s.port, "127.0.0.3", "203.0.113.1", next_install()), 200);
    QCOMPARE(ask_code_from(s.port, "127.0.0.3", "203.0.113.2", next_install()), 200);
    QCOMPARE(ask_code_from(s.port, "127.0.0.3", "203.0.113.3", next_install()), 429);
    s.process.terminate();
    QVERIFY(s.process.waitForFinished(10000));
    const QString log = QString::fromUtf8(s.process.readAllStandardError());
    QCOMPARE(log.count(u" 127.0.0.3 POST /m/gjc2/tijiao.asp"_qs), 3);
    QVERIFY(!log.contains(u"203.0.113."_qs));
}

void TestForwarded::trustedProxyIsExemptFromThePerPeerConnectionLimit()
{
    ServerProcess s({u"--trusted-proxies"_qs, u"127.0.0.2/32"_qs, u"--max-connections-per-peer"_qs,
                     u"2"_qs, u"--max-connections"_qs, u"6"_qs});
    QVERIFY(s.port > 0);
    // Asks without "Connection: close", so a connection that was served stays open and keeps its
    // place. The counts below rest on that.
    auto served = [&](int fd) {
        if (fd < 0)
            return false;
        test_http::send_all(fd, "GET /m/gjc2/list.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string buffer;
        const test_http::Result r = test_http::read_reply(fd, buffer);
        return r && r->status == 200;
    };
    std::vector<int> open;
    // The proxy holds more than a client may, up to the total.
    for (int i = 0; i < 4; ++i) {
        open.push_back(test_http::connect_to(s.port, "127.0.0.2"));
        QVERIFY2(served(open.back()), qPrintable(QString::number(i)));
    }
    // Any other address still has its limit of 2.
    for (int i = 0; i < 2; ++i) {
        open.push_back(test_http::connect_to(s.port, "127.0.0.3"));
        QVERIFY(served(open.back()));
    }
    open.push_back(test_http::connect_to(s.port, "127.0.0.3"));
    QVERIFY(!served(open.back()));
    // And the total holds for the proxy too: with 6 open, a seventh is served only because
    // a kept-alive connection gave way: an idle one of the address holding two (the proxy's
    // own never give way). Which of the two is a matter of microseconds.
    open.push_back(test_http::connect_to(s.port, "127.0.0.2"));
    QVERIFY(served(open.back()));
    // Asking again on the proxy's first four shows that none of them was closed to make room.
    for (size_t i : {0, 1, 2, 3})
        QVERIFY2(served(open[i]), qPrintable(QString::number(i)));
    int gave_way = 0;
    for (size_t i : {4, 5}) {
        bool closed = false;
        test_http::read_until_close(open[i], 200, &closed);
        gave_way += closed ? 1 : 0;
    }
    QCOMPARE(gave_way, 1);
    for (int fd : open)
        if (fd >= 0)
            ::close(fd);
}

// Creates the application object and runs the slots. The moc output is included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestForwarded)
#include "tst_forwarded.moc"
