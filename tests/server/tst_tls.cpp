// https in the server itself: the real executable with --tls-listen beside --listen, and
// real TLS clients (Qt's, and gnutls-cli for the versions Qt no longer offers).
#include "server_process.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace {

// A certificate authority of the test's own (tests/support/test_ca.sh).
bool ca(const QStringList& args)
{
    // True only when the script ends by itself with code 0 within 30 seconds. A bash that cannot
    // be started makes waitForFinished() return false, so that counts as a failure too.
    QProcess p;
    p.start(u"bash"_qs, QStringList{QStringLiteral(VELMORA_TEST_SUPPORT "/test_ca.sh")} + args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The https port from the banner, -1 when there is none yet.
int tls_port_of(ServerProcess& s)
{
    // The servers are started with port 0, so the number the system chose is known only from this
    // line. The path after it has to match as well: a banner read halfway through the number then
    // gives no match instead of a shortened port.
    const QRegularExpression re(u"https://127\\.0\\.0\\.1:(\\d+)/m/gjc2/"_qs);
    // Up to 100 rounds of at most 50 ms, about 5 seconds. The match comes before the wait because
    // the address may already be in the part of the banner read at start.
    for (int i = 0; i < 100; ++i) {
        const auto m = re.match(s.banner);
        if (m.hasMatch())
            return m.captured(1).toInt();
        s.process.waitForReadyRead(50);
        s.banner += QString::fromUtf8(s.process.readAllStandardOutput());
    }
    return -1;
}

// Waits for `text` on the server's standard error, which is kept in `seen`.
bool wait_for_stderr(ServerProcess& s, QString& seen, const QString& text)
{
    for (int i = 0; i < 100; ++i) {
        // Reading empties the process's buffer, so the pieces are gathered in `seen`: a text split
        // over two reads is still found, and the caller can show everything when the wait fails.
        seen += QString::fromUtf8(s.process.readAllStandardError());
        if (seen.contains(text))
            return true;
        s.process.waitForReadyRead(50);
    }
    return false;
}

// A TLS client on one connection, blocking, that trusts nothing and shows what it was sent.
struct TlsClient {
    QSslSocket socket;

    bool connect(int port)
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // The certificates come from the test's own authority, which the default configuration
        // does not know, so verification would end the handshake. The tests compare serial numbers
        // instead.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(conf);
        socket.connectToHostEncrypted(u"127.0.0.1"_qs, quint16(port));
        // False also when the server closes the connection before the handshake is done, which is
        // how perPeerLimitCountsHttpsToo() sees a refusal.
        return socket.waitForEncrypted(5000);
    }
    // One GET on this connection; the status line, "" when no full reply came.
    QByteArray get(const QByteArray& path)
    {
        // No "Connection: close" is sent, so the connection stays usable for the next get(). The
        // end of the reply therefore has to be found from its length, not from the server closing.
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray in;
        for (int i = 0; i < 100; ++i) {
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QRegularExpression len(u"(?i)content-length: *(\\d+)"_qs);
                const auto m = len.match(QString::fromLatin1(in.left(end)));
                // The body starts 4 bytes after `end`, past the blank line. With `end` at 100 and
                // a length of 20, the reply is whole at 124 bytes. A reply without Content-Length
                // never counts as whole and ends as "".
                if (m.hasMatch() && in.size() >= end + 4 + m.captured(1).toLongLong())
                    return in.left(in.indexOf("\r\n"));
            }
            // A wait that merely timed out goes on to the next round; the loop is left early only
            // when the socket is no longer connected.
            if (!socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
                break;
            in += socket.readAll();
        }
        return {};
    }
    // The certificate shown in this connection's own handshake. It stays the same when the server
    // later loads another, which the renewal test relies on.
    QByteArray serial() const { return socket.peerCertificate().serialNumber(); }
};

QByteArray serial_of(const QString& pem)
{
    // A missing or unreadable file gives an empty list, and value(0) then a null certificate
    // instead of an access out of range.
    return QSslCertificate::fromPath(pem).value(0).serialNumber();
}

} // namespace

