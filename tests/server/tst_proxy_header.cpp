// The PROXY protocol header a TCP proxy writes first: both versions as a table of first
// bytes, whole, cut short and broken.
#include "front/proxy_header.h"

#include <QTest>

using namespace velmora::server;

namespace {

// The length is given because the signature holds a zero byte at index 4; built from the literal
// alone, the array would end there with four bytes.
const QByteArray kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// A version 2 header: signature, version and command, family and transport, the length of
// `rest`, then `rest`.
QByteArray v2(unsigned char ver_cmd, unsigned char fam, const QByteArray& rest)
{
    // The length goes out as two bytes, high one first: 12 bytes of `rest` give 00 0C, and `rest`
    // has to stay below 65536 bytes to fit. Signature, two bytes and length make 16, so a header
    // is 16 + rest.size() bytes long.
    QByteArray h = kSig;
    h.append(char(ver_cmd)).append(char(fam));
    h.append(char(rest.size() >> 8)).append(char(rest.size() & 0xFF));
    return h + rest;
}

QByteArray ipv4_pair()
{
    // 192.0.2.7:56324 -> 198.51.100.1:443
    return QByteArray("\xC0\x00\x02\x07\xC6\x33\x64\x01\xDC\x04\x01\xBB", 12);
}

QByteArray ipv6_pair()
{
    // 2001:db8::5 to ::1, port 443 on both sides. Starting from 16 zero bytes, only the non-zero
    // ones are set; the block is 16 + 16 + 4 = 36 bytes.
    QByteArray src(16, '\0'), dst(16, '\0');
    src[0] = char(0x20), src[1] = char(0x01), src[2] = char(0x0d), src[3] = char(0xb8);
    src[15] = char(0x05);
    dst[15] = char(0x01);
    return src + dst + QByteArray("\x01\xBB\x01\xBB", 4);
}

} // namespace

// QtTest pairs parse_data() with parse() by name and runs parse() once for each row.
class TestProxyHeader : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void everyPrefixWaits();
};

