/*
 * Logs people in to the console and out again, and changes the password of the account logged in.
 * A login has three steps that share one Pending: prepare counts the attempt with the guard and
 * finds the account, check compares the password, finish records the outcome and opens the
 * session. One log_in runs all three in its caller; the other hands check and finish to the hash
 * queue and answers through done. The guard counts an attempt as wrong from its start, so a right
 * password, a console without accounts and a refused job each take the count back.
 */
#include "admin/console_pages.h"

#include "service/service.h"

#include <QDateTime>

#include <cstdio>
#include <memory>

namespace velmora::server::admin {

namespace {

// A year: the browser stays known to the account that long after its last login.
constexpr qint64 kDeviceCookieAge_s = 365LL * 24 * 3600;

// The login settings replace the group limit and the window of config.guard; the limits per
// account and per device stay as config.guard has them.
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
    // The key is drawn once, when the lambda is made, and each call returns that same key. Drawn
    // inside the body it would differ at each call, and no device cookie would match its own
    // signature. A restart draws another key, so cookies signed with the old one stop counting.
    return [key = random_token(32)] { return key; };
}

// The end rounded up to the minute, so that "after HH:MM" holds.
QString locked_text(qint64 until_ms)
{
    // Integer division drops the rest, so adding 59'999 first rounds up: 120'001 ms becomes
    // 180'000, while 120'000, already a full minute, stays.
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

// The message is escaped here, so callers pass plain text.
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

// Returns the reply when the login ends here, and nothing when p is ready for check and finish.
std::optional<HttpReply> LoginPage::prepare(const HttpRequest& req, Pending& p)
{
    const QMap<QString, QString> fields = parse_form(req.body);
    const QString name = fields.value(u"username"_qs).left(64);
    // Counted by the name given: a name picks the password it is checked against, so a new
    // name is no fresh guess at another account's.
    p.attempt = m_guard.begin(name, peer_group(req.peer), req.cookie, m_context.now());
    p.who.peer = req.peer;
    // A locked attempt ends before the account is looked up or a password hashed, so it costs
    // little and its reply does not depend on whether the account exists.
    if (!p.attempt.allowed)
        return form(429, locked_text(p.attempt.locked_until_ms));
    p.account = m_context.store.account(name);
    p.who.account = p.account ? p.account->name : QString();
    if (!p.account && m_context.store.accounts().empty()) {
        m_guard.succeeded(p.attempt); // nothing was guessed
        return form(503,
                    u"尚未设置任何账户，谁都无法登录：请在服务器上运行 velmora_server user add "
                    "用户名 --role admin。"_qs);
    }
    p.password = fields.value(u"password"_qs);
    return std::nullopt;
}

bool LoginPage::check(const Pending& p) const
{
    // The order matters: p.account may be empty and is tested before it is read.
    return p.account && !p.account->disabled &&
           verify_password(p.account->password_hash, p.password);
}

HttpReply LoginPage::finish(const Pending& p, bool right)
{
    // Taken anew, not from the attempt: the job may have waited in the queue since prepare.
    const qint64 t = m_context.now();
    if (!right) {
        // The precise reason goes into the record only; the reply below has one text for all three
        // cases.
        const char* wrong = !p.account            ? "no such account"
                            : p.account->disabled ? "account disabled"
                                                  : "wrong password";
        m_context.record(p.who, "login-failed", p.attempt.account, QLatin1String(wrong));
        return form(401, u"用户名或密码错误，或账户已停用。"_qs);
    }
    m_guard.succeeded(p.attempt);
    m_context.store.note_login(p.account->name, p.who.peer, t);
    m_context.record(p.who, "login", p.account->name);
    const Session s = m_sessions.open(p.account->name, p.account->role, p.who.peer, t);
    HttpReply r = redirect(u"/orders"_qs);
    // The lifetime is kept in milliseconds and Max-Age counts seconds: 3'600'000 becomes 3600.
    r.set_header("Set-Cookie",
                 cookie(kSessionCookie, s.id, m_context.config.sessions.lifetime_ms / 1000));
    // A new nonce at each login, as the device cookie's scheme has it.
    const QByteArray device = m_guard.device_cookie_value(p.attempt.account);
    // Without a value the login still stands, only no device cookie is set. It is appended so that
    // it goes out beside the session's Set-Cookie.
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
    return finish(p, check(p));
}

// The job runs after this call has returned, so it shares ownership of the Pending and holds a
// copy of done. It also holds `this`: the page has to outlive its queued jobs.
void LoginPage::log_in(const HttpRequest& req, RequestHandler::Done done)
{
    auto p = std::make_shared<Pending>();
    if (std::optional<HttpReply> r = prepare(req, *p))
        return done(std::move(*r));
    // An attempt counted against a device cookie waits in a lane apart from those of browsers
    // without one.
    const HashQueue::Lane lane =
        p->attempt.device.isEmpty() ? HashQueue::Lane::ordinary : HashQueue::Lane::kept;
    const bool taken = m_hashing.submit(lane, [this, p, done] {
        HttpReply r;
        // An exception leaving the job would leave the request without an answer, so it becomes a
        // server error reply.
        try {
            r = finish(*p, check(*p));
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
    // Opened only after the new password is stored: opened earlier, it would end with the other
    // sessions. The page below is built for this session, as the browser's next request carries
    // its cookie.
    const Session fresh = m_sessions.open(s.account, s.role, s.peer, m_context.now());
    HttpReply r = own_password_page(m_context, fresh, u"密码已修改，其他地方的登录已全部退出。"_qs);
    r.set_header("Set-Cookie",
                 cookie(kSessionCookie, fresh.id, m_context.config.sessions.lifetime_ms / 1000));
    return r;
}

HttpReply LoginPage::log_out(const Session& s)
{
    m_sessions.close(s.id);
    m_context.record(s, "logout", s.account);
    HttpReply r = redirect(u"/login"_qs);
    // An empty value with Max-Age=0 makes the browser drop the session cookie. The device cookie
    // stays, so the browser remains known to the account.
    r.set_header("Set-Cookie", cookie(kSessionCookie, QByteArray(), 0));
    return r;
}

QByteArray LoginPage::cookie(const QByteArray& name, const QByteArray& value,
                             qint64 max_age_s) const
{
    // Name and value go in as they are, so neither may hold a semicolon. HttpOnly hides the cookie
    // from scripts, and SameSite=Strict keeps it off requests that come from other sites.
    QByteArray c = name + '=' + value +
                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(max_age_s);
    if (m_context.config.secure_cookie)
        c += "; Secure";
    return c;
}

} // namespace velmora::server::admin
