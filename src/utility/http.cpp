#include "platform/tunables.h"
#include "utility/mycode.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <climits>
#include <memory>
#include <optional>

// The exchange speaks HTTP/1.1 over a socket of its own rather than through
// QNetworkAccessManager: the manager buffers a chunked body without bound whatever
// its read buffer says, and its closing waits seconds for its network thread when a
// body is cut off. Here every byte is read on this thread, as it arrives.

namespace mycode {

namespace {
// A larger reply body is refused rather than held: no reply of the service comes near it.
constexpr qint64 kMaxReplyBody = 16 * 1024 * 1024;
// A status line and headers larger than this are no answer of the service either.
constexpr qsizetype kMaxHead = 64 * 1024;
// As many redirects as the platform's own HTTP client follows before it gives up.
constexpr int kMaxRedirects = 10;
// Name resolution, connect, send, receive: an exchange never outlasts four phases.
constexpr int kPhases = 4;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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
        dropSocket(true);
        if (!m_ok)
            return std::nullopt;
        return m_received;
    }

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkEnd, UntilClose };

    bool start()
    {
        const QString scheme = m_url.scheme().toLower();
        const bool tls = scheme == QLatin1String("https");
        if (!m_url.isValid() || m_url.host().isEmpty() || (!tls && scheme != QLatin1String("http")))
            return false;
        if (tls && !QSslSocket::supportsSsl())
            return false;
        dropSocket();
        m_stage = Stage::Head;
        m_buffer.clear();
        m_received.clear();
        m_length = -1;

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
        QObject::connect(s, &QAbstractSocket::bytesWritten, &m_loop, [this] { m_idle.start(); });
        QObject::connect(s, &QAbstractSocket::readyRead, &m_loop, [this] { onReadyRead(); });
        QObject::connect(s, &QAbstractSocket::disconnected, &m_loop, [this] { onClosed(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, &m_loop,
                         [this](QAbstractSocket::SocketError e) {
                             if (e == QAbstractSocket::RemoteHostClosedError)
                                 onClosed();
                             else
                                 fail();
                         });
        const quint16 port = quint16(m_url.port(tls ? 443 : 80));
        m_idle.start();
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

    void onReadyRead()
    {
        m_idle.start();
        if (m_done)
            return;
        m_buffer += m_socket->readAll();
        parse();
    }

    void onClosed()
    {
        if (m_done)
            return;
        if (m_socket)
            m_buffer += m_socket->readAll();
        parse();
        if (m_done)
            return;
        // Only a body that runs to the end of the connection may end with it.
        if (m_stage == Stage::UntilClose)
            succeed();
        else
            fail();
    }

    void parse()
    {
        while (!m_done) {
            switch (m_stage) {
            case Stage::Head:
                if (!parseHead())
                    return;
                break;
            case Stage::Body: {
                const qint64 want = m_length - m_received.size();
                const QByteArray part = m_buffer.left(want);
                m_received += part;
                m_buffer.remove(0, part.size());
                if (m_received.size() == m_length)
                    succeed();
                return;
            }
            case Stage::UntilClose:
                if (m_received.size() + m_buffer.size() > kMaxReplyBody)
                    return fail();
                m_received += m_buffer;
                m_buffer.clear();
                return;
            case Stage::ChunkSize: {
                const qsizetype eol = m_buffer.indexOf("\r\n");
                if (eol < 0) {
                    if (m_buffer.size() > 1024)
                        return fail();
                    return;
                }
                bool ok = false;
                const QByteArray sizeText = m_buffer.left(eol).split(';').value(0).trimmed();
                const qint64 size = sizeText.toLongLong(&ok, 16);
                m_buffer.remove(0, eol + 2);
                if (!ok || size < 0 || m_received.size() + size > kMaxReplyBody)
                    return fail();
                if (size == 0)
                    return succeed(); // trailers, if any, are not needed
                m_chunkLeft = size;
                m_stage = Stage::ChunkData;
                break;
            }
            case Stage::ChunkData: {
                const QByteArray part = m_buffer.left(m_chunkLeft);
                m_received += part;
                m_buffer.remove(0, part.size());
                m_chunkLeft -= part.size();
                if (m_chunkLeft > 0)
                    return;
                m_stage = Stage::ChunkEnd;
                break;
            }
            case Stage::ChunkEnd:
                if (m_buffer.size() < 2)
                    return;
                if (!m_buffer.startsWith("\r\n"))
                    return fail();
                m_buffer.remove(0, 2);
                m_stage = Stage::ChunkSize;
                break;
            }
        }
    }

    // Status line and headers; false while they are incomplete.
    bool parseHead()
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHead)
                fail();
            return false;
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        const QByteArray statusLine = lines.value(0).trimmed();
        const QList<QByteArray> parts = statusLine.split(' ');
        bool ok = false;
        const int status = parts.value(1).toInt(&ok);
        if (!statusLine.startsWith("HTTP/1.") || !ok || parts.value(1).size() != 3) {
            fail();
            return false;
        }
        QByteArray location, encoding, length;
        bool hasLength = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "location")
                location = value;
            else if (name == "transfer-encoding")
                encoding = value.toLower();
            else if (name == "content-length") {
                if (hasLength && value != length) {
                    fail(); // two lengths that disagree: no way to tell where the body ends
                    return false;
                }
                hasLength = true;
                length = value;
            }
        }
        if (status >= 100 && status < 200) {
            return true; // an interim answer; the real one follows
        }
        if (isRedirect(status) && !location.isEmpty()) {
            redirect(status, location);
            return false;
        }
        // Only 200 counts; a body that came with anything else is never read.
        if (status != 200) {
            fail();
            return false;
        }
        if (encoding.contains("chunked")) {
            m_stage = Stage::ChunkSize;
        } else if (hasLength) {
            m_length = length.toLongLong(&ok);
            if (!ok || m_length < 0 || m_length > kMaxReplyBody) {
                fail();
                return false;
            }
            m_stage = Stage::Body;
            if (m_length == 0) {
                succeed();
                return false;
            }
        } else {
            m_stage = Stage::UntilClose;
        }
        return true;
    }

    void redirect(int status, const QByteArray& location)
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
    std::unique_ptr<QTcpSocket> m_socket;

    Stage m_stage = Stage::Head;
    QByteArray m_buffer;
    QByteArray m_received;
    qint64 m_length = -1;
    qint64 m_chunkLeft = 0;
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