void TestProxyHeader::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state"); // ProxyHeader::State
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("client"); // null: none named
    const int more = int(ProxyHeader::State::NeedMore), ok = int(ProxyHeader::State::Done),
              bad = int(ProxyHeader::State::Bad);
    // Null, not merely empty: parse() takes a null string to mean that the result must hold no
    // client.
    const QString none;
    const QByteArray get = "GET / HTTP/1.1\r\n";

    // The 45 counts the line with its CR LF and leaves out the 16 bytes of request behind it, so a
    // caller knows where the payload starts.
    QTest::newRow("v1 TCP4, then the request")
        << "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n" + get << ok << 45 << "192.0.2.7";
    // The client comes back rewritten, lower case and with its zeros collapsed, while the length
    // still counts the 42 bytes as they were sent.
    QTest::newRow("v1 TCP6 in canonical form")
        << QByteArray("PROXY TCP6 2001:DB8:0::5 2001:db8::1 1 2\r\n") << ok << 42 << "2001:db8::5";
    // What follows UNKNOWN is passed over up to the line end, so it counts towards the length but
    // names nobody.
    QTest::newRow("v1 UNKNOWN: the proxy's own")
        << QByteArray("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n") << ok << 35 << none;
    QTest::newRow("v1 UNKNOWN alone") << QByteArray("PROXY UNKNOWN\r\n") << ok << 15 << none;
    QTest::newRow("v1 cut short") << QByteArray("PROXY TCP4 192.0.2.7 198.5") << more << 0 << none;
    QTest::newRow("v1 signature cut short") << QByteArray("PRO") << more << 0 << none;
    QTest::newRow("nothing yet") << QByteArray() << more << 0 << none;
    // The longest line a proxy writes: both addresses as long as IPv6 text gets.
    const QByteArray longest = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 "
                               "fff:0fff:0fff:0fff:0fff:0fff:1.2.3.4 65535 65535\r\n";
    QTest::newRow("v1 at its bound of 107 bytes")
        << longest << ok << 107 << "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // Only the second address starts with " fff:", so the replacement adds a single byte, making
    // 108.
    QTest::newRow("v1 one byte over its bound")
        << QByteArray(longest).replace(" fff:", " 0fff:") << bad << 0 << none;
    // 11 + 120 = 131 bytes without a line end. Asking for more here would let a peer that never
    // ends its line keep the reader waiting.
    QTest::newRow("v1 without its line end past 107 bytes")
        << "PROXY TCP4 " + QByteArray(120, '1') << bad << 0 << none;
    QTest::newRow("v1 address of the other family")
        << QByteArray("PROXY TCP4 2001:db8::5 198.51.100.1 1 2\r\n") << bad << 0 << none;
    QTest::newRow("v1 port out of range")
        << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 65536 443\r\n") << bad << 0 << none;
    QTest::newRow("v1 port with a leading zero")
        << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 0443 443\r\n") << bad << 0 << none;
    QTest::newRow("v1 a field too many")
        << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n") << bad << 0 << none;
    QTest::newRow("v1 two blanks")
        << QByteArray("PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n") << bad << 0 << none;
    QTest::newRow("v1 lower case")
        << QByteArray("proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n") << bad << 0 << none;
    // The first byte already fits neither signature, so the answer is Bad and not NeedMore,
    // however few bytes have come.
    QTest::newRow("a request with no header") << get << bad << 0 << none;
    QTest::newRow("a TLS hello with no header")
        << QByteArray("\x16\x03\x01\x02\x00\x01", 6) << bad << 0 << none;

    QTest::newRow("v2 PROXY TCP over IPv4, then TLS")
        << v2(0x21, 0x11, ipv4_pair()) + QByteArray("\x16\x03\x01", 3) << ok << 28 << "192.0.2.7";
    QTest::newRow("v2 PROXY TCP over IPv6")
        << v2(0x21, 0x21, ipv6_pair()) << ok << 52 << "2001:db8::5";
    // The length field covers the TLVs too: 16 + 12 + 4 = 32, all of it to be skipped before the
    // payload.
    QTest::newRow("v2 with TLVs after the addresses")
        << v2(0x21, 0x11, ipv4_pair() + QByteArray("\x04\x00\x01\x00", 4)) << ok << 32
        << "192.0.2.7";
    QTest::newRow("v2 LOCAL: the proxy's own") << v2(0x20, 0x00, {}) << ok << 16 << none;
    QTest::newRow("v2 UDP: no client to count") << v2(0x21, 0x12, ipv4_pair()) << ok << 28 << none;
    // 16 bytes of fixed part and 4 of the 12 announced, so the rest is still to come.
    QTest::newRow("v2 cut short in its addresses")
        << v2(0x21, 0x11, ipv4_pair()).left(20) << more << 0 << none;
    QTest::newRow("v2 signature cut short") << kSig.left(5) << more << 0 << none;
    // Nothing is cut here: the length field itself says 8, and two IPv4 addresses with ports need
    // 12, so waiting would not help.
    QTest::newRow("v2 addresses shorter than the family's")
        << v2(0x21, 0x11, ipv4_pair().left(8)) << bad << 0 << none;
    QTest::newRow("v2 version 1 in the version bits")
        << v2(0x11, 0x11, ipv4_pair()) << bad << 0 << none;
    QTest::newRow("v2 unknown command") << v2(0x22, 0x11, ipv4_pair()) << bad << 0 << none;
    // 16 + 12 + (bound - 28) is exactly the bound; the next row has one filler byte more.
    QTest::newRow("v2 at the bound")
        << v2(0x21, 0x11, ipv4_pair() + QByteArray(int(kMaxProxyHeader) - 28, '\0')) << ok
        << int(kMaxProxyHeader) << "192.0.2.7";
    QTest::newRow("v2 one over the bound")
        << v2(0x21, 0x11, ipv4_pair() + QByteArray(int(kMaxProxyHeader) - 27, '\0')) << bad << 0
        << none;
}

void TestProxyHeader::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    QFETCH(int, length);
    QFETCH(QString, client);
    // The size is passed along because version 2 bytes contain zeros.
    const ProxyHeader h = parse_proxy_header(std::string_view(bytes.constData(), bytes.size()));
    QCOMPARE(int(h.state), state);
    // For NeedMore and Bad the rows' length of 0 and null client are only fillers and are not
    // compared.
    if (h.state != ProxyHeader::State::Done)
        return;
    QCOMPARE(int(h.length), length);
    QCOMPARE(h.client.has_value(), !client.isNull());
    if (h.client)
        QCOMPARE(QString::fromStdString(*h.client), client);
}

// However the header is cut into reads, every prefix of it waits for more, and the whole
// gives the same answer.
void TestProxyHeader::everyPrefixWaits()
{
    // Prefixes run from 0 bytes to one short of the whole, so the version 1 line is also tried
    // ending in a bare CR, which must still wait.
    for (const QByteArray& whole : {QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n"),
                                    v2(0x21, 0x21, ipv6_pair())}) {
        for (qsizetype n = 0; n < whole.size(); ++n)
            QCOMPARE(int(parse_proxy_header(std::string_view(whole.constData(), size_t(n))).state),
                     int(ProxyHeader::State::NeedMore));
        QCOMPARE(int(parse_proxy_header(std::string_view(whole.constData(), whole.size())).state),
                 int(ProxyHeader::State::Done));
    }
}

// The class with Q_OBJECT lives in this source file, so its moc output has to be included here,
// after the class.
QTEST_GUILESS_MAIN(TestProxyHeader)
#include "tst_proxy_header.moc"
