#include "admin/console_pages.h"

namespace velmora::server::admin {

LoginPage::LoginPage(const PageContext& context, SessionStore& sessions)
    : m_context(context), m_sessions(sessions), m_limiter(context.config.login)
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

HttpReply LoginPage::log_in(const HttpRequest& req)
{
    const ConsoleConfig& config = m_context.config;
    const qint64 t = m_context.now();
    if (!m_limiter.allowed(req.peer, t))
        return form(429, QStringLiteral("密码错误次数过多，已暂停登录，请 %1 分钟后再试。")
                             .arg((config.login.window_ms + 59'999) / 60'000));
    const QString hash = m_context.store.password_hash();
    if (hash.isEmpty())
        return form(503, u"尚未设置后台密码：请在服务器上运行 velmora_server admin-password。"_qs);
    const QString password = parse_form(req.body).value(u"password"_qs);
    if (!verify_password(hash, password)) {
        m_limiter.failed(req.peer, t);
        return form(401, u"密码错误。"_qs);
    }
    m_limiter.succeeded(req.peer);
    const Session s = m_sessions.open(req.peer, t);
    HttpReply r = redirect(u"/orders"_qs);
    r.set_header("Set-Cookie", cookie(s.id, config.sessions.lifetime_ms / 1000));
    return r;
}

HttpReply LoginPage::log_out(const Session& s)
{
    m_sessions.close(s.id);
    HttpReply r = redirect(u"/login"_qs);
    r.set_header("Set-Cookie", cookie(QByteArray(), 0));
    return r;
}

QByteArray LoginPage::cookie(const QByteArray& value, qint64 max_age_s) const
{
    QByteArray c = QByteArray(kSessionCookie) + '=' + value +
                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(max_age_s);
    if (m_context.config.secure_cookie)
        c += "; Secure";
    return c;
}

} // namespace velmora::server::admin
