// The exchange over https against a real TLS server on the loopback interface: a
// certificate the client can verify carries the request; one it cannot (signed by
// itself or by an unknown authority, for another name, expired) ends the exchange as ""
// before any HTTP is spoken, as quickly as a refused connection.
#include "platform/tunables.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "support/tls_loopback.h"
#include "utility/mycode.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

using namespace velmora;
using namespace velmora::test;
using mycode::XMLHttpRequest;

namespace {
constexpr int kPhaseMs = 400;
// A refused certificate ends at once; this only bounds a loaded machine.
constexpr qint64 kQuickMs = 3000;
constexpr qint64 kLatestMs = 4 * kPhaseMs + 4000;
} // namespace

class TestHttps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void trustedCertificateCarriesTheRequest();
    void unverifiableCertificateFails_data();
    void unverifiableCertificateFails();
    void silentServerEndsWithinTheTimeOut();
    void redirectToHttpsIsFollowed();

private:
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<TestCa> otherCa;
    std::unique_ptr<LoopbackServer> srv;
};

void TestHttps::initTestCase()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    ca = std::make_unique<TestCa>();
    otherCa = std::make_unique<TestCa>();
    QVERIFY(ca->isValid() && otherCa->isValid());
    // The test's authority joins the trust the client finds on the system: the client
    // itself carries no setting for it.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(ca->authority());
    QSslConfiguration::setDefaultConfiguration(conf);
    reset_tunables();
    tunables().http_phase_timeout_ms = kPhaseMs;
    srv = std::make_unique<LoopbackServer>();
    QVERIFY2(srv->isListening(), qPrintable(srv->errorString()));
}

void TestHttps::cleanupTestCase()
{
    srv.reset();
    reset_tunables();
}

void TestHttps::init()
{
    srv->clearRequests();
    srv->route("/m/gjc2/list.txt", Reply::ok("[ok]over tls"));
}

void TestHttps::trustedCertificateCarriesTheRequest()
{
    TlsLoopback tls(*srv, ca->cert(QStringLiteral("good"), QStringLiteral("IP:127.0.0.1")));
    QVERIFY2(tls.isListening(), qPrintable(tls.errorString()));
    QCOMPARE(XMLHttpRequest("GET", tls.url("/m/gjc2/list.txt"), ""),
             QStringLiteral("[ok]over tls"));
    srv->route("/m/gjc2/tijiao.asp", Reply::ok("[*]login_ok[*]123456[*]"));
    QCOMPARE(XMLHttpRequest("POST", tls.url("/m/gjc2/tijiao.asp"), "[*]1[*]"),
             QStringLiteral("[*]login_ok[*]123456[*]"));
    QCOMPARE(srv->requestCount(), 2);
    const HttpRequest post = srv->requests().value(1);
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.body, QByteArray("id=%5B*%5D1%5B*%5D"));
    QCOMPARE(post.header("Host"), "127.0.0.1:" + QByteArray::number(tls.port()));
    QCOMPARE(tls.handshakes(), 2); // one connection per exchange
}

void TestHttps::unverifiableCertificateFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("signed by itself") << "self";
    QTest::newRow("signed by an authority the system does not hold") << "unknown";
    QTest::newRow("for another address") << "address";
    QTest::newRow("for a name, asked by address") << "name";
    QTest::newRow("expired") << "expired";
}

void TestHttps::unverifiableCertificateFails()
{
    QFETCH(QString, kind);
    const QString ip = QStringLiteral("IP:127.0.0.1");
    CertFiles files;
    if (kind == "self")
        files = ca->selfSigned(QStringLiteral("self"), ip);
    else if (kind == "unknown")
        files = otherCa->cert(QStringLiteral("stranger"), ip);
    else if (kind == "address")
        files = ca->cert(QStringLiteral("elsewhere"), QStringLiteral("IP:127.0.0.2"));
    else if (kind == "name")
        files = ca->cert(QStringLiteral("named"), QStringLiteral("DNS:a.velmora.test"));
    else
        files = ca->cert(QStringLiteral("expired"), ip, -1);
    TlsLoopback tls(*srv, files);
    QVERIFY2(tls.isListening(), qPrintable(tls.errorString()));

    QElapsedTimer t;
    t.start();
    QCOMPARE(XMLHttpRequest("GET", tls.url("/m/gjc2/list.txt"), ""), QString());
    QCOMPARE(XMLHttpRequest("POST", tls.url("/m/gjc2/tijiao.asp"), "x"), QString());
    QVERIFY2(t.elapsed() < kQuickMs, qPrintable(QString::number(t.elapsed())));
    QVERIFY(tls.waitForHandshakes(2));
    QCOMPARE(tls.failedHandshakes(), 2);
    QCOMPARE(tls.handshakes(), 0);
    QCOMPARE(srv->requestCount(), 0); // nothing of the request left the client
}

void TestHttps::silentServerEndsWithinTheTimeOut()
{
    // A plain server waits for a request line that never comes: the client's hello goes
    // unanswered, and the phase time-out ends the exchange.
    QElapsedTimer t;
    t.start();
    QString https = srv->url("/m/gjc2/list.txt");
    https.replace(0, 4, QStringLiteral("https"));
    QCOMPARE(XMLHttpRequest("GET", https, ""), QString());
    QVERIFY2(t.elapsed() >= kPhaseMs * 9 / 10, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(t.elapsed() < kLatestMs, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(srv->requestCount(), 0);
}

void TestHttps::redirectToHttpsIsFollowed()
{
    TlsLoopback tls(*srv, ca->cert(QStringLiteral("good"), QStringLiteral("IP:127.0.0.1")));
    srv->route("/old", Reply::redirect(tls.url("/m/gjc2/list.txt").toLatin1()));
    QCOMPARE(XMLHttpRequest("GET", srv->url("/old"), ""), QStringLiteral("[ok]over tls"));
    // And never back from an encrypted address to a plain one.
    srv->route("/back", Reply::redirect(srv->url("/m/gjc2/list.txt").toLatin1()));
    QCOMPARE(XMLHttpRequest("GET", tls.url("/back"), ""), QString());
    QCOMPARE(tls.handshakes(), 2);
}

QTEST_MAIN(TestHttps)
#include "tst_https.moc"