// Each test row starts a server process of its own, while the authority and the first certificate
// in `dir` are shared. Qt Test runs initTestCase() before the rest, and a test's _data slot before
// its rows. Tests that replace or damage a certificate or key work on copies, so that the shared
// pair stays good for the tests after them.
class TestTls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void plainAndHttpsSideBySide();
    void versions_data();
    void versions();
    void suites_data();
    void suites();
    void sessionResumes_data();
    void sessionResumes();
    void keyFileMode_data();
    void keyFileMode();
    void renewalOnSighupKeepsOpenConnections();
    void badNewPairKeepsTheOldOne_data();
    void badNewPairKeepsTheOldOne();
    void slowHandshakeIsCut_data();
    void slowHandshakeIsCut();
    void perPeerLimitCountsHttpsToo();

private:
    // Starts `s` with the shared pair and an https port chosen by the system; `extra` is appended
    // to the arguments.
    bool start(ServerProcess& s, const QStringList& extra = {});
    QTemporaryDir dir;
    // Paths of the shared pair in `dir`, empty until initTestCase() has run.
    QString cert;
    QString key;
};

namespace {

// Whether gnutls-cli, offering `priority` alone, completes a handshake with 127.0.0.1:port;
// what it said goes to `out`.
bool handshake(const QString& cli, int port, const QString& priority, QString* out)
{
    QProcess p;
    p.start(cli, {u"--insecure"_qs, u"--priority"_qs, priority, u"-p"_qs, QString::number(port),
                  u"127.0.0.1"_qs});
    if (!p.waitForStarted())
        return false;
    // With its input at an end, gnutls-cli finishes after the handshake instead of waiting for
    // something to send.
    p.closeWriteChannel();
    p.waitForFinished(10000);
    *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    // Both are asked for: the exit code shows that the session ended without an error, the text
    // that a handshake really took place.
    return p.exitCode() == 0 && out->contains(u"Handshake was completed"_qs);
}

} // namespace

void TestTls::initTestCase()
{
    // The authority has to exist before it can sign. A failure here makes Qt Test skip the test
    // functions, which would have no pair to start with.
    QVERIFY(ca({u"make"_qs, dir.path()}));
    QVERIFY(ca({u"cert"_qs, dir.path(), u"one"_qs, u"IP:127.0.0.1"_qs}));
    cert = dir.filePath(u"one.pem"_qs);
    key = dir.filePath(u"one.key"_qs);
}

bool TestTls::start(ServerProcess& s, const QStringList& extra)
{
    // The database lies in the process's own directory, so servers of different rows share no
    // data.
    return s.start(QStringList{u"--db"_qs, s.dir.filePath(u"server.sqlite"_qs), u"--tls-listen"_qs,
                               u"127.0.0.1:0"_qs, u"--tls-cert"_qs, cert, u"--tls-key"_qs, key} +
                   extra);
}

