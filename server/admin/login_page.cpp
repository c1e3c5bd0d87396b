#include "admin/console_pages.h"

#include "service/service.h"

#include <QDateTime>

#include <cstdio>
#include <memory>

namespace velmora::server::admin {

namespace {

// A year: the browser stays known to the account that long after its last login.
constexpr qint64 kDeviceCookieAge_s = 365LL * 24 * 3600;

GuardLimits guard_limits(const ConsoleConfig& config)
{
    GuardLimits g = config.guard;
    g.per_group = config.login.wrong_per_window;
    g.window_ms = config.login.window_ms;
    return g;
}

std::function<QByteArray()> device_key(const ConsoleConfig& config)
{
    if (config.device_key)
        return config.device_key;
    return [key = random_token(32)] { return key; };
}

// The end rounded up to the minute, so that "after HH:MM" holds.
QString locked_text(qint64 until_ms)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch((until_ms + 59'999) / 60'000 * 60'000);
    return QStringLiteral("登录尝试次数过多，请于 %1 后再试，或使用曾经登录过的浏览器。")
        .arg(at.toString(u"HH:mm"_qs));
}

} // namespace

LoginPage::LoginPage(const PageContext& context, SessionStore& sessions)
    : m_context(context), m_sessions(sessions),
      m_guard(guard_limits(context.config), device_key(context.config)),
      m_hashing(context.config.hashing)
{}

HttpReply LoginPage::form(int status, const QString& message) const
{
    QString body = u"<form method=\"post\" action=\"/login\" class=\"login\">"_qs;
    if (!message.isEmpty())
        body += u"<p class=\"error\" id=\"login-error\">"_qs + html_escape(message) + u"</p>"_qs;
    body += u"<label for=\"password\">后台密码</label>"
            "<input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" required autofocus>"
            "<button type=\"submit\" id=\"login\">登录</button></form>"_qs;
    return html(status, page(u"登录"_qs, "", nullptr, body));
}

std::optional<HttpReply> LoginPage::prepare(const HttpRequest& req, Pending& p)
{
    const QMap<QString, QString> fields = parse_form(req.body);
    // The account whose password is checked: the one password there is is the admin's. A
    // name the form gives does not choose the count as long as it does not choose the
    // password, or every new name would be a fresh set of guesses at the same password.
    const QString account = QString::fromLatin1(kDefaultAccount);
    p.attempt = m_guard.begin(account, peer_group(req.peer), req.cookie, m_context.now());
    if (!p.attempt.allowed)
        return form(429, locked_text(p.attempt.locked_until_ms));
    p.hash = m_context.store.password_hash();
    if (p.hash.isEmpty()) {
        m_guard.succeeded(p.attempt); // nothing was guessed
        return form(503, u"尚未设置后台密码：请在服务器上运行 velmora_server admin-password。"_qs);
    }
    p.password = fields.value(u"password"_qs);
    p.peer = req.peer;
    return std::nullopt;
}

HttpReply LoginPage::finish(const Pending& p, bool right)
{
    if (!right)
        return form(401, u"密码错误。"_qs);
    m_guard.succeeded(p.attempt);
    const Session s = m_sessions.open(p.peer, m_context.now());
    HttpReply r = redirect(u"/orders"_qs);
    r.set_header("Set-Cookie",
                 cookie(kSessionCookie, s.id, m_context.config.sessions.lifetime_ms / 1000));
    // A new nonce at each login, as the device cookie's scheme has it.
    const QByteArray device = m_guard.device_cookie_value(p.attempt.account);
    if (!device.isEmpty())
        r.headers.append({"Set-Cookie", cookie(LoginGuard::device_cookie_name(p.attempt.account),
                                               device, kDeviceCookieAge_s)});
    r.known_client = true;
    return r;
}

HttpReply LoginPage::log_in(const HttpRequest& req)
{
    Pending p;
    if (std::optional<HttpReply> r = prepare(req, p))
        return *r;
    return finish(p, verify_password(p.hash, p.password));
}

void LoginPage::log_in(const HttpRequest& req, RequestHandler::Done done)
{
    auto p = std::make_shared<Pending>();
    if (std::optional<HttpReply> r = prepare(req, *p))
        return done(std::move(*r));
    const HashQueue::Lane lane =
        p->attempt.device.isEmpty() ? HashQueue::Lane::ordinary : HashQueue::Lane::kept;
    const bool taken = m_hashing.submit(lane, [this, p, done] {
        HttpReply r;
        try {
            r = finish(*p, verify_password(p->hash, p->password));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora_server: console: %s\n", e.what());
            r = server_error();
        }
        done(std::move(r));
    });
    if (taken)
        return;
    m_guard.succeeded(p->attempt); // refused unread: no guess
    HttpReply r = form(503, u"登录繁忙，请稍后再试。"_qs);
    r.set_header("Retry-After", "5");
    done(std::move(r));
}

HttpReply LoginPage::log_out(const Session& s)
{
    m_sessions.close(s.id);
    HttpReply r = redirect(u"/login"_qs);
    r.set_header("Set-Cookie", cookie(kSessionCookie, QByteArray(), 0));
    return r;
}

QByteArray LoginPage::cookie(const QByteArray& name, const QByteArray& value,
                             qint64 max_age_s) const
{
    QByteArray c = name + '=' + value +
                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(max_age_s);
    if (m_context.config.secure_cookie)
        c += "; Secure";
    return c;
}

} // namespace velmora::server::admin
