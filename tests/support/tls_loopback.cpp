/*
 * Runs a TLS server on a thread of its own and copies bytes both ways between each client and a
 * plain backend port. The constructor loads certificate and key, then starts the thread and
 * creates the listener there, and returns once the port or an error is known. Per connection, the
 * handshake comes first, then the dial to the backend, then the relay. The two atomic counters are
 * raised on that thread and read from the caller's.
 */
#include "support/tls_loopback.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>

namespace velmora::test {

namespace {

// Lives on the front's own thread: the client under test blocks the test's thread.
class Front : public QTcpServer {
public:
    Front(QSslConfiguration conf, quint16 backend, std::atomic<int>& done, std::atomic<int>& failed)
        : m_conf(std::move(conf)), m_backend(backend), m_done(done), m_failed(failed)
    {}

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* tls = new QSslSocket(this);
        if (!tls->setSocketDescriptor(fd)) {
            delete tls;
            return;
        }
        tls->setSslConfiguration(m_conf);
        auto* plain = new QTcpSocket(tls);
        // Shared by the handlers below. It turns true when the handshake completes or its failure
        // is counted, so it really means "already counted".
        auto encrypted = std::make_shared<bool>(false);
        connect(tls, &QSslSocket::encrypted, tls, [=, this] {
            *encrypted = true;
            ++m_done;
            plain->connectToHost(QHostAddress::LocalHost, m_backend);
        });
        // Bytes decrypted before the backend connects stay in the TLS socket's buffer, since the
        // readyRead handler skips them; this sends them on.
        connect(plain, &QTcpSocket::connected, tls, [=] { plain->write(tls->readAll()); });
        connect(tls, &QSslSocket::readyRead, tls, [=] {
            if (plain->state() == QAbstractSocket::ConnectedState)
                plain->write(tls->readAll());
        });
        connect(plain, &QTcpSocket::readyRead, tls, [=] { tls->write(plain->readAll()); });
        connect(plain, &QTcpSocket::disconnected, tls, [=] {
            tls->write(plain->readAll());
            // Closes only after pending writes are sent, so the end of the reply is not cut off.
            tls->disconnectFromHost();
        });
        connect(tls, &QSslSocket::disconnected, tls, [=, this] {
            if (!*encrypted)
                ++m_failed;
            *encrypted = true; // counted once
            plain->abort();
            tls->deleteLater();
        });
        // One refused handshake can end in both handlers: this one adds 1 and sets the flag before
        // abort(), so the disconnected handler then adds nothing.
        connect(tls, &QSslSocket::errorOccurred, tls, [=, this](QAbstractSocket::SocketError) {
            if (!*encrypted)
                ++m_failed;
            *encrypted = true;
            plain->abort();
            tls->abort();
            tls->deleteLater();
        });
        tls->startServerEncryption();
    }

private:
    QSslConfiguration m_conf;
    quint16 m_backend;
    std::atomic<int>& m_done;
    std::atomic<int>& m_failed;
};

} // namespace

struct TlsLoopback::State {
    QThread thread;
    QObject* home = nullptr; // on the thread: what runs there is invoked through it
    Front* front = nullptr;
    quint16 port = 0;
    QString error;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
};

TlsLoopback::TlsLoopback(const LoopbackServer& backend, const CertFiles& files, quint16 port)
    : d(std::make_unique<State>())
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    QFile certFile(files.cert);
    QFile keyFile(files.key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        d->error = QStringLiteral("cannot read %1 or %2").arg(files.cert, files.key);
        return;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll());
    // Only an EC key is accepted; one of another kind comes out null and ends in the error below.
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    if (chain.isEmpty() || key.isNull()) {
        d->error = QStringLiteral("no certificate or key in %1, %2").arg(files.cert, files.key);
        return;
    }
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);

    d->home = new QObject;
    d->home->moveToThread(&d->thread);
    d->thread.start();
    const quint16 backendPort = backend.port();
    // Blocks until the lambda has run, which keeps its reference captures valid and lets port and
    // error be read afterwards without a lock.
    QMetaObject::invokeMethod(
        d->home,
        [&] {
            d->front = new Front(conf, backendPort, d->done, d->failed);
            if (d->front->listen(QHostAddress::LocalHost, port))
                d->port = d->front->serverPort();
            else
                d->error = d->front->errorString();
        },
        Qt::BlockingQueuedConnection);
}

TlsLoopback::~TlsLoopback()
{
    // Null when the constructor returned early, before the thread was started.
    if (!d->home)
        return;
    QMetaObject::invokeMethod(
        d->home,
        [&] {
            delete d->front; // and every connection with it
            delete d->home;
        },
        Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
}

bool TlsLoopback::isListening() const
{
    return d->port != 0;
}

QString TlsLoopback::errorString() const
{
    return d->error;
}

quint16 TlsLoopback::port() const
{
    return d->port;
}

QString TlsLoopback::url(const QString& path) const
{
    // The path is added after arg(), so a "%20" in it is not taken for a place marker.
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port) + path;
}

int TlsLoopback::handshakes() const
{
    return d->done;
}

int TlsLoopback::failedHandshakes() const
{
    return d->failed;
}

bool TlsLoopback::waitForHandshakes(int n, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    // Counts from construction, not from this call: after two handshakes, waiting for the next
    // takes n = 3.
    while (d->done + d->failed < n) {
        if (t.elapsed() >= timeoutMs)
            return false;
        // Lets a client living on the calling thread make progress; the front does not need it.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

} // namespace velmora::test