void TestTls::plainAndHttpsSideBySide()
{
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(start(s));
    const int tls = tls_port_of(s);
    // Two different ports show that https has a listener of its own beside the plain one.
    QVERIFY(tls > 0 && tls != s.port);
    TlsClient c;
    QVERIFY(c.connect(tls));
    QCOMPARE(c.serial(), serial_of(cert));
    QCOMPARE(c.get("/m/gjc2/list.txt"), QByteArray("HTTP/1.1 200 OK"));
    // Kept alive, as plain HTTP is.
    QCOMPARE(c.get("/m/gjc2/pic_show.html"), QByteArray("HTTP/1.1 200 OK"));
    // An error reply must not end the connection either; the socket's state is checked right
    // after.
    QCOMPARE(c.get("/m/gjc2/none"), QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
    // And plain HTTP still on its own port.
    QTcpSocket plain;
    plain.connectToHost(u"127.0.0.1"_qs, quint16(s.port));
    QVERIFY(plain.waitForConnected(5000));
    // Here the server is asked to close, so the loop below can read until nothing more comes,
    // without looking at lengths.
    plain.write("GET /m/gjc2/list.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray got;
    while (plain.waitForReadyRead(2000))
        got += plain.readAll();
    QVERIFY(got.startsWith("HTTP/1.1 200 OK"));
}

void TestTls::versions_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("TLS 1.3") << "VERS-TLS1.3" << true;
    QTest::newRow("TLS 1.2") << "VERS-TLS1.2" << true;
    QTest::newRow("TLS 1.1") << "VERS-TLS1.1" << false;
    QTest::newRow("TLS 1.0") << "VERS-TLS1.0" << false;
}

void TestTls::versions()
{
    QFETCH(QString, version);
    QFETCH(bool, accepted);
    const QString cli = QStandardPaths::findExecutable(u"gnutls-cli"_qs);
    if (cli.isEmpty())
        QSKIP("gnutls-cli is not installed (scripts/setup installs gnutls-bin)");
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(start(s));
    const int tls = tls_port_of(s);
    QVERIFY(tls > 0);
    // A client that offers that version alone, so that the answer is the server's choice.
    QString out;
    // For TLS 1.2 the priority is "NORMAL:-VERS-ALL:+VERS-TLS1.2": the usual ciphers, with each
    // version taken away and one put back.
    QVERIFY2(handshake(cli, tls, u"NORMAL:-VERS-ALL:+"_qs + version, &out) == accepted,
             qPrintable(out));
}

// The suites offered are Mozilla's intermediate profile's, with an RSA certificate and an
// elliptic-curve one alike: a client that offers one suite alone is served only for the
// forward-secret AEAD ones.
void TestTls::suites_data()
{
    QTest::addColumn<bool>("rsa");      // the certificate's key
    QTest::addColumn<QString>("offer"); // the client's priorities
    QTest::addColumn<bool>("accepted");
    // NONE starts from an empty list, so a row offers just what it adds. The TLS 1.2 base already
    // has the groups, which leaves key exchange, cipher and MAC to decide the outcome; the TLS 1.3
    // base leaves the group out, for the rows to name.
    const QString v12 = u"NONE:+VERS-TLS1.2:+SIGN-ALL:+CTYPE-X509:+COMP-NULL:+GROUP-ALL:"_qs;
    const QString v13 = u"NONE:+VERS-TLS1.3:+SIGN-ALL:+CTYPE-X509:+COMP-NULL:+AEAD:"_qs;
    QTest::newRow("RSA: ECDHE with AES-GCM")
        << true << v12 + u"+ECDHE-RSA:+AES-128-GCM:+AEAD"_qs << true;
    QTest::newRow("RSA: ECDHE with ChaCha20")
        << true << v12 + u"+ECDHE-RSA:+CHACHA20-POLY1305:+AEAD"_qs << true;
    // Refused for its key exchange: the cipher is the same AES-GCM as in the first row, but static
    // RSA has no forward secrecy.
    QTest::newRow("RSA: static RSA key exchange")
        << true << v12 + u"+RSA:+AES-128-GCM:+AEAD"_qs << false;
    QTest::newRow("RSA: finite-field DHE")
        << true << v12 + u"+DHE-RSA:+AES-128-GCM:+AEAD"_qs << false;
    // The reverse case: the key exchange is one that is accepted, and the CBC cipher, not being
    // AEAD, is what rules it out.
    QTest::newRow("RSA: ECDHE with CBC and SHA-1")
        << true << v12 + u"+ECDHE-RSA:+AES-128-CBC:+SHA1"_qs << false;
    QTest::newRow("RSA: ECDHE with CBC and SHA-256")
        << true << v12 + u"+ECDHE-RSA:+AES-128-CBC:+SHA256"_qs << false;
    QTest::newRow("EC: ECDHE with AES-GCM")
        << false << v12 + u"+ECDHE-ECDSA:+AES-256-GCM:+AEAD"_qs << true;
    QTest::newRow("EC: ECDHE with CBC")
        << false << v12 + u"+ECDHE-ECDSA:+AES-128-CBC:+SHA1"_qs << false;
    QTest::newRow("TLS 1.3 over X25519") << false << v13 + u"+AES-128-GCM:+GROUP-X25519"_qs << true;
    QTest::newRow("TLS 1.3 over P-256")
        << true << v13 + u"+AES-256-GCM:+GROUP-SECP256R1"_qs << true;
    // The cipher is accepted over X25519 above, so the refusal comes from the group, the only one
    // this client offers.
    QTest::newRow("TLS 1.3 over a finite-field group")
        << false << v13 + u"+AES-128-GCM:+GROUP-FFDHE2048"_qs << false;
}

void TestTls::suites()
{
    QFETCH(bool, rsa);
    QFETCH(QString, offer);
    QFETCH(bool, accepted);
    const QString cli = QStandardPaths::findExecutable(u"gnutls-cli"_qs);
    const QString openssl = QStandardPaths::findExecutable(u"openssl"_qs);
    if (cli.isEmpty() || openssl.isEmpty())
        QSKIP("gnutls-cli or openssl is not installed (scripts/setup installs them)");
    // Kept in the shared directory: the first RSA row makes the pair and later ones find it there.
    const QString rsa_cert = dir.filePath(u"rsa.pem"_qs), rsa_key = dir.filePath(u"rsa.key"_qs);
    if (rsa && !QFile::exists(rsa_cert)) {
        QProcess gen;
        // Self-signed, which is enough as handshake() does not verify. With -nodes the key is
        // written without a passphrase, so the server can read it unattended.
        gen.start(openssl, {u"req"_qs, u"-x509"_qs, u"-newkey"_qs, u"rsa:2048"_qs, u"-nodes"_qs,
                            u"-keyout"_qs, rsa_key, u"-out"_qs, rsa_cert, u"-days"_qs, u"2"_qs,
                            u"-subj"_qs, u"/CN=127.0.0.1"_qs});
        QVERIFY(gen.waitForFinished(30000) && gen.exitCode() == 0);
        // The server refuses a key that others may read (see keyFileMode()), so the mode is set
        // here and not left to the umask or the tool.
        QFile(rsa_key).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    ServerProcess s{ServerProcess::Later{}};
    // Not through start(), which passes the shared pair: the row decides which certificate is
    // served.
    QVERIFY(s.start({u"--db"_qs, s.dir.filePath(u"server.sqlite"_qs), u"--tls-listen"_qs,
                     u"127.0.0.1:0"_qs, u"--tls-cert"_qs, rsa ? rsa_cert : cert, u"--tls-key"_qs,
                     rsa ? rsa_key : key}));
    const int tls = tls_port_of(s);
    QVERIFY(tls > 0);
    QString out;
    QVERIFY2(handshake(cli, tls, offer, &out) == accepted, qPrintable(out));
}

// A returning client resumes from a ticket (no certificate, no signature), in both versions.
void TestTls::sessionResumes_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("TLS 1.3") << "VERS-TLS1.3";
    QTest::newRow("TLS 1.2") << "VERS-TLS1.2";
}

void TestTls::sessionResumes()
{
    QFETCH(QString, version);
    const QString cli = QStandardPaths::findExecutable(u"gnutls-cli"_qs);
    if (cli.isEmpty())
        QSKIP("gnutls-cli is not installed (scripts/setup installs gnutls-bin)");
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(start(s));
    const int tls = tls_port_of(s);
    QVERIFY(tls > 0);
    QProcess p;
    // With --resume, gnutls-cli connects a second time and offers the session of the first
    // connection; the text looked for below is what it prints when the server accepted that.
    p.start(cli,
            {u"--insecure"_qs, u"--resume"_qs, u"--priority"_qs, u"NORMAL:-VERS-ALL:+"_qs + version,
             u"-p"_qs, QString::number(tls), u"127.0.0.1"_qs});
    QVERIFY(p.waitForStarted());
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    QVERIFY2(p.exitCode() == 0 && out.contains(u"This is a resumed session"_qs), qPrintable(out));
}

void TestTls::keyFileMode_data()
{
    // The modes are octal. Reading by the group (0640) is accepted; a read bit for others (0644,
    // 0604) is not.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("starts");
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0640, as Debian keeps keys for ssl-cert") << 0640 << true;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0604") << 0604 << false;
}

