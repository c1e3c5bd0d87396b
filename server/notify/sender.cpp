/*
 * Performs one transfer per call through libcurl: a JSON POST to a robot, or a mail by SMTP. Both
 * senders make a handle of their own, take time limits, certificate checks and the stop flag from
 * common_options, and turn the outcome into a SendResult; trying again is left to the caller. No
 * handle is shared, so several threads may send at once, provided init_sending has run before.
 * mail_message builds the text that send_mail then feeds to libcurl piece by piece.
 */
#include "notify/sender.h"

#include <QDateTime>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velmora::server::notify {

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// The size is checked before the piece is added, so the reply can pass 64 KiB by one piece. The
// full count is returned even for bytes dropped: libcurl takes a smaller one as a write error and
// ends the transfer.
size_t keep_reply(char* data, size_t size, size_t n, void* to)
{
    auto* reply = static_cast<QByteArray*>(to);
    // A robot's answer is a few bytes; a flood is not kept.
    if (reply->size() < 64 * 1024)
        reply->append(data, qsizetype(size * n));
    return size * n;
}

// What the library says, never its error buffer: that may quote the address.
QString failure(const QString& host, CURLcode rc)
{
    return QStringLiteral("%1: %2").arg(host, QString::fromUtf8(curl_easy_strerror(rc)));
}

// Anything but 0 makes libcurl abort the transfer, which then comes back as an error from
// curl_easy_perform.
int stop_check(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

void common_options(CURL* c, const SendLimits& limits, const QByteArray& ca)
{
    if (limits.stop) {
        // The progress callback is off by default; without this line stop_check would not be
        // called.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_check);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, limits.stop);
    }
    // Without it libcurl may use signals to time out name lookups, which does not go with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_timeout_ms));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.timeout_ms));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // An address of another scheme, such as file, fails instead of being opened.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,smtp,smtps");
    // A redirect is not followed, so the order goes to no other address; its 3xx status reaches
    // reply_ok like any other.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!ca.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.constData());
}

struct MailBody {
    QByteArray bytes;
    qsizetype at = 0;
};

// Hands over the next piece and moves `at` on, which stays between 0 and the size. With 70000
// bytes and room for 65536 the calls return 65536, 4464 and then 0, which tells libcurl that the
// mail is complete.
size_t read_mail(char* to, size_t size, size_t n, void* from)
{
    auto* body = static_cast<MailBody*>(from);
    const size_t left = size_t(body->bytes.size() - body->at);
    const size_t k = std::min(left, size * n);
    memcpy(to, body->bytes.constData() + body->at, k);
    body->at += qsizetype(k);
    return k;
}

// Head fields are ASCII, so the subject travels as base64. A line break in it is encoded as well
// and cannot begin another field.
QByteArray encoded_word(const QString& s)
{
    return "=?UTF-8?B?" + s.toUtf8().toBase64() + "?=";
}

QByteArray address(const QString& a)
{
    return '<' + a.toUtf8() + '>';
}

} // namespace

void init_sending()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SendResult post_to_robot(const Channel& ch, const Outgoing& out, const SendLimits& limits)
{
    Curl c(curl_easy_init());
    if (!c)
        return {false, ch.host + u": cannot make a request"_qs};
    const QByteArray ca = limits.ca_file.toUtf8();
    common_options(c.get(), limits, ca);
    QByteArray reply;
    List head(curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
    curl_easy_setopt(c.get(), CURLOPT_URL, out.url.constData());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, head.get());
    // libcurl keeps only the pointer, so `out` must live until the transfer is over. The size is
    // given because it would otherwise be taken with strlen.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, out.body.constData());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, long(out.body.size()));
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, keep_reply);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK)
        return {false, failure(ch.host, rc)};
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!reply_ok(ch.format, int(status), reply))
        return {false, QStringLiteral("%1: refused (HTTP %2)").arg(ch.host).arg(status)};
    return {true, {}};
}

std::optional<QString> check_mail_server(const QString& server)
{
    // A path is refused, even a single trailing slash, since libcurl would read it as the name to
    // greet the server with. The port is not checked.
    const QUrl url(server, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"smtps" && url.scheme() != u"smtp") ||
        url.host().isEmpty() || !url.path().isEmpty())
        return QStringLiteral("notify-smtp is smtps://HOST:465 or smtp://HOST:587 (STARTTLS)");
    return std::nullopt;
}

QByteArray mail_message(const MailSettings& m, const Notice& n, qint64 now_ms)
{
    QByteArray to;
    for (const QString& a : m.to)
        to += (to.isEmpty() ? "" : ", ") + address(a);
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(now_ms, Qt::UTC);
    const QByteArray domain = m.from.section(u'@', 1).toUtf8();
    QByteArray body = notice_text(n).toUtf8().toBase64();
    // Breaks the base64 into lines of 76 characters; the step is 78 because each break adds two.
    // For 200 characters the breaks go in at 76 and 154, leaving lines of 76, 76 and 48.
    for (qsizetype i = 76; i < body.size(); i += 78)
        body.insert(i, "\r\n");
    return "Date: " + at.toString(Qt::RFC2822Date).toLatin1() + "\r\nFrom: " + address(m.from) +
           "\r\nTo: " + to + "\r\nSubject: " + encoded_word(notice_subject(n)) +
           "\r\nMessage-ID: <" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() +
           '@' + domain +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           body + "\r\n";
}

SendResult send_mail(const MailSettings& m, const QByteArray& message, const SendLimits& limits)
{
    const QString host = QUrl(m.server).host();
    Curl c(curl_easy_init());
    if (!c)
        return {false, host + u": cannot make a request"_qs};
    const QByteArray ca = limits.ca_file.toUtf8(), url = m.server.toUtf8(), user = m.user.toUtf8(),
                     password = m.password.toUtf8(), from = address(m.from);
    common_options(c.get(), limits, ca);
    curl_easy_setopt(c.get(), CURLOPT_URL, url.constData());
    // Submission in the clear is never tried: smtp:// must turn to TLS (STARTTLS) first.
    curl_easy_setopt(c.get(), CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, password.constData());
    curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, from.constData());
    // The append returns the list's head, so ownership is released for the call and taken back
    // after it. libcurl does not copy the list, which must outlive the transfer.
    List rcpt;
    for (const QString& a : m.to)
        rcpt.reset(curl_slist_append(rcpt.release(), address(a).constData()));
    // By libcurl's default one refused recipient fails the whole mail, and a later try goes to all
    // of them again.
    curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
    MailBody body{message};
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, read_mail);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, &body);
    // This makes libcurl send a message by SMTP, taking it from read_mail.
    curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
    // A refusal by an SMTP server comes back as an error code here, so unlike with a robot there
    // is no reply to judge.
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK)
        return {false, failure(host, rc)};
    return {true, {}};
}

} // namespace velmora::server::notify
