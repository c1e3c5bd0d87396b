#include "service.h"

#include "core/codepage.h"
#include "core/protocol.h"
#include "core/text_rules.h"
#include "form_decode.h"

#include <QDateTime>
#include <QFile>

#include <httplib.h>
#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace velmora::server {

namespace {

// The content types of the replies: in the client's code page.
std::string content_type(const char* type)
{
    return std::string(type) + "; charset=" + mycode::codepage_charset();
}

// Written in the client's code page, since it reads every reply that way.
void reply(httplib::Response& res, int status, const QString& text)
{
    res.status = status;
    const QByteArray bytes = mycode::to_codepage(text);
    res.set_content(bytes.toStdString(), content_type("text/plain"));
}

// The install id goes into the log line; the rest of a payload does not. A request is
// handled and logged on one worker thread.
thread_local std::string t_install_id;

void note_install_id(httplib::Response&, const QString& install_id)
{
    QString shown = install_id.left(64);
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'"')
            c = u'?';
    t_install_id = shown.toStdString();
}

std::optional<QString> read_field(const httplib::Request& req, httplib::Response& res)
{
    if (req.has_header("X-Velmora-Body-Error")) {
        reply(res, 413, QStringLiteral("request body too large"));
        return std::nullopt;
    }
    const DecodedField f = decode_id_field(req.body);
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

bool too_long(httplib::Response& res, const QString& value, int limit, const char* name)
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

QString make_code()
{
    static constexpr unsigned kAlphabetSize = 31;
    static_assert(std::char_traits<char>::length(kCodeAlphabet) == kAlphabetSize);
    QString code;
    while (code.size() < 6) {
        unsigned char bytes[16];
        ssize_t got;
        do {
            got = getrandom(bytes, sizeof bytes, 0);
        } while (got < 0 && errno == EINTR);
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

Service::Service(Store& store, ServiceConfig config) : m_store(store), m_config(std::move(config))
{}

qint64 Service::now() const
{
    return m_config.now_ms ? m_config.now_ms() : QDateTime::currentMSecsSinceEpoch();
}

void Service::install(httplib::Server& http)
{
    const std::string base = kBasePath;
    http.set_payload_max_length(kMaxRequestBody);
    http.Get(base + "list.txt", [this](const auto& q, auto& r) { list(q, r); });
    http.Get(base + "pic_show.html", [this](const auto& q, auto& r) { pic_show(q, r); });
    // The client's exchange helper posts for every verb but an exact "GET".
    http.Post(base + "ip.asp", [this](const auto& q, auto& r) { ip(q, r); });
    http.Post(base + "tijiao.asp", [this](const auto& q, auto& r) { tijiao(q, r); });
    http.set_exception_handler([](const auto&, auto& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "velmora_server: %s\n", what.c_str());
        reply(res, 500, QStringLiteral("internal error"));
    });
    // Answers that the library makes itself (not found, body too large) get a text too.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            reply(res, res.status,
                  res.status == 413   ? QStringLiteral("request body over 64 KiB")
                  : res.status == 404 ? QStringLiteral("not found")
                                      : QStringLiteral("request refused"));
            return httplib::Server::HandlerResponse::Handled;
        }));
    auto log = m_config.log;
    http.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
        const QString when = QDateTime::currentDateTime().toString(Qt::ISODate);
        std::string line = when.toStdString() + " " + req.remote_addr + " " + req.method + " " +
                           req.path + " " + std::to_string(res.status);
        if (!t_install_id.empty())
            line += " install=\"" + t_install_id + "\"";
        t_install_id.clear();
        if (log)
            log(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    http.set_pre_routing_handler([](const auto&, auto&) {
        t_install_id.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

void Service::serve_content(const char* file, const char* type, httplib::Response& res)
{
    QFile f(m_config.content_dir + u'/' + QLatin1String(file));
    if (!f.open(QIODevice::ReadOnly)) {
        reply(res, 404, QStringLiteral("not found"));
        return;
    }
    const QString text = QString::fromUtf8(f.readAll());
    res.status = 200;
    res.set_content(mycode::to_codepage(text).toStdString(), content_type(type));
}

void Service::list(const httplib::Request&, httplib::Response& res)
{
    serve_content("list.txt", "text/plain", res);
}

void Service::pic_show(const httplib::Request&, httplib::Response& res)
{
    serve_content("pic_show.html", "text/html", res);
}

void Service::ip(const httplib::Request& req, httplib::Response& res)
{
    const std::optional<QString> id = read_field(req, res);
    if (!id)
        return;
    note_install_id(res, *id);
    if (id->isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return;
    }
    if (too_long(res, *id, m_config.limits.install_id, "install id"))
        return;
    m_store.record_report(*id, QString::fromStdString(req.remote_addr), now());
    reply(res, 200, QStringLiteral("ok"));
}

void Service::tijiao(const httplib::Request& req, httplib::Response& res)
{
    const std::optional<QString> payload = read_field(req, res);
    if (!payload)
        return;
    // [*]mode[*]code[*]keyword[*]site[*]mail[*]install id[*]: eight pieces, the outer two
    // empty. A value holding "[*]" itself makes more and cannot be told apart.
    const QStringList p = mycode::split_text(*payload, protocol::separator());
    const QString codeRequest = QString::fromUtf16(protocol::kModeCodeRequest);
    const QString submission = QString::fromUtf16(protocol::kModeSubmission);
    if (p.size() != protocol::kPayloadPieces || !p[0].isEmpty() || !p[7].isEmpty() ||
        (p[1] != codeRequest && p[1] != submission)) {
        if (p.size() >= 8)
            note_install_id(res, p[p.size() - 2]);
        reply(res, 400,
              QStringLiteral("payload is not [*]mode[*]code[*]keyword[*]site[*]mail"
                             "[*]install id[*]"));
        return;
    }
    const QString& install_id = p[6];
    note_install_id(res, install_id);
    const Limits& lim = m_config.limits;
    if (install_id.isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return;
    }
    if (too_long(res, install_id, lim.install_id, "install id"))
        return;
    const qint64 t = now();

    if (p[1] == codeRequest) {
        if (p.mid(2, 4) != protocol::code_request_fields()) {
            reply(res, 400, QStringLiteral("a code request carries the field names"));
            return;
        }
        const QString code = make_code();
        m_store.set_code(install_id, code, t, t + m_config.code_ttl_ms);
        reply(res, 200, protocol::accepted_reply(code));
        return;
    }

    if (too_long(res, p[2], lim.code, "code") || too_long(res, p[3], lim.keyword, "keyword") ||
        too_long(res, p[4], lim.site, "site") || too_long(res, p[5], lim.mail, "mail"))
        return;
    if (p[2].isEmpty() || p[3].isEmpty() || p[4].isEmpty() || p[5].isEmpty()) {
        reply(res, 422, QStringLiteral("code, keyword, site and mail are all required"));
        return;
    }
    Order order;
    order.keyword = p[3];
    order.site = p[4];
    order.mail = p[5];
    order.install_id = install_id;
    order.peer = QString::fromStdString(req.remote_addr);
    order.server_name = m_config.server_name;
    QString next = make_code();
    while (next == p[2])
        next = make_code();
    if (!m_store.redeem_code(p[2], next, t + m_config.code_ttl_ms, order, t)) {
        reply(res, 200, protocol::refused_reply());
        return;
    }
    reply(res, 200, protocol::accepted_reply(next));
}

} // namespace velmora::server