void TestTls::keyFileMode()
{
    QFETCH(int, mode);
    QFETCH(bool, starts);
    const QString k = dir.filePath(u"mode.key"_qs);
    // QFile::copy() does not overwrite, so the key of the row before has to go first.
    QFile::remove(k);
    QVERIFY(QFile::copy(key, k));
    QVERIFY(::chmod(QFile::encodeName(k).constData(), mode_t(mode)) == 0);
    // A plain QProcess, since in half of the rows the server is expected to exit instead of coming
    // up.
    QProcess p;
    QTemporaryDir db;
    p.start(QStringLiteral(VELMORA_SERVER_EXE),
            {u"--listen"_qs, u"127.0.0.1:0"_qs, u"--db"_qs, db.filePath(u"s.sqlite"_qs),
             u"--tls-listen"_qs, u"127.0.0.1:0"_qs, u"--tls-cert"_qs, cert, u"--tls-key"_qs, k});
    // For a good mode, still running after 1.5 seconds counts as started, so the wait is meant to
    // time out. For a refused one the server has 10 seconds to exit.
    const bool ended = p.waitForFinished(starts ? 1500 : 10000);
    if (starts) {
        QVERIFY2(!ended, p.readAllStandardError().constData());
        p.terminate();
        p.waitForFinished(5000);
        return;
    }
    QVERIFY(ended);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The message must name the file and its mode as four octal digits: 0644 prints as "644" and
    // is padded to "0644".
    QVERIFY2(err.contains(k) && err.contains(QString::number(mode, 8).rightJustified(4, u'0')),
             qPrintable(err));
}

