#include "core/runtime_error.h"
#include "platform/tunables.h"
#include "utility/http_reply.h"
#include "utility/mycode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

// The exchange speaks HTTP/1.1 over a socket of its own rather than through
// QNetworkAccessManager: the manager buffers a chunked body without bound whatever
// its read buffer says, and its closing waits seconds for its network thread when a
// body is cut off. Here every byte is read on this thread, as it arrives.

namespace mycode {

namespace {
// As many redirects as the platform's own HTTP client follows before it gives up.
constexpr int kMaxRedirects = 10;
// Name resolution, connect, send, receive: an exchange never outlasts four phases.
constexpr int kPhases = 4;

WaitWork& wait_work()
{
    static WaitWork work;
    return work;
}
// How long the last answered exchange waited, from its request gone out: what the next
// one may expect.
qint64 g_lastWaitMs = 0;

// One exchange: a request, and following redirects, until a final answer or a failure.
class Exchange {
public:
    Exchange(QByteArray verb, QUrl url, QByteArray body, bool formType, int phaseMs)
        : m_verb(std::move(verb)), m_url(std::move(url)), m_body(std::move(body)),
          m_formType(formType)
    {
        m_idle.setSingleShot(true);
        m_idle.setTimerType(Qt::PreciseTimer);
        m_idle.setInterval(phaseMs);
        m_overall.setSingleShot(true);
        m_overall.setTimerType(Qt::PreciseTimer);
        m_overall.setInterval(qint64(phaseMs) * kPhases > INT_MAX ? INT_MAX : phaseMs * kPhases);
        QObject::connect(&m_idle, &QTimer::timeout, &m_loop, [this] { fail(); });
        QObject::connect(&m_overall, &QTimer::timeout, &m_loop, [this] { fail(); });
        m_work.setSingleShot(true);
        m_work.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_work, &QTimer::timeout, &m_loop, [this] { workStep(); });
    }

