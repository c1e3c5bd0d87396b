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
    body += u"<label for=\"username\">用户名</label>"
            "<input type=\"text\" id=\"username\" name=\"username\" autocomplete=\"username\" "
            "required autofocus>"
            "<label for=\"password\">密码</label>"
            "<input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" required>"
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
    const QMap<QString, QString> fields = parse_form(req.body);
    const QString name = fields.value(u"username"_qs).left(64);
    const QString password = fields.value(u"password"_qs);
    const std::optional<Account> a = m_context.store.account(name);
    if (!a && m_context.store.accounts().empty())
        return form(503,
                    u"尚未设置任何账户，谁都无法登录：请在服务器上运行 velmora_server user add "
                    "用户名 --role admin。"_qs);
    const char* wrong = !a                                             ? "no such account"
                        : a->disabled                                  ? "account disabled"
                        : !verify_password(a->password_hash, password) ? "wrong password"
                                                                       : nullptr;
    Session who;
    who.account = a ? a->name : QString();
    who.peer = req.peer;
    if (wrong) {
        m_limiter.failed(req.peer, t);
        m_context.record(who, "login-failed", name, QLatin1String(wrong));
        return form(401, u"用户名或密码错误，或账户已停用。"_qs);
    }
    m_limiter.succeeded(req.peer);
    m_context.store.note_login(a->name, req.peer, t);
    m_context.record(who, "login", a->name);
    const Session s = m_sessions.open(a->name, a->role, req.peer, t);
    HttpReply r = redirect(u"/orders"_qs);
    r.set_header("Set-Cookie", cookie(s.id, config.sessions.lifetime_ms / 1000));
    return r;
}

HttpReply LoginPage::change_own_password(const QMap<QString, QString>& fields, const Session& s)
{
    const std::optional<Account> a = m_context.store.account(s.account);
    const QString next = fields.value(u"new"_qs);
    if (!a || !verify_password(a->password_hash, fields.value(u"current"_qs)))
        return own_password_page(m_context, s, u"未修改：当前密码不对。"_qs, 422);
    if (next != fields.value(u"repeat"_qs))
        return own_password_page(m_context, s, u"未修改：两次输入的新密码不一样。"_qs, 422);
    if (const QString no = password_refusal(next); !no.isEmpty())
        return own_password_page(m_context, s, u"未修改："_qs + no, 422);
    // Every session of the account ends, those of other browsers too; this one goes on in a
    // new session.
    m_context.store.set_account_password(s.account, hash_password(next));
    m_context.record(s, "account-password", s.account);
    const Session fresh = m_sessions.open(s.account, s.role, s.peer, m_context.now());
    HttpReply r = own_password_page(m_context, fresh, u"密码已修改，其他地方的登录已全部退出。"_qs);
    r.set_header("Set-Cookie", cookie(fresh.id, m_context.config.sessions.lifetime_ms / 1000));
    return r;
}

HttpReply LoginPage::log_out(const Session& s)
{
    m_sessions.close(s.id);
    m_context.record(s, "logout", s.account);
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
