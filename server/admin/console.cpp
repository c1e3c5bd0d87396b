/*
 * Answers the console's HTTP requests and builds the frame that its pages share. Console::handle
 * sends login posts and waits for live events down paths that may answer later; the rest goes
 * through respond to Impl::route, which checks session, role and form token, in that order, before
 * a page function runs. Page functions get the store, the configuration and the clock through one
 * PageContext. Each reply passes through secure before it is handed over, also after an exception.
 */
#include "admin/console.h"

#include "admin/console_pages.h"
#include "admin/multipart.h"
#include "log/line_writer.h"
#include "log/operator_text.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>

namespace velmora::server::admin {

namespace {

// Every reply: no script but the console's own file, no framing by other sites, nothing
// kept in caches or handed to other sites in a Referer; over TLS, the browser told to come
// back over TLS only (HSTS), so that no later visit starts in the clear.
void secure(HttpReply& r, bool over_tls)
{
    // The secure_cookie setting is what callers pass as the sign of TLS. The age is in seconds:
    // 31536000 is 365 days.
    if (over_tls)
        r.set_header("Strict-Transport-Security", "max-age=31536000");
    // A page that set its own policy keeps it, which is why secure has to run after the page
    // function.
    if (r.header("Content-Security-Policy").isEmpty())
        r.set_header("Content-Security-Policy",
                     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                     "data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
                     "frame-ancestors 'self'");
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Referrer-Policy", "no-referrer");
    r.set_header("Cache-Control", "no-store");
}

QString navigation(const char* active, const Session& s)
{
    struct Item {
        const char* id;
        const char* href;
        const char16_t* text;
        bool admin;
    };
    // The admin flag only hides a link; admin_only is what refuses the page. The two must agree,
    // so a new administrator page belongs in both.
    static const Item items[] = {
        {"orders", "/orders", u"订单", false},    {"mine", "/orders?mine=1", u"我的订单", false},
        {"figures", "/figures", u"统计", false},  {"blocks", "/blocks", u"黑名单", false},
        {"content", "/content", u"内容", true},   {"pictures", "/pictures", u"图片", true},
        {"accounts", "/accounts", u"账户", true}, {"sessions", "/sessions", u"在线用户", true},
        {"audit", "/audit", u"操作日志", true},   {"password", "/password", u"修改密码", false},
        {"guide", "/guide/", u"帮助", false}};
    // The links scroll inside the bar on a narrow screen; the account and the logout stay in
    // sight.
    QString nav = u"<nav aria-label=\"主导航\"><div class=\"links\">"_qs;
    for (const Item& i : items)
        if (!i.admin || s.is_admin())
            nav +=
                QStringLiteral("<a href=\"%1\"%2%4>%3</a>")
                    .arg(QLatin1String(i.href),
                         qstrcmp(i.id, active) == 0 ? u" class=\"active\" aria-current=\"page\""_qs
                                                    : QString(),
                         QString::fromUtf16(i.text),
                         qstrcmp(i.id, "password") == 0 ? u" id=\"own-password\""_qs : QString());
    // Logging out is a form because route passes /logout on only as a POST with the session's
    // token; a plain link would get the 404 page.
    return nav + QStringLiteral("</div><span class=\"who\" id=\"who\">%2（%3）</span>"
                                "<form method=\"post\" action=\"/logout\" class=\"logout\">"
                                "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                                "<button type=\"submit\">退出登录</button></form></nav>")
                     .arg(QString::fromLatin1(s.csrf), html_escape(s.account), role_label(s.role));
}

// The pages only an administrator may use: content, pictures, versions, accounts, the log.
bool admin_only(const std::string& p)
{
    // Matches a path itself or anything below it: /content and /content/save do, /contents does
    // not.
    for (const char* prefix : {"/content", "/pictures", "/accounts", "/sessions", "/audit"})
        if (p == prefix || p.starts_with(std::string(prefix) + "/"))
            return true;
    return false;
}

HttpReply not_allowed(const char* allow)
{
    HttpReply r = html(405, page(u"不支持的请求方法"_qs, "", nullptr, QString()));
    r.set_header("Allow", allow);
    return r;
}

HttpReply asset(const std::string& path)
{
    // Dropping the 7 characters of "/assets" turns /assets/console.css into
    // :/velmora_admin/console.css. route lets just two exact paths get here, and the choice of
    // content type below relies on that.
    QFile f(QStringLiteral(":/velmora_admin") + QString::fromStdString(path.substr(7)));
    if (!f.open(QIODevice::ReadOnly))
        return not_found(nullptr);
    HttpReply r;
    r.body = f.readAll();
    r.content_type =
        path.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    return r;
}

// The operator's guide, to be read before logging in too: the same for everybody.
HttpReply guide(const std::string& path)
{
    // With the closing slash, relative links in the guide resolve below /guide/ and not at the
    // root.
    if (path == "/guide")
        return redirect(u"/guide/"_qs);
    const QString name =
        path == "/guide/" ? u"index.html"_qs : QString::fromStdString(path.substr(7));
    // The name comes from the request, so only these two are let through to the resource path.
    if (name != u"index.html" && name != u"guide.css")
        return not_found(nullptr);
    QFile f(u":/velmora_guide/"_qs + name);
    if (!f.open(QIODevice::ReadOnly))
        return not_found(nullptr);
    HttpReply r;
    r.body = f.readAll();
    r.content_type = name.endsWith(u".css") ? "text/css; charset=utf-8" : kHtmlType;
    return r;
}

} // namespace

qint64 PageContext::now() const
{
    // A configured clock replaces the system's for sessions, blocks and audit entries alike;
    // log_request alone stamps its lines from the system clock.
    return config.now_ms ? config.now_ms() : QDateTime::currentMSecsSinceEpoch();
}

void PageContext::record(const Session& s, const char* kind, const QString& subject,
                         const QString& detail) const
{
    // The peer is that of the current request, because route overwrites the session's before a
    // page function sees it.
    store.add_audit({0, {}, s.account, s.peer, QLatin1String(kind), subject, detail}, now());
}

QDate PageContext::today() const
{
    // The day depends on the zone: 16:30 UTC is already 00:30 of the next day at UTC+8.
    return QDateTime::fromMSecsSinceEpoch(now(), config.zone).date();
}

QString PageContext::content_alert() const
{
    // Without a content_errors function there is nothing to report, and the empty result leaves
    // the page without an alert.
    const std::vector<Finding> errors =
        config.content_errors ? config.content_errors() : std::vector<Finding>();
    if (errors.empty())
        return {};
    QString out = u"<div class=\"error alert\" role=\"alert\" id=\"content-problem\"><strong>"
                  "内容文件有错误。修正之前，服务器继续提供上次正确的内容，重新加载也会被拒绝。"
                  "</strong><ul>"_qs;
    for (const Finding& f : errors)
        out += u"<li>"_qs + html_escape(finding_text(f)) + u"</li>"_qs;
    return out + u"</ul><a href=\"/content\">去修改内容</a></div>"_qs;
}

// Only title is escaped here; main and alert are inserted as markup, so callers must have escaped
// any outside text in them. All four go in with one arg call, so a "%1" within a customer's text
// is not replaced. Without a session the bar holds only the link to the guide.
QString page(const QString& title, const char* active, const Session* s, const QString& main,
             const QString& alert)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\">"
                          "<title>%1 - velmora 运营后台</title>"
                          "<link rel=\"stylesheet\" href=\"/assets/console.css\">"
                          "<script src=\"/assets/console.js\" defer></script></head>"
                          "<body><header><span class=\"brand\">velmora 运营后台</span>%2"
                          "</header><main>%4<h1>%1</h1>%3</main></body></html>\n")
        .arg(html_escape(title),
             s ? navigation(active, *s)
               : u"<nav aria-label=\"主导航\"><a href=\"/guide/\">帮助</a></nav>"_qs,
             main, alert);
}

