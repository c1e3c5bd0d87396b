/*
 * Answers the client's HTTP requests: handle() matches path and method against a fixed table and
 * runs one handler, which either serves content held in memory or decodes a form field, checks it
 * and passes it to the store. Bodies and charset both follow the client's code page. The content
 * is a snapshot that reload_content() replaces under m_content_mutex, so a request keeps the one
 * it took. log_request() is a separate step that needs the finished reply, because the handlers
 * leave the install id in it.
 */
#include "service.h"

#include "core/codepage.h"
#include "core/protocol.h"
#include "core/text_rules.h"
#include "form_decode.h"
#include "log_text.h"

#include <QDateTime>
#include <QFile>

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace velmora::server {

namespace {

// The content types of the replies: in the client's code page.
QByteArray content_type(const char* type)
{
    return QByteArray(type) + "; charset=" + mycode::codepage_charset();
}

// Written in the client's code page, since it reads every reply that way.
void reply(HttpReply& res, int status, const QString& text)
{
    res.status = status;
    res.body = mycode::to_codepage(text);
    res.content_type = content_type("text/plain");
}

// The install id goes into the log line; the rest of a payload does not.
void note_install_id(HttpReply& res, const QString& install_id)
{
    res.install_id = install_id;
}

// Returns the decoded field, or nullopt once a 400 is written into `res`, so the caller returns
// `res` at once. Emptiness is not judged here; the handlers test for it.
std::optional<QString> read_field(const HttpRequest& req, HttpReply& res)
{
    const DecodedField f =
        decode_id_field(std::string_view(req.body.constData(), size_t(req.body.size())));
    if (f.error == DecodeError::MissingField) {
        reply(res, 400, QStringLiteral("expected one form field \"id\""));
        return std::nullopt;
    }
    if (f.error != DecodeError::None) {
        reply(res, 400, QStringLiteral("malformed escape in field \"id\""));
        return std::nullopt;
    }
    return f.value;
}

// True means the 422 is already in `res` and the caller must return. The limit is inclusive and
// counts UTF-16 units: with a limit of 64, 64 units pass and 65 do not, and a character stored as
// a surrogate pair counts as two.
bool too_long(HttpReply& res, const QString& value, int limit, const char* name)
{
    if (value.size() <= limit)
        return false;
    reply(res, 422,
          QStringLiteral("%1 too long: %2 characters, at most %3")
              .arg(QLatin1String(name))
              .arg(value.size())
              .arg(limit));
    return true;
}

} // namespace

// Each accepted byte picks a character by its remainder modulo 31: byte 40 gives index 9, which is
// 'B'. Rejected bytes can leave a round short of six characters, so the outer loop then draws
// another 16.
QString make_code()
{
    static constexpr unsigned kAlphabetSize = 31;
    // The modulo and the bound of 248 fit 31 characters only; an alphabet of another length stops
    // the build here.
    static_assert(std::char_traits<char>::length(kCodeAlphabet) == kAlphabetSize);
    QString code;
    while (code.size() < 6) {
        unsigned char bytes[16];
        ssize_t got;
        // A signal can interrupt the call before it delivers bytes; that is retried, not treated
        // as a failure.
        do {
            got = getrandom(bytes, sizeof bytes, 0);
        } while (got < 0 && errno == EINTR);
        // There is no fallback to a weaker source. During a request handle() turns this exception
        // into a 500.
        if (got <= 0)
            throw std::runtime_error("no secure random source");
        for (ssize_t i = 0; i < got && code.size() < 6; ++i) {
            // 248 = 8 * 31: rejecting the bytes above keeps every character equally likely.
            if (bytes[i] < 248)
                code += QChar(kCodeAlphabet[bytes[i] % kAlphabetSize]);
        }
    }
    return code;
}

// One loaded snapshot, already in code page bytes. Index i belongs to kContent[i]; nullopt marks a
// file that could not be opened, while an empty file has a value.
struct Service::Content {
    std::optional<QByteArray> file[2];
};

namespace {

struct ContentFile {
    const char* name;
    const char* type;
};
// The order is fixed by the callers: list() asks for index 0 and pic_show() for index 1.
const ContentFile kContent[2] = {{"list.txt", "text/plain"}, {"pic_show.html", "text/html"}};

} // namespace

Service::Service(Store& store, ServiceConfig config) : m_store(store), m_config(std::move(config))
{
    // m_content has to point to a snapshot before the first request, since serve_content()
    // dereferences it. The names of missing files are dropped here.
    reload_content();
}

Service::~Service() = default;

// Publishes the new snapshot even when a file is missing: that file then answers 404, and its
// earlier content is not kept. The names returned are those that could not be opened.
QStringList Service::reload_content()
{
    auto content = std::make_shared<Content>();
    QStringList missing;
    for (int i = 0; i < 2; ++i) {
        QFile f(m_config.content_dir + u'/' + QLatin1String(kContent[i].name));
        if (f.open(QIODevice::ReadOnly))
            content->file[i] = mycode::to_codepage(QString::fromUtf8(f.readAll()));
        else
            missing << QLatin1String(kContent[i].name);
    }
    // Reading and conversion are finished by now, so the lock covers just the pointer swap and
    // requests do not wait for the disk.
    std::lock_guard l(m_content_mutex);
    m_content = std::move(content);
    return missing;
}

qint64 Service::now() const
{
    return m_config.now_ms ? m_config.now_ms() : QDateTime::currentMSecsSinceEpoch();
}

HttpReply text_reply(int status, const QString& text)
{
    HttpReply res;
    reply(res, status, text);
    return res;
}

HttpReply Service::handle(const HttpRequest& req)
{
    // The client's exchange helper posts for every verb but an exact "GET".
    using Handler = HttpReply (Service::*)(const HttpRequest&);
    struct Route {
        const char* file;
        const char* method;
        Handler handler;
    };
    static const Route routes[] = {{"list.txt", "GET", &Service::list},
                                   {"pic_show.html", "GET", &Service::pic_show},
                                   {"ip.asp", "POST", &Service::ip},
                                   {"tijiao.asp", "POST", &Service::tijiao}};
    const std::string_view base = kBasePath;
    const std::string_view path = req.path;
    // Must precede the substr() below, which throws for a path shorter than the base. For
    // "/m/gjc2/ip.asp" the remainder is "ip.asp", compared exactly, case included.
    if (!path.starts_with(base))
        return text_reply(404, QStringLiteral("not found"));
    for (const Route& r : routes) {
        if (path.substr(base.size()) != r.file)
            continue;
        if (req.method != r.method) {
            HttpReply res = text_reply(405, QStringLiteral("method not allowed"));
            // HTTP requires a 405 reply to name the methods the resource does accept.
            res.allow = r.method;
            return res;
        }
        // The exception text goes to stderr alone; the client gets a fixed message.
        try {
            return (this->*r.handler)(req);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora_server: %s\n", log_escape(e.what()).c_str());
            return text_reply(500, QStringLiteral("internal error"));
        }
    }
    return text_reply(404, QStringLiteral("not found"));
}

void Service::log_request(const HttpRequest& req, const HttpReply& res) const
{
    if (m_config.quiet)
        return;
    const QString when = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Everything but the time and the status came from the request.
    std::string line = when.toStdString() + " " + log_escape(req.peer.toStdString()) + " " +
                       log_escape(req.method) + " " + log_escape(req.path) + " " +
                       std::to_string(res.status);
    // Ids refused for their length are noted too, so the log takes at most 64 characters, cut
    // before escaping lengthens them.
    if (!res.install_id.isEmpty())
        line += " install=\"" + log_escape(res.install_id.left(64).toStdString()) + "\"";
    if (m_config.log)
        m_config.log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

HttpReply Service::serve_content(int which)
{
    std::shared_ptr<const Content> content;
    {
        // The copied pointer keeps this snapshot alive if a reload replaces m_content while the
        // body is being copied.
        std::lock_guard l(m_content_mutex);
        content = m_content;
    }
    const std::optional<QByteArray>& body = content->file[which];
    if (!body)
        return text_reply(404, QStringLiteral("not found"));
    HttpReply res;
    res.body = *body;
    res.content_type = content_type(kContent[which].type);
    return res;
}

HttpReply Service::list(const HttpRequest&)
{
    return serve_content(0);
}

HttpReply Service::pic_show(const HttpRequest&)
{
    return serve_content(1);
}

HttpReply Service::ip(const HttpRequest& req)
{
    HttpReply res;
    const std::optional<QString> id = read_field(req, res);
    if (!id)
        return res;
    // Noted ahead of the checks, so that a refused request also shows its id in the log.
    note_install_id(res, *id);
    if (id->isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return res;
    }
    if (too_long(res, *id, m_config.limits.install_id, "install id"))
        return res;
    m_store.record_report(*id, req.peer, now());
    reply(res, 200, QStringLiteral("ok"));
    return res;
}

// Checks the structure first, then the install id, then what the mode demands. A code request
// stores a new code for the install id; a submission hands its code, the order and a replacement
// code to redeem_code().
HttpReply Service::tijiao(const HttpRequest& req)
{
    HttpReply res;
    const std::optional<QString> payload = read_field(req, res);
    if (!payload)
        return res;
    // [*]mode[*]code[*]keyword[*]site[*]mail[*]install id[*]: eight pieces, the outer two
    // empty. A value holding "[*]" itself makes more and cannot be told apart.
    const QStringList p = mycode::split_text(*payload, protocol::separator());
    const QString codeRequest = QString::fromUtf16(protocol::kModeCodeRequest);
    const QString submission = QString::fromUtf16(protocol::kModeSubmission);
    // The size test has to stay first, as it guards the indexing of the pieces after it.
    if (p.size() != protocol::kPayloadPieces || !p[0].isEmpty() || !p[7].isEmpty() ||
        (p[1] != codeRequest && p[1] != submission)) {
        // An extra separator in an earlier value shifts positions counted from the front, but the
        // id stays next to last: p[7] of nine pieces. This serves the log only; the request is
        // refused either way.
        if (p.size() >= 8)
            note_install_id(res, p[p.size() - 2]);
        reply(res, 400,
              QStringLiteral("payload is not [*]mode[*]code[*]keyword[*]site[*]mail"
                             "[*]install id[*]"));
        return res;
    }
    const QString& install_id = p[6];
    note_install_id(res, install_id);
    const Limits& lim = m_config.limits;
    if (install_id.isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return res;
    }
    if (too_long(res, install_id, lim.install_id, "install id"))
        return res;
    // Read once, so that the expiry and the time given to the store start from the same instant.
    const qint64 t = now();

    if (p[1] == codeRequest) {
        if (p.mid(2, 4) != protocol::code_request_fields()) {
            reply(res, 400, QStringLiteral("a code request carries the field names"));
            return res;
        }
        const QString code = make_code();
        m_store.set_code(install_id, code, t, t + m_config.code_ttl_ms);
        reply(res, 200, protocol::accepted_reply(code));
        return res;
    }

    // Length is tested before emptiness, and the chain stops at the first field that is too long,
    // so the reply names just that one.
    if (too_long(res, p[2], lim.code, "code") || too_long(res, p[3], lim.keyword, "keyword") ||
        too_long(res, p[4], lim.site, "site") || too_long(res, p[5], lim.mail, "mail"))
        return res;
    if (p[2].isEmpty() || p[3].isEmpty() || p[4].isEmpty() || p[5].isEmpty()) {
        reply(res, 422, QStringLiteral("code, keyword, site and mail are all required"));
        return res;
    }
    Order order;
    order.keyword = p[3];
    order.site = p[4];
    order.mail = p[5];
    order.install_id = install_id;
    order.peer = req.peer;
    order.server_name = m_config.server_name;
    // Drawn before redeeming because redeem_code() takes the old and the new code in one call. A
    // draw equal to the submitted code is repeated, so the two always differ.
    QString next = make_code();
    while (next == p[2])
        next = make_code();
    if (!m_store.redeem_code(p[2], next, t + m_config.code_ttl_ms, order, t)) {
        // The refusal is told by the body; the status is 200, as for an accepted submission.
        reply(res, 200, protocol::refused_reply());
        return res;
    }
    reply(res, 200, protocol::accepted_reply(next));
    return res;
}

} // namespace velmora::server