    // The body of a 200 answer, or nothing.
    std::optional<QByteArray> run()
    {
        m_overall.start();
        if (!start())
            return std::nullopt;
        // The window may repaint meanwhile, but no input is handled: nothing re-enters.
        if (!m_done)
            m_loop.exec(QEventLoop::ExcludeUserInputEvents);
        m_idle.stop();
        m_overall.stop();
        m_work.stop();
        dropSocket(true);
        if (!m_ok)
            return std::nullopt;
        return m_parser.body();
    }

private:
    bool start()
    {
        const QString scheme = m_url.scheme().toLower();
        const bool tls = scheme == QLatin1String("https");
        if (!m_url.isValid() || m_url.host().isEmpty() || (!tls && scheme != QLatin1String("http")))
            return false;
        if (tls && !QSslSocket::supportsSsl())
            return false;
        dropSocket();
        m_parser = HttpReplyParser();
        m_work.stop();
        m_sent.invalidate();
        m_connectMs = 0;

        if (tls)
            m_socket.reset(new QSslSocket);
        else
            m_socket.reset(new QTcpSocket);
        // Direct, as the platform's HTTP client goes unless the machine sets a proxy for it.
        m_socket->setProxy(QNetworkProxy::NoProxy);
        // Nothing is buffered far ahead of what the parser has taken.
        m_socket->setReadBufferSize(256 * 1024);
        QTcpSocket* s = m_socket.get();
        QObject::connect(s, &QAbstractSocket::hostFound, &m_loop, [this] { m_idle.start(); });
        QObject::connect(s, &QAbstractSocket::bytesWritten, &m_loop, [this] { onWritten(); });
        QObject::connect(s, &QAbstractSocket::readyRead, &m_loop, [this] { onReadyRead(); });
        QObject::connect(s, &QAbstractSocket::disconnected, &m_loop, [this] { onClosed(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, &m_loop,
                         [this](QAbstractSocket::SocketError e) {
                             if (e == QAbstractSocket::RemoteHostClosedError)
                                 onClosed();
                             else
                                 fail();
                         });
        QObject::connect(s, &QAbstractSocket::connected, &m_loop,
                         [this] { m_connectMs = m_connecting.elapsed(); });
        const quint16 port = quint16(m_url.port(tls ? 443 : 80));
        m_idle.start();
        m_connecting.start();
        if (tls) {
            auto* ssl = static_cast<QSslSocket*>(s);
            QObject::connect(ssl, &QSslSocket::encrypted, &m_loop, [this] { send(); });
            ssl->connectToHostEncrypted(m_url.host(), port);
        } else {
            QObject::connect(s, &QAbstractSocket::connected, &m_loop, [this] { send(); });
            s->connectToHost(m_url.host(), port);
        }
        return true;
    }

    void send()
    {
        m_idle.start();
        QByteArray target =
            m_url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty())
            target = "/";
        QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        const bool tls = m_url.scheme().toLower() == QLatin1String("https");
        if (m_url.port() >= 0 && m_url.port() != (tls ? 443 : 80))
            host += ':' + QByteArray::number(m_url.port());
        QByteArray req = m_verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (m_formType)
            req += "Content-Type: application/x-www-form-urlencoded\r\n";
        if (!m_body.isNull())
            req += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
        // One request per connection: nothing is kept for the next call.
        req += "Connection: close\r\n\r\n";
        req += m_body;
        m_socket->write(req);
    }

    void onWritten()
    {
        m_idle.start();
        if (m_sent.isValid() || !m_socket || m_socket->bytesToWrite() > 0)
            return;
        // The whole request is out: the wait for the answer begins.
        m_sent.start();
        if (wait_work())
            m_work.start(0);
    }

    void workStep()
    {
        // A copy: the step may set other work, or none.
        const WaitWork work = wait_work();
        if (m_done || !work)
            return;
        const qint64 expected = std::max(m_connectMs, g_lastWaitMs) - m_sent.elapsed();
        bool more = false;
        try {
            more = work(std::max<qint64>(expected, 0));
        } catch (const velmora::RuntimeError&) {
            // The exchange goes on; the work has ended.
        }
        if (more && !m_done)
            m_work.start(0);
    }

    void onReadyRead()
    {
        m_idle.start();
        if (m_done)
            return;
        take(m_parser.feed(m_socket->readAll()));
    }

    void onClosed()
    {
        if (m_done)
            return;
        if (m_socket)
            m_parser.feed(m_socket->readAll());
        take(m_parser.close());
    }

    // Acts on what the parser made of the bytes so far.
    void take(HttpReplyParser::State state)
    {
        switch (state) {
        case HttpReplyParser::State::More: return;
        case HttpReplyParser::State::Done: return succeed();
        case HttpReplyParser::State::Failed: return fail();
        case HttpReplyParser::State::Redirect:
            return redirect(m_parser.status(), m_parser.location());
        }
    }

    void redirect(int status, QByteArray location)
    {
        if (++m_redirects > kMaxRedirects)
            return fail();
        const QUrl next = m_url.resolved(QUrl::fromEncoded(location));
        const QString from = m_url.scheme().toLower();
        const QString to = next.scheme().toLower();
        // Web addresses only, and never from an encrypted one to a plain one.
        if ((to != QLatin1String("http") && to != QLatin1String("https")) ||
            (from == QLatin1String("https") && to == QLatin1String("http")))
            return fail();
        // 303, and 301/302 after a POST, go on as a GET without a body; 307 and 308 keep
        // the verb and the body.
        if (status == 303 || ((status == 301 || status == 302) && m_verb == "POST")) {
            m_verb = "GET";
            m_body = QByteArray();
            m_formType = false;
        }
        m_url = next;
        if (!start())
            fail();
    }

    void succeed()
    {
        if (m_sent.isValid())
            g_lastWaitMs = m_sent.elapsed();
        m_ok = true;
        finish();
    }
    void fail()
    {
        m_ok = false;
        finish();
    }
    void finish()
    {
        m_done = true;
        m_idle.stop();
        m_work.stop();
        m_loop.quit();
    }

    // `now` only outside the socket's signals; inside them it goes later.
    void dropSocket(bool now = false)
    {
        if (!m_socket)
            return;
        m_socket->disconnect();
        m_socket->abort();
        if (now)
            m_socket.reset();
        else
            m_socket.release()->deleteLater();
    }

    QByteArray m_verb;
    QUrl m_url;
    QByteArray m_body;
    bool m_formType;

    QEventLoop m_loop;
    QTimer m_idle;
    QTimer m_overall;
    QTimer m_work; // the next step of the wait's work
    QElapsedTimer m_connecting;
    qint64 m_connectMs = 0; // a round trip, as the network took it
    QElapsedTimer m_sent;   // since the request went out
    std::unique_ptr<QTcpSocket> m_socket;

    HttpReplyParser m_parser;
    int m_redirects = 0;
    bool m_done = false;
    bool m_ok = false;
};
} // namespace

int http_phase_timeout_ms()
{
    const int ms = velmora::tunables().http_phase_timeout_ms;
    return ms > 0 ? ms : velmora::kPhaseTimeoutMs;
}

void set_wait_work(WaitWork work)
{
    wait_work() = std::move(work);
}

QString XMLHttpRequest(const QString& XmlHttpMode, const QString& XmlHttpURL,
                       const QString& XmlHttpData)
{
    if (!QCoreApplication::instance())
        return QString();
    const bool get = XmlHttpMode == QLatin1String("GET");
    // Escape gives printable ASCII only: one byte per character.
    const QByteArray body = "id=" + Escape(XmlHttpData).toLatin1();
    Exchange exchange(get ? QByteArrayLiteral("GET") : QByteArrayLiteral("POST"), QUrl(XmlHttpURL),
                      body, !get, http_phase_timeout_ms());
    const std::optional<QByteArray> answer = exchange.run();
    return answer ? from_codepage(*answer) : QString();
}

} // namespace mycode