HttpReply html(int status, const QString& body)
{
    HttpReply r;
    r.status = status;
    r.content_type = kHtmlType;
    r.body = body.toUtf8();
    return r;
}

HttpReply redirect(const QString& to)
{
    HttpReply r;
    // 303 makes the browser fetch the target with GET, so reloading the page afterwards does not
    // send the form again.
    r.status = 303;
    // The target goes into the header as given: callers must pass a ready path, without line
    // breaks.
    r.set_header("Location", to.toUtf8());
    r.content_type = "text/plain; charset=utf-8";
    r.body = "see " + to.toUtf8();
    return r;
}

HttpReply not_found(const Session* s)
{
    return html(
        404, page(u"页面不存在"_qs, "", s,
                  u"<p class=\"error\">没有这个页面。<a href=\"/orders\">返回订单列表</a></p>"_qs));
}

// Takes plain text for why and escapes it, so callers must not escape it first. s may be null
// before login.
HttpReply refused(int status, const QString& why, const Session* s)
{
    return html(status, page(u"请求被拒绝"_qs, "", s,
                             u"<p class=\"error\" id=\"refused\">"_qs + html_escape(why) +
                                 u"</p><p><a href=\"/orders\">返回</a></p>"_qs));
}

// Tells the browser nothing of the cause; the exception's text goes to stderr at the places that
// call this.
HttpReply server_error()
{
    return html(500, page(u"服务器内部错误"_qs, "", nullptr,
                          u"<p class=\"error\">处理请求时出错，请稍后再试。</p>"_qs));
}