void TestTls::renewalOnSighupKeepsOpenConnections()
{
    QTemporaryDir live;
    const QString c = live.filePath(u"cert.pem"_qs);
    const QString k = live.filePath(u"key.pem"_qs);
    // Copies, because the files are replaced below and other tests use the originals.
    QVERIFY(QFile::copy(cert, c) && QFile::copy(key, k));
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(s.start({u"--db"_qs, s.dir.filePath(u"s.sqlite"_qs), u"--tls-listen"_qs,
                     u"127.0.0.1:0"_qs, u"--tls-cert"_qs, c, u"--tls-key"_qs, k}));
    const int tls = tls_port_of(s);
    TlsClient before;
    QVERIFY(before.connect(tls));
    QCOMPARE(before.get("/m/gjc2/list.txt"), QByteArray("HTTP/1.1 200 OK"));

    // The renewal tool writes the new pair beside the old files and moves it over them.
    QVERIFY(ca({u"cert"_qs, dir.path(), u"two"_qs, u"IP:127.0.0.1"_qs}));
    QVERIFY(QFile::copy(dir.filePath(u"two.pem"_qs), c + u".new"_qs));
    QVERIFY(QFile::copy(dir.filePath(u"two.key"_qs), k + u".new"_qs));
    // rename() replaces the file in one step, where QFile::rename() would refuse an existing
    // target. The signal follows both moves: a reading between them would find the new key beside
    // the old certificate.
    QVERIFY(::rename(QFile::encodeName(k + u".new"_qs), QFile::encodeName(k)) == 0);
    QVERIFY(::rename(QFile::encodeName(c + u".new"_qs), QFile::encodeName(c)) == 0);
    ::kill(pid_t(s.pid()), SIGHUP);
    QString err;
    // Without waiting for this line, the new connection below could be made before the signal is
    // handled and still get the old certificate.
    QVERIFY2(wait_for_stderr(s, err, u"certificate read again"_qs), qPrintable(err));

    // The connection opened before goes on, on the old session.
    QCOMPARE(before.get("/m/gjc2/pic_show.html"), QByteArray("HTTP/1.1 200 OK"));
    // The serial comes from the first handshake and could not change by itself; it is the reply
    // just received that shows the old session still works.
    QCOMPARE(before.serial(), serial_of(cert));
    // A new one gets the new certificate.
    TlsClient after;
    QVERIFY(after.connect(tls));
    QCOMPARE(after.serial(), serial_of(dir.filePath(u"two.pem"_qs)));
    QVERIFY(after.serial() != before.serial());
    QCOMPARE(after.get("/m/gjc2/list.txt"), QByteArray("HTTP/1.1 200 OK"));
}

void TestTls::badNewPairKeepsTheOldOne_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("certificate not PEM") << "garbage";
    QTest::newRow("key of another certificate") << "mismatch";
    QTest::newRow("key readable by anyone") << "mode";
    QTest::newRow("key file gone") << "missing";
}

