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
    if (over_tls)
        r.set_header("Strict-Transport-Security", "max-age=31536000");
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
    };
    static const Item items[] = {{"orders", "/orders", u"订单"},
                                 {"figures", "/figures", u"统计"},
                                 {"content", "/content", u"内容"},
                                 {"pictures", "/pictures", u"图片"},
                                 {"guide", "/guide/", u"帮助"}};
    // The links scroll inside the bar on a narrow screen; the logout stays in sight.
    QString nav = u"<nav aria-label=\"主导航\"><div class=\"links\">"_qs;
    for (const Item& i : items)
        nav += QStringLiteral("<a href=\"%1\"%2>%3</a>")
                   .arg(QLatin1String(i.href),
                        qstrcmp(i.id, active) == 0 ? u" class=\"active\" aria-current=\"page\""_qs
                                                   : QString(),
                        QString::fromUtf16(i.text));
    return nav + QStringLiteral("</div><form method=\"post\" action=\"/logout\" class=\"logout\">"
                                "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                                "<button type=\"submit\">退出登录</button></form></nav>")
                     .arg(QString::fromLatin1(s.csrf));
}

HttpReply not_allowed(const char* allow)
{
    HttpReply r = html(405, page(u"不支持的请求方法"_qs, "", nullptr, QString()));
    r.set_header("Allow", allow);
    return r;
}

HttpReply asset(const std::string& path)
{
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
    if (path == "/guide")
        return redirect(u"/guide/"_qs);
    const QString name =
        path == "/guide/" ? u"index.html"_qs : QString::fromStdString(path.substr(7));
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
    return config.now_ms ? config.now_ms() : QDateTime::currentMSecsSinceEpoch();
}

QDate PageContext::today() const
{
    return QDateTime::fromMSecsSinceEpoch(now(), config.zone).date();
}

QString PageContext::content_alert() const
{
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
    r.status = 303;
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

HttpReply refused(int status, const QString& why, const Session* s)
{
    return html(status, page(u"请求被拒绝"_qs, "", s,
                             u"<p class=\"error\" id=\"refused\">"_qs + html_escape(why) +
                                 u"</p><p><a href=\"/orders\">返回</a></p>"_qs));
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

    Impl(ConsoleStore& s, ConsoleConfig c)
        : config(std::move(c)), context{s, config}, sessions(config.sessions),
          login(context, sessions), content(context), pictures(context)
    {}

    HttpReply handle(const HttpRequest& req)
    {
        HttpReply r = route(req);
        secure(r, config.secure_cookie);
        return r;
    }

    HttpReply route(const HttpRequest& req)
    {
        const std::string& p = req.path;
        const bool get = req.method == "GET" || req.method == "HEAD";
        const bool post = req.method == "POST";
        if (p == "/assets/console.css" || p == "/assets/console.js")
            return get ? asset(p) : not_allowed("GET");
        if (p == "/guide" || p.starts_with("/guide/"))
            return get ? guide(p) : not_allowed("GET");
        if (p == "/login")
            return get ? login.form(200, {}) : post ? login.log_in(req) : not_allowed("GET, POST");

        const std::optional<Session> s =
            sessions.find(cookie_value(req.cookie, kSessionCookie), context.now());
        if (!s) {
            if (get && (p == "/" || p.starts_with("/orders") || p == "/figures" ||
                        p.starts_with("/content") || p.starts_with("/pictures")))
                return redirect(u"/login"_qs);
            if (post)
                return refused(403, u"登录已过期或未登录，请重新登录。"_qs, nullptr);
            return not_found(nullptr);
        }
        if (post) {
            // Every change carries the session's token: a form of another site cannot.
            const QMap<QString, QString> form =
                is_multipart(req.content_type) ? multipart_fields(req) : parse_form(req.body);
            if (!same_token(form.value(u"csrf"_qs).toLatin1(), s->csrf))
                return refused(403, u"请求缺少有效的安全令牌，未执行。请刷新页面后重试。"_qs, &*s);
            return post_route(req, form, *s);
        }
        if (!get)
            return not_allowed("GET, POST");
        return get_route(req, *s);
    }

    HttpReply get_route(const HttpRequest& req, const Session& s)
    {
        const std::string& p = req.path;
        const QMap<QString, QString> query = parse_form(req.query);
        if (p == "/")
            return redirect(u"/orders"_qs);
        if (p == "/orders")
            return orders_page(context, query, s);
        if (p == "/orders.csv")
            return orders_csv_file(context, query);
        if (p.starts_with("/orders/"))
            return order_page(context, p.substr(8), s);
        if (p == "/figures")
            return figures_page(context, s);
        if (p == "/content")
            return content.show(query.value(u"file"_qs, u"list.txt"_qs), s);
        if (p == "/content/versions")
            return versions_page(context, query.value(u"file"_qs, u"list.txt"_qs), s);
        if (p == "/content/version")
            return version_page(context, query.value(u"id"_qs), s);
        if (p == "/content/frame")
            return content.frame(query.contains(u"draft"_qs), s);
        if (p == "/pictures")
            return pictures.show(s);
        if (p.starts_with("/pictures/"))
            return pictures.picture(p.substr(10));
        return not_found(&s);
    }

    HttpReply post_route(const HttpRequest& req, const QMap<QString, QString>& form,
                         const Session& s)
    {
        const std::string& p = req.path;
        if (p == "/logout") {
            content.forget(s.id);
            return login.log_out(s);
        }
        if (p.starts_with("/orders/"))
            return change_order(context, req, p.substr(8), form, s);
        if (p == "/content/preview" || p == "/content/save")
            return content.post(p == "/content/save", form, s, req.peer);
        if (p == "/content/restore")
            return restore_version(context, content, form.value(u"id"_qs), s, req.peer);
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

Console::~Console() = default;

HttpReply Console::respond(const HttpRequest& req)
{
    try {
        return d->handle(req);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_server: console: %s\n", e.what());
        HttpReply r = html(500, page(u"服务器内部错误"_qs, "", nullptr,
                                     u"<p class=\"error\">处理请求时出错，请稍后再试。</p>"_qs));
        secure(r, d->config.secure_cookie);
        return r;
    }
}

void Console::log_request(const HttpRequest& req, const HttpReply& res) const
{
    // A save the service is told of has its one line there, with the file and the author.
    const bool saved =
        res.status == 200 && (req.path == "/content/save" || req.path == "/content/restore");
    if (d->config.quiet || (saved && d->config.content_saved) || !d->log_lines.admit(d->config.log))
        return;
    const std::string line = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() +
                             " " + log_escape(req.peer.toStdString()) + " console " +
                             log_escape(req.method) + " " + log_escape(req.path) + " " +
                             std::to_string(res.status);
    d->config.log ? d->config.log(line) : log::write_stderr(line);
}

} // namespace velmora::server::admin