struct Console::Impl {
    ConsoleConfig config;
    PageContext context;
    SessionStore sessions;
    LoginPage login;
    ContentPages content;
    PicturePages pictures;
    log::LineWriter log_lines{1000, [](int n) {
                                  return "velmora_server: console: " + std::to_string(n) +
                                         " request log lines left out";
                              }};

    // Members are initialised in the order of their declaration, not of this list. config must
    // stay first, since context and the session store are built from it, and login needs both of
    // those.
    Impl(ConsoleStore& s, ConsoleConfig c)
        : config(std::move(c)), context{s, config}, sessions(s, config.sessions),
          login(context, sessions), content(context), pictures(context)
    {}

    HttpReply handle(const HttpRequest& req)
    {
        // secure comes last so that it sees the policy a page may have set.
        HttpReply r = route(req);
        mark_known(req, r);
        secure(r, config.secure_cookie);
        return r;
    }

    // The operator's connection is kept when the front must make room: a live session or a
    // browser that logged in before.
    void mark_known(const HttpRequest& req, HttpReply& r)
    {
        // A mark already set is kept. The session lookup stands last because it also moves the
        // idle time on, and it is skipped once an earlier test holds.
        r.known_client =
            r.known_client || login.known(req) ||
            sessions.find(cookie_value(req.cookie, kSessionCookie), context.now()).has_value();
    }

    HttpReply route(const HttpRequest& req)
    {
        // Styles, script, guide and login are settled before the session lookup, so they work
        // without one. Anything added below that lookup can count on a live session.
        const std::string& p = req.path;
        const bool get = req.method == "GET" || req.method == "HEAD";
        const bool post = req.method == "POST";
        if (p == "/assets/console.css" || p == "/assets/console.js")
            return get ? asset(p) : not_allowed("GET");
        if (p == "/guide" || p.starts_with("/guide/"))
            return get ? guide(p) : not_allowed("GET");
        // Console::handle takes a POST to /login out before it gets here, so log_in runs at this
        // spot only for calls that come straight through respond.
        if (p == "/login")
            return get ? login.form(200, {}) : post ? login.log_in(req) : not_allowed("GET, POST");

        std::optional<Session> s =
            sessions.find(cookie_value(req.cookie, kSessionCookie), context.now());
        if (!s) {
            // Only reads of real pages lead to the login. A post gets a 403 instead, as following
            // a redirect would drop the form's contents. The /orders prefix covers /orders.csv and
            // single orders too.
            if (get && (p == "/" || p.starts_with("/orders") || p == "/figures" ||
                        p == "/password" || p == "/blocks" || admin_only(p)))
                return redirect(u"/login"_qs);
            if (post)
                return refused(403, u"登录已过期或未登录，请重新登录。"_qs, nullptr);
            return not_found(nullptr);
        }
        // What is done is logged with the address it came from, not the login's.
        s->peer = req.peer;
        // Stands before the split into GET and POST, so neither get_route nor post_route tests the
        // role again.
        if (admin_only(p) && !s->is_admin())
            return refused(403, u"此页面仅管理员可用，客服账户无权访问。"_qs, &*s);
        if (post) {
            // Every change carries the session's token: a form of another site cannot.
            const QMap<QString, QString> form =
                is_multipart(req.content_type) ? multipart_fields(req) : parse_form(req.body);
            // The token travels in the body, so the form has to be parsed first. A missing field
            // reads as empty text, and a mismatch returns before post_route can change anything.
            if (!same_token(form.value(u"csrf"_qs).toLatin1(), s->csrf))
                return refused(403, u"请求缺少有效的安全令牌，未执行。请刷新页面后重试。"_qs, &*s);
            HttpReply r = post_route(req, form, *s);
            // Runs after the change because the status decides whether there is something to
            // record: /orders/12 answered with 303 gives an entry "order" for "12", while a
            // refusal gives none.
            log_change(p, form, *s, r.status);
            return r;
        }
        if (!get)
            return not_allowed("GET, POST");
        return get_route(req, *s);
    }