void TestTls::badNewPairKeepsTheOldOne()
{
    QFETCH(QString, fault);
    QTemporaryDir live;
    const QString c = live.filePath(u"cert.pem"_qs);
    const QString k = live.filePath(u"key.pem"_qs);
    QVERIFY(QFile::copy(cert, c) && QFile::copy(key, k));
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(s.start({u"--db"_qs, s.dir.filePath(u"s.sqlite"_qs), u"--tls-listen"_qs,
                     u"127.0.0.1:0"_qs, u"--tls-cert"_qs, c, u"--tls-key"_qs, k}));
    const int tls = tls_port_of(s);

    QVERIFY(ca({u"cert"_qs, dir.path(), u"other"_qs, u"IP:127.0.0.1"_qs}));
    if (fault == "garbage") {
        QFile f(c);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The PEM markers are there but what they enclose is no certificate, so the failure comes
        // from the content and not from an empty file.
        f.write("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
    } else if (fault == "mismatch") {
        // Removed first because QFile::copy() does not overwrite. Both files are then valid by
        // themselves but do not belong together.
        QFile::remove(c);
        QVERIFY(QFile::copy(dir.filePath(u"other.pem"_qs), c)); // the key stays the old one
    } else if (fault == "mode") {
        QVERIFY(::chmod(QFile::encodeName(k).constData(), 0644) == 0);
    } else {
        QVERIFY(QFile::remove(k));
    }
    ::kill(pid_t(s.pid()), SIGHUP);
    QString err;
    QVERIFY2(wait_for_stderr(s, err, u"the one in use is kept"_qs), qPrintable(err));
    // The message has to point at the file at fault: the certificate when it is garbage or does
    // not match, the key when its mode is wrong or it is gone.
    QVERIFY(err.contains(fault == "garbage" || fault == "mismatch" ? c : k));
    TlsClient after;
    QVERIFY(after.connect(tls));
    // The files on disk are now unusable, so a handshake with the old serial shows that the server
    // goes on with the pair it had already loaded.
    QCOMPARE(after.serial(), serial_of(cert));
    QCOMPARE(after.get("/m/gjc2/list.txt"), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(s.process.state(), QProcess::Running);
}

void TestTls::slowHandshakeIsCut_data()
{
    QTest::addColumn<int>("gapMs"); // 0: nothing after the first bytes
    QTest::newRow("silent after half a hello") << 0;
    QTest::newRow("a byte of the hello every 200 ms") << 200;
}

// A handshake has the time of a request (here an injected 1 s) from the connection's start,
// however it is spent.
void TestTls::slowHandshakeIsCut()
{
    QFETCH(int, gapMs);
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(start(s, {u"--request-timeout"_qs, u"1"_qs}));
    const int tls = tls_port_of(s);
    // A raw socket, since QSslSocket would send its whole hello and complete the handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(tls));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    // The head of a handshake record of 512 bytes, and a first byte of it.
    const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    QVERIFY(::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello);
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    // The record still lacks 511 of its 512 bytes; at one every 200 ms that takes over 100
    // seconds, so the hello cannot be completed within this loop. If each byte renewed the
    // server's limit, the loop would run its 10 seconds out with `closed` still false.
    while (!closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, gapMs > 0 ? gapMs : 10000) == 1) {
            char c;
            // 0 is an orderly close and -1 a reset; both count. A byte received, such as part of
            // an alert, does not, and the loop reads on.
            closed = ::recv(fd, &c, 1, 0) <= 0;
        } else if (gapMs > 0) {
            ::send(fd, "\x03", 1, MSG_NOSIGNAL);
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ::close(fd);
    QVERIFY(closed);
    // The lower bound shows that the connection was given its time and not dropped at once. It is
    // under 1000 because t0 is taken after connecting, when the server's clock may already be
    // running.
    QVERIFY2(ms >= 800 && ms < 6000, qPrintable(QString::number(ms)));
}

void TestTls::perPeerLimitCountsHttpsToo()
{
    ServerProcess s{ServerProcess::Later{}};
    QVERIFY(start(s, {u"--max-connections-per-peer"_qs, u"2"_qs}));
    const int tls = tls_port_of(s);
    TlsClient one, two, three;
    // With a limit of 2, `one` and `plain` fill it, `three` is turned away, and `two` fits once
    // `one` has gone.
    QVERIFY(one.connect(tls));
    QTcpSocket plain; // the plain listener's connections count for the same address
    plain.connectToHost(u"127.0.0.1"_qs, quint16(s.port));
    QVERIFY(plain.waitForConnected(5000));
    // A connect succeeds in the kernel before the server has accepted it, so the server gets a
    // moment to count both connections.
    QTest::qWait(200);
    QVERIFY(!three.connect(tls)); // closed by the front before any handshake
    one.socket.disconnectFromHost();
    // The socket may already be unconnected after the call above, and then there is nothing left
    // to wait for.
    if (one.socket.state() != QAbstractSocket::UnconnectedState)
        one.socket.waitForDisconnected(5000);
    // The client's side is closed, but the place is free only once the server has noticed it.
    QTest::qWait(300);
    QVERIFY(two.connect(tls));
    QCOMPARE(two.get("/m/gjc2/list.txt"), QByteArray("HTTP/1.1 200 OK"));
}

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