    // The operation log's line of a change the console made.
    void log_change(const std::string& p, const QMap<QString, QString>& form, const Session& s,
                    int status)
    {
        // A batch writes its rows of the log with its changes, in their commit.
        if (p.starts_with("/orders/") && p != "/orders/batch" && status == 303)
            context.record(s, "order", QString::fromStdString(p.substr(8)),
                           QStringLiteral("status %1; note: %2")
                               .arg(form.value(u"status"_qs), form.value(u"note"_qs)));
        else if (p == "/content/save" && status == 200)
            context.record(s, "content-save", form.value(u"file"_qs), {});
        else if (p == "/content/restore" && status == 200)
            context.record(s, "content-restore", u"version "_qs + form.value(u"id"_qs), {});
        else if ((p == "/pictures/upload" || p == "/pictures/delete") && status == 200)
            context.record(s, "content-save", u"pictures"_qs,
                           p == "/pictures/delete" ? u"delete "_qs + form.value(u"name"_qs)
                                                   : u"upload"_qs);
    }

    HttpReply get_route(const HttpRequest& req, const Session& s)
    {
        const std::string& p = req.path;
        // The query string has the same format as a posted form, so the same parser serves both.
        const QMap<QString, QString> query = parse_form(req.query);
        if (p == "/")
            return redirect(u"/orders"_qs);
        if (p == "/orders")
            return orders_page(context, query, s);
        if (p == "/orders.csv")
            return orders_csv_file(context, query, s);
        // Cuts off the 8 characters of "/orders/": /orders/12 passes on "12". The rest can be any
        // text, so it is order_page that must make sense of it.
        if (p.starts_with("/orders/"))
            return order_page(context, p.substr(8), s);
        if (p == "/figures")
            return figures_page(context, s);
        // A missing file parameter opens list.txt, as it does for the versions page below.
        if (p == "/content")
            return content.show(query.value(u"file"_qs, u"list.txt"_qs), s);
        if (p == "/content/versions")
            return versions_page(context, query.value(u"file"_qs, u"list.txt"_qs), s);
        if (p == "/content/version")
            return version_page(context, query.value(u"id"_qs), s);
        // Only the presence of draft counts, not its value.
        if (p == "/content/frame")
            return content.frame(query.contains(u"draft"_qs), s);
        if (p == "/blocks")
            return blocks_page(context, s);
        if (p == "/pictures")
            return pictures.show(s);
        if (p.starts_with("/pictures/"))
            return pictures.picture(p.substr(10));
        if (p == "/password")
            return own_password_page(context, s);
        if (p == "/accounts")
            return accounts_page(context, s);
        if (p == "/sessions")
            return sessions_page(context, s);
        if (p == "/audit")
            return audit_page(context, query, s);
        return not_found(&s);
    }

    // Checks neither session, role nor token itself; route has done so, and this must not be
    // called from elsewhere without them.
    HttpReply post_route(const HttpRequest& req, const QMap<QString, QString>& form,
                         const Session& s)
    {
        const std::string& p = req.path;
        if (p == "/logout") {
            content.forget(s.id);
            return login.log_out(s);
        }
        // Has to stand before the prefix test below, which /orders/batch would also pass, handing
        // "batch" to change_order as an order's number.
        if (p == "/orders/batch")
            return change_orders(context, req, form, s);
        if (p.starts_with("/orders/"))
            return change_order(context, req, p.substr(8), form, s);
        // Preview and save share one handler; the first argument is true only for a save.
        if (p == "/content/preview" || p == "/content/save")
            return content.post(p == "/content/save", form, s, s.account);
        if (p == "/content/restore")
            return restore_version(context, content, form.value(u"id"_qs), s, s.account);
        if (p == "/password")
            return login.change_own_password(form, s);
        if (p.starts_with("/accounts/"))
            return change_account(context, p.substr(10), form, s);
        if (p == "/sessions/end")
            return end_session(context, form, s);
        if (p == "/blocks/add")
            return add_block(context, req, form, s);
        if (p == "/blocks/end")
            return end_block(context, req, form, s);
        if (p == "/pictures/upload")
            return pictures.upload(req, s);
        if (p == "/pictures/delete")
            return pictures.remove(form, s);
        return not_found(&s);
    }
};

Console::Console(ConsoleStore& store, ConsoleConfig config)
    : d(std::make_unique<Impl>(store, std::move(config)))
{}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Console::~Console() = default;

HttpReply Console::respond(const HttpRequest& req)
{
    try {
        return d->handle(req);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_server: console: %s\n", e.what());
        HttpReply r = server_error();
        // The exception left Impl::handle before it reached secure, so the headers are put on
        // here.
        secure(r, d->config.secure_cookie);
        return r;
    }
}

void Console::handle(const HttpRequest& req, Done done)
{
    // Checking a password may be answered later, so this path passes done along instead of waiting
    // for a reply as respond does.
    if (req.path == "/login" && req.method == "POST")
        return log_in_later(req, std::move(done));
    // The session is looked up last, only for a GET of /events with live events configured. If one
    // of the conditions fails, the request goes to respond, where route has no page for /events
    // and answers 404.
    const bool live = req.path == "/events" && req.method == "GET" && d->config.live_events &&
                      d->sessions.find(cookie_value(req.cookie, kSessionCookie), d->context.now());
    if (!live)
        return done(respond(req));
    bool known = false;
    const qint64 after = parse_form(req.query).value(u"after"_qs).toLongLong(&known);
    const bool tls = d->config.secure_cookie;
    // A missing or unreadable after is passed as -1. The callback holds done and tls by value and
    // nothing of the console, so it can run after this call has returned.
    d->config.live_events(known ? after : -1, [done = std::move(done), tls](QByteArray json) {
        HttpReply r;
        r.content_type = "application/json; charset=utf-8";
        r.body = std::move(json);
        r.known_client = true; // asked with a live session
        secure(r, tls);
        done(std::move(r));
    });
}

void Console::log_in_later(const HttpRequest& req, Done done)
{
    Impl* impl = d.get();
    // Copies req and done, since the answer may come when the caller's request is gone. impl is a
    // plain pointer, so the Console must outlive a login still in progress.
    auto finish = [impl, req, done](HttpReply r) {
        impl->mark_known(req, r);
        secure(r, impl->config.secure_cookie);
        done(std::move(r));
    };
    try {
        d->login.log_in(req, finish);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_server: console: %s\n", e.what());
        // The error takes the same way out as a normal answer and so gets the same headers and
        // client mark.
        finish(server_error());
    }
}

void Console::log_request(const HttpRequest& req, const HttpReply& res) const
{
    // A save the service is told of has its one line there, with the file and the author.
    const bool saved =
        res.status == 200 && (req.path == "/content/save" || req.path == "/content/restore");
    // An open page's wait for orders, every 25 s all day, would bury the other lines.
    const bool waited = res.status == 200 && req.path == "/events";
    // admit stands last so that lines left out on purpose do not use up the limit of log_lines. A
    // save is skipped only when content_saved is configured; without it, this is the line that
    // reports the save.
    if (d->config.quiet || waited || (saved && d->config.content_saved) ||
        !d->log_lines.admit(d->config.log))
        return;
    // Peer, method and path come from the client's side and are escaped before they enter the
    // line. The query is not written, only the path.
    const std::string line = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() +
                             " " + log_escape(req.peer.toStdString()) + " console " +
                             log_escape(req.method) + " " + log_escape(req.path) + " " +
                             std::to_string(res.status);
    d->config.log ? d->config.log(line) : log::write_stderr(line);
}

} // namespace velmora::server::admin
