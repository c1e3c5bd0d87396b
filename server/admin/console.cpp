#include "admin/console.h"

#include "admin/charts.h"
#include "admin/content.h"
#include "log/line_writer.h"
#include "log/operator_text.h"

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>

namespace velmora::server::admin {

bool is_status(const QString& name)
{
    for (const StatusName& s : kStatuses)
        if (name == QLatin1String(s.name))
            return true;
    return false;
}

QString status_label(const QString& name)
{
    for (const StatusName& s : kStatuses)
        if (name == QLatin1String(s.name))
            return QString::fromUtf16(s.label);
    return name;
}

namespace {

// Longest note an operator keeps with an order, in characters.
constexpr int kMaxNote = 2000;
// The most rows one CSV download holds.
constexpr qint64 kMaxCsvRows = 100'000;
// A draft of the showcase page kept for its preview frame, per session.
constexpr qsizetype kMaxDraft = 256 * 1024;

const QByteArray kHtml = "text/html; charset=utf-8";

// Every reply: no script but the console's own file, no framing by other sites, nothing
// kept in caches or handed to other sites in a Referer.
void secure(HttpReply& r)
{
    if (r.header("Content-Security-Policy").isEmpty())
        r.set_header("Content-Security-Policy",
                     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                     "data:; object-src 'none'; base-uri 'none'; form-action 'self'; "
                     "frame-ancestors 'self'");
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Referrer-Policy", "no-referrer");
    r.set_header("Cache-Control", "no-store");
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

QString local_time(const QString& iso_utc)
{
    if (iso_utc.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(iso_utc, Qt::ISODateWithMs);
    if (!t.isValid())
        return iso_utc;
    return t.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_qs);
}

// The start of a local day, as milliseconds since the epoch.
qint64 local_day_start(QDate day)
{
    return QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
}

QString attr(const QString& s)
{
    return html_escape(s);
}

QString csv_field(QString s)
{
    // A spreadsheet runs a cell that starts like a formula.
    if (!s.isEmpty() && (s[0] == u'=' || s[0] == u'+' || s[0] == u'-' || s[0] == u'@' ||
                         s[0] == u'\t' || s[0] == u'\r'))
        s.prepend(u'\'');
    s.replace(u'"', u"\"\""_qs);
    // A spreadsheet shows hidden characters no more than a browser does.
    return u'"' + hidden_escaped(s) + u'"';
}

// The filters of the orders page, read from its query and written back into links.
struct Filters {
    QString q, status, server, from, to;
    qint64 page = 1;

    static Filters read(const QMap<QString, QString>& f)
    {
        Filters x;
        x.q = f.value(u"q"_qs).left(200);
        x.status = f.value(u"status"_qs);
        if (!is_status(x.status))
            x.status.clear();
        x.server = f.value(u"server"_qs).left(200);
        x.from = f.value(u"from"_qs);
        x.to = f.value(u"to"_qs);
        if (!QDate::fromString(x.from, Qt::ISODate).isValid())
            x.from.clear();
        if (!QDate::fromString(x.to, Qt::ISODate).isValid())
            x.to.clear();
        bool ok = false;
        x.page = std::max<qint64>(1, f.value(u"page"_qs).toLongLong(&ok));
        return x;
    }
    QString query(qint64 page_no = 0) const
    {
        QStringList parts;
        auto add = [&parts](const char* k, const QString& v) {
            if (!v.isEmpty())
                parts << QLatin1String(k) + u'=' + url_encode(v);
        };
        add("q", q);
        add("status", status);
        add("server", server);
        add("from", from);
        add("to", to);
        const qint64 p = page_no ? page_no : page;
        if (p > 1)
            parts << QStringLiteral("page=%1").arg(p);
        return parts.join(u'&');
    }
    OrderQuery order_query(qint64 page_size) const
    {
        OrderQuery oq;
        oq.text = q;
        oq.status = status;
        oq.server = server;
        if (!from.isEmpty())
            oq.from_ms = local_day_start(QDate::fromString(from, Qt::ISODate));
        if (!to.isEmpty())
            oq.until_ms = local_day_start(QDate::fromString(to, Qt::ISODate).addDays(1));
        oq.limit = page_size;
        oq.offset = (page - 1) * page_size;
        return oq;
    }
};

QString status_options(const QString& selected, bool with_all)
{
    QString out;
    if (with_all)
        out += u"<option value=\"\">全部状态</option>"_qs;
    for (const StatusName& s : kStatuses) {
        const QString name = QLatin1String(s.name);
        out += QStringLiteral("<option value=\"%1\"%2>%3</option>")
                   .arg(name, name == selected ? u" selected"_qs : QString(),
                        QString::fromUtf16(s.label));
    }
    return out;
}

} // namespace

struct Console::Impl {
    ConsoleStore& store;
    ConsoleConfig config;
    SessionStore sessions;
    LoginLimiter limiter;
    std::mutex drafts_mutex;
    QHash<QByteArray, QByteArray> drafts; // session id -> showcase page draft
    log::LineWriter log_lines{1000, [](int n) {
                                  return "velmora_server: console: " + std::to_string(n) +
                                         " request log lines left out";
                              }};

    Impl(ConsoleStore& s, ConsoleConfig c)
        : store(s), config(std::move(c)), sessions(config.sessions), limiter(config.login)
    {}

    qint64 now() const
    {
        return config.now_ms ? config.now_ms() : QDateTime::currentMSecsSinceEpoch();
    }

    HttpReply html(int status, const QString& body)
    {
        HttpReply r;
        r.status = status;
        r.content_type = kHtml;
        r.body = body.toUtf8();
        return r;
    }

    QString page(const QString& title, const char* active, const Session* s, const QString& main)
    {
        QString nav;
        if (s) {
            struct Item {
                const char* id;
                const char* href;
                const char16_t* text;
            };
            static const Item items[] = {{"orders", "/orders", u"订单"},
                                         {"figures", "/figures", u"统计"},
                                         {"content", "/content", u"内容"}};
            nav += u"<nav>"_qs;
            for (const Item& i : items)
                nav += QStringLiteral("<a href=\"%1\"%2>%3</a>")
                           .arg(QLatin1String(i.href),
                                qstrcmp(i.id, active) == 0 ? u" class=\"active\""_qs : QString(),
                                QString::fromUtf16(i.text));
            nav += QStringLiteral("<form method=\"post\" action=\"/logout\" class=\"logout\">"
                                  "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                                  "<button type=\"submit\">退出登录</button></form></nav>")
                       .arg(QString::fromLatin1(s->csrf));
        }
        return QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                              "<meta name=\"viewport\" content=\"width=device-width\">"
                              "<title>%1 - velmora 运营后台</title>"
                              "<link rel=\"stylesheet\" href=\"/assets/console.css\">"
                              "<script src=\"/assets/console.js\" defer></script></head>"
                              "<body><header><span class=\"brand\">velmora 运营后台</span>%2"
                              "</header><main><h1>%1</h1>%3</main></body></html>\n")
            .arg(html_escape(title), nav, main);
    }

    std::optional<Session> session_of(const HttpRequest& req)
    {
        return sessions.find(cookie_value(req.cookie, kSessionCookie), now());
    }

    HttpReply handle(const HttpRequest& req)
    {
        HttpReply r = route(req);
        secure(r);
        return r;
    }

    HttpReply route(const HttpRequest& req)
    {
        const std::string& p = req.path;
        const bool get = req.method == "GET" || req.method == "HEAD";
        const bool post = req.method == "POST";
        if (p == "/assets/console.css" || p == "/assets/console.js")
            return get ? asset(p) : not_allowed("GET");
        if (p == "/login")
            return get ? login_page(req, 200, {}) : post ? login(req) : not_allowed("GET, POST");

        const std::optional<Session> s = session_of(req);
        if (!s) {
            if (get && (p == "/" || p.starts_with("/orders") || p == "/figures" ||
                        p.starts_with("/content")))
                return redirect(u"/login"_qs);
            if (post)
                return refused(403, u"登录已过期或未登录，请重新登录。"_qs, nullptr);
            return not_found(nullptr);
        }
        if (post) {
            // Every change carries the session's token: a form of another site cannot.
            const QMap<QString, QString> form = parse_form(req.body);
            if (!same_token(form.value(u"csrf"_qs).toLatin1(), s->csrf))
                return refused(403, u"请求缺少有效的安全令牌，未执行。请刷新页面后重试。"_qs, &*s);
            return post_route(req, form, *s);
        }
        if (!get)
            return not_allowed("GET, POST");
        const QMap<QString, QString> query = parse_form(req.query);
        if (p == "/")
            return redirect(u"/orders"_qs);
        if (p == "/orders")
            return orders_page(query, *s);
        if (p == "/orders.csv")
            return orders_csv(query);
        if (p.starts_with("/orders/"))
            return order_page(p.substr(8), *s, {});
        if (p == "/figures")
            return figures_page(*s);
        if (p == "/content")
            return content_page(query.value(u"file"_qs, u"list.txt"_qs), std::nullopt, *s, {});
        if (p == "/content/frame")
            return content_frame(query.contains(u"draft"_qs), *s);
        return not_found(&*s);
    }

    HttpReply post_route(const HttpRequest& req, const QMap<QString, QString>& form,
                         const Session& s)
    {
        const std::string& p = req.path;
        if (p == "/logout") {
            sessions.close(s.id);
            {
                std::lock_guard l(drafts_mutex);
                drafts.remove(s.id);
            }
            HttpReply r = redirect(u"/login"_qs);
            r.set_header("Set-Cookie", cookie(QByteArray(), 0));
            return r;
        }
        if (p.starts_with("/orders/"))
            return change_order(req, p.substr(8), form, s);
        if (p == "/content/preview" || p == "/content/save")
            return content_post(p == "/content/save", form, s);
        return not_found(&s);
    }

    HttpReply not_allowed(const char* allow)
    {
        HttpReply r = html(405, page(u"不支持的请求方法"_qs, "", nullptr, QString()));
        r.set_header("Allow", allow);
        return r;
    }

    HttpReply not_found(const Session* s)
    {
        return html(
            404,
            page(u"页面不存在"_qs, "", s,
                 u"<p class=\"error\">没有这个页面。<a href=\"/orders\">返回订单列表</a></p>"_qs));
    }

    HttpReply refused(int status, const QString& why, const Session* s)
    {
        return html(status, page(u"请求被拒绝"_qs, "", s,
                                 u"<p class=\"error\" id=\"refused\">"_qs + html_escape(why) +
                                     u"</p><p><a href=\"/orders\">返回</a></p>"_qs));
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

    QByteArray cookie(const QByteArray& value, qint64 max_age_s)
    {
        QByteArray c =
            QByteArray(kSessionCookie) + '=' + value +
            "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(max_age_s);
        if (config.secure_cookie)
            c += "; Secure";
        return c;
    }

    // ---- login

    HttpReply login_page(const HttpRequest&, int status, const QString& message)
    {
        QString body = u"<form method=\"post\" action=\"/login\" class=\"login\">"_qs;
        if (!message.isEmpty())
            body +=
                u"<p class=\"error\" id=\"login-error\">"_qs + html_escape(message) + u"</p>"_qs;
        body += u"<label for=\"password\">后台密码</label>"
                "<input type=\"password\" id=\"password\" name=\"password\" "
                "autocomplete=\"current-password\" required autofocus>"
                "<button type=\"submit\" id=\"login\">登录</button></form>"_qs;
        return html(status, page(u"登录"_qs, "", nullptr, body));
    }

    HttpReply login(const HttpRequest& req)
    {
        const qint64 t = now();
        if (!limiter.allowed(req.peer, t))
            return login_page(req, 429,
                              QStringLiteral("密码错误次数过多，已暂停登录，请 %1 分钟后再试。")
                                  .arg((config.login.window_ms + 59'999) / 60'000));
        const QString hash = store.password_hash();
        if (hash.isEmpty())
            return login_page(
                req, 503, u"尚未设置后台密码：请在服务器上运行 velmora_server admin-password。"_qs);
        const QString password = parse_form(req.body).value(u"password"_qs);
        if (!verify_password(hash, password)) {
            limiter.failed(req.peer, t);
            return login_page(req, 401, u"密码错误。"_qs);
        }
        limiter.succeeded(req.peer);
        const Session s = sessions.open(req.peer, t);
        HttpReply r = redirect(u"/orders"_qs);
        r.set_header("Set-Cookie", cookie(s.id, config.sessions.lifetime_ms / 1000));
        return r;
    }

    // ---- orders

    QString change_form(const WorkedOrder& o, const Session& s, const QString& back)
    {
        return QStringLiteral("<form method=\"post\" action=\"/orders/%1\" class=\"change\">"
                              "<input type=\"hidden\" name=\"csrf\" value=\"%2\">"
                              "<input type=\"hidden\" name=\"back\" value=\"%3\">"
                              "<select name=\"status\" aria-label=\"状态\">%4</select>"
                              "<input type=\"text\" name=\"note\" value=\"%5\" maxlength=\"%6\" "
                              "placeholder=\"备注\" aria-label=\"备注\">"
                              "<button type=\"submit\">保存</button></form>")
            .arg(QString::number(o.order.id), QString::fromLatin1(s.csrf), attr(back),
                 status_options(o.status, false), attr(o.note), QString::number(kMaxNote));
    }

    HttpReply orders_page(const QMap<QString, QString>& query, const Session& s)
    {
        const Filters f = Filters::read(query);
        const OrderPage result = store.find_orders(f.order_query(config.page_size));
        const qint64 pages =
            std::max<qint64>(1, (result.total + config.page_size - 1) / config.page_size);
        QString servers;
        for (const auto& [name, count] : store.orders_by_server())
            servers += QStringLiteral("<option value=\"%1\"%2>%3</option>")
                           .arg(attr(name), name == f.server ? u" selected"_qs : QString(),
                                html_escape(name));
        QString body =
            QStringLiteral("<form method=\"get\" action=\"/orders\" class=\"filters\">"
                           "<input type=\"search\" name=\"q\" value=\"%1\" "
                           "placeholder=\"关键词、网站或邮箱\" aria-label=\"搜索\">"
                           "<select name=\"status\" aria-label=\"状态\">%2</select>"
                           "<label>从 <input type=\"text\" name=\"from\" value=\"%3\" "
                           "class=\"date\" placeholder=\"年-月-日\" "
                           "title=\"日期，如 2026-01-31\"></label>"
                           "<label>到 <input type=\"text\" name=\"to\" value=\"%4\" "
                           "class=\"date\" placeholder=\"年-月-日\" "
                           "title=\"日期，如 2026-01-31\"></label>"
                           "<select name=\"server\" aria-label=\"服务器\">"
                           "<option value=\"\">全部服务器</option>%5</select>"
                           "<button type=\"submit\" id=\"search\">查询</button>"
                           "<a href=\"/orders\">清除</a>"
                           "<a class=\"button\" id=\"csv\" href=\"/orders.csv?%6\">导出 CSV</a>"
                           "</form>")
                .arg(attr(f.q), status_options(f.status, true), attr(f.from), attr(f.to), servers,
                     attr(f.query(1)));
        body += QStringLiteral(
                    "<p class=\"summary\">共 %1 条订单，第 %2 / %3 页（时间为服务器本地时间）</p>")
                    .arg(result.total)
                    .arg(f.page)
                    .arg(pages);
        if (result.rows.empty()) {
            body += u"<p class=\"empty\">没有符合条件的订单。</p>"_qs;
        } else {
            body += u"<table class=\"orders\"><thead><tr><th>编号</th><th>下单时间</th>"
                    "<th>关键词</th><th>网站</th><th>QQ邮箱</th><th>服务器</th>"
                    "<th>状态与备注</th><th>最后修改</th><th></th></tr></thead><tbody>"_qs;
            const QString back = f.query();
            for (const WorkedOrder& o : result.rows) {
                body += QStringLiteral("<tr id=\"o%1\" class=\"st-%2\"><td class=\"num\">%1</td>"
                                       "<td class=\"time\">%3</td><td class=\"kw\">%4</td>"
                                       "<td class=\"site\">%5</td><td class=\"mail\">%6</td>"
                                       "<td>%7</td><td class=\"work\">%8</td>"
                                       "<td class=\"changed\">%9</td>")
                            .arg(o.order.id)
                            .arg(attr(o.status), local_time(o.order.created_at),
                                 customer_html(o.order.keyword), customer_html(o.order.site),
                                 customer_html(o.order.mail), customer_html(o.order.server_name),
                                 change_form(o, s, back), changed_text(o));
                body +=
                    QStringLiteral("<td><a href=\"/orders/%1\">历史</a></td></tr>").arg(o.order.id);
            }
            body += u"</tbody></table>"_qs;
        }
        body += u"<p class=\"pager\">"_qs;
        if (f.page > 1)
            body += QStringLiteral("<a href=\"/orders?%1\" rel=\"prev\">上一页</a>")
                        .arg(attr(f.query(f.page - 1)));
        if (f.page < pages)
            body += QStringLiteral("<a href=\"/orders?%1\" rel=\"next\">下一页</a>")
                        .arg(attr(f.query(f.page + 1)));
        body += u"</p>"_qs;
        return html(200, page(u"订单"_qs, "orders", &s, body));
    }

    QString changed_text(const WorkedOrder& o)
    {
        if (o.changed_at.isEmpty())
            return u"—"_qs;
        return html_escape(local_time(o.changed_at)) + u"<br>"_qs + html_escape(who(o.changed_by));
    }

    // "console 1.2.3.4" and "cli alice" as the operator reads them.
    static QString who(const QString& by)
    {
        if (by.startsWith(u"console "))
            return u"后台 "_qs + by.mid(8);
        if (by.startsWith(u"cli "))
            return u"命令行 "_qs + by.mid(4);
        return by;
    }

    static std::optional<qint64> order_id(const std::string& s)
    {
        bool ok = false;
        const qint64 id = QString::fromStdString(s).toLongLong(&ok);
        if (!ok || id <= 0 || QString::number(id).toStdString() != s)
            return std::nullopt;
        return id;
    }

    HttpReply order_page(const std::string& id_text, const Session& s, const QString& message)
    {
        const std::optional<qint64> id = order_id(id_text);
        const std::optional<WorkedOrder> o = id ? store.order(*id) : std::nullopt;
        if (!o)
            return not_found(&s);
        QString body;
        if (!message.isEmpty())
            body += u"<p class=\"error\">"_qs + html_escape(message) + u"</p>"_qs;
        struct Row {
            const char16_t* label;
            QString value;
        };
        const Row rows[] = {{u"下单时间", local_time(o->order.created_at)},
                            {u"关键词", o->order.keyword},
                            {u"网站", o->order.site},
                            {u"QQ邮箱", o->order.mail},
                            {u"服务器", o->order.server_name},
                            {u"客户端地址", o->order.peer},
                            {u"安装标识", o->order.install_id},
                            {u"状态", status_label(o->status)},
                            {u"备注", o->note}};
        body += u"<table class=\"detail\">"_qs;
        for (const Row& r : rows)
            body += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>")
                        .arg(QString::fromUtf16(r.label), customer_html(r.value));
        body += u"</table><h2>修改状态与备注</h2>"_qs +
                change_form(*o, s, QStringLiteral("#%1").arg(o->order.id));
        body += u"<h2>修改历史</h2>"_qs;
        const std::vector<HistoryEntry> history = store.history(o->order.id);
        if (history.empty()) {
            body += u"<p class=\"empty\">尚无修改记录。</p>"_qs;
        } else {
            body += u"<table class=\"history\"><thead><tr><th>时间</th><th>修改人</th>"
                    "<th>状态</th><th>备注</th></tr></thead><tbody>"_qs;
            for (const HistoryEntry& h : history)
                body += QStringLiteral("<tr><td class=\"time\">%1</td><td>%2</td><td>%3</td>"
                                       "<td>%4</td></tr>")
                            .arg(html_escape(local_time(h.at)), html_escape(who(h.by)),
                                 html_escape(status_label(h.status)), customer_html(h.note));
            body += u"</tbody></table>"_qs;
        }
        body += u"<p><a href=\"/orders\">返回订单列表</a></p>"_qs;
        return html(200, page(QStringLiteral("订单 %1").arg(o->order.id), "orders", &s, body));
    }

    HttpReply change_order(const HttpRequest& req, const std::string& id_text,
                           const QMap<QString, QString>& form, const Session& s)
    {
        const std::optional<qint64> id = order_id(id_text);
        if (!id)
            return not_found(&s);
        const QString status = form.value(u"status"_qs);
        const QString note = form.value(u"note"_qs);
        if (!is_status(status))
            return refused(422, u"未知的订单状态。"_qs, &s);
        if (note.size() > kMaxNote)
            return refused(422, QStringLiteral("备注过长（最多 %1 个字符）。").arg(kMaxNote), &s);
        if (note.contains(QChar(0)))
            return refused(422, u"备注含有不允许的字符。"_qs, &s);
        OrderChange c;
        c.id = *id;
        c.status = status;
        c.note = note;
        c.changed_by = u"console "_qs + req.peer;
        c.now_ms = now();
        if (!store.change_order(c))
            return not_found(&s);
        // Back where the operator was: the same filters and page, or the order's own page.
        const QString back = form.value(u"back"_qs);
        if (back.startsWith(u'#'))
            return redirect(QStringLiteral("/orders/%1").arg(*id));
        return redirect(u"/orders?"_qs + Filters::read(parse_form(back.toUtf8())).query() +
                        QStringLiteral("#o%1").arg(*id));
    }

    HttpReply orders_csv(const QMap<QString, QString>& query)
    {
        Filters f = Filters::read(query);
        f.page = 1;
        OrderQuery q = f.order_query(kMaxCsvRows);
        const OrderPage result = store.find_orders(q);
        QString out = u"\uFEFF"_qs;
        const QStringList header = {u"编号"_qs,     u"下单时间"_qs, u"关键词"_qs, u"网站"_qs,
                                    u"QQ邮箱"_qs,   u"服务器"_qs,   u"状态"_qs,   u"备注"_qs,
                                    u"最后修改"_qs, u"修改人"_qs};
        QStringList cells;
        for (const QString& h : header)
            cells << csv_field(h);
        out += cells.join(u',') + u"\r\n"_qs;
        for (const WorkedOrder& o : result.rows) {
            cells = {csv_field(QString::number(o.order.id)),
                     csv_field(local_time(o.order.created_at)),
                     csv_field(o.order.keyword),
                     csv_field(o.order.site),
                     csv_field(o.order.mail),
                     csv_field(o.order.server_name),
                     csv_field(status_label(o.status)),
                     csv_field(o.note),
                     csv_field(local_time(o.changed_at)),
                     csv_field(who(o.changed_by))};
            out += cells.join(u',') + u"\r\n"_qs;
        }
        HttpReply r;
        r.content_type = "text/csv; charset=utf-8";
        r.body = out.toUtf8();
        const QString name = QDateTime::fromMSecsSinceEpoch(now()).toLocalTime().toString(
            u"'orders-'yyyyMMdd-HHmm'.csv'"_qs);
        r.set_header("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + "\"");
        return r;
    }

    // ---- figures

    HttpReply figures_page(const Session& s)
    {
        const QDate last = QDateTime::fromMSecsSinceEpoch(now()).toLocalTime().date();
        const QDate first = last.addDays(-29);
        std::vector<DayCounts> days = store.daily(first, last);
        if (config.store_failures)
            for (const auto& [day, n] : config.store_failures())
                for (DayCounts& d : days)
                    if (d.day.toString(Qt::ISODate) == day)
                        d.store_failures += n;
        struct Series {
            const char16_t* title;
            qint64 DayCounts::*field;
        };
        static const Series series[] = {{u"每日订单", &DayCounts::orders},
                                        {u"每日客户端启动（使用报告）", &DayCounts::reports},
                                        {u"每日验证码请求", &DayCounts::code_requests},
                                        {u"每日拒绝的请求", &DayCounts::refusals},
                                        {u"每日存储故障", &DayCounts::store_failures}};
        QString body = QStringLiteral("<p class=\"summary\">最近 30 天：%1 至 %2</p>")
                           .arg(first.toString(Qt::ISODate), last.toString(Qt::ISODate));
        for (const Series& x : series) {
            std::vector<std::pair<QString, qint64>> points;
            qint64 total = 0;
            for (const DayCounts& d : days) {
                points.emplace_back(d.day.toString(u"MM-dd"_qs), d.*(x.field));
                total += d.*(x.field);
            }
            const QString title =
                QStringLiteral("%1（合计 %2）").arg(QString::fromUtf16(x.title)).arg(total);
            body += u"<figure>"_qs + bar_chart_svg(title, points, 5) + u"</figure>"_qs;
        }
        // In the order of the workflow, every status shown, those without orders too.
        const auto counted = store.orders_by_status();
        std::vector<std::pair<QString, qint64>> by_status;
        for (const StatusName& st : kStatuses) {
            qint64 n = 0;
            for (const auto& [name, count] : counted)
                if (name == QLatin1String(st.name))
                    n = count;
            by_status.emplace_back(QString::fromUtf16(st.label), n);
        }
        body += u"<figure>"_qs + row_chart_svg(u"各状态订单数"_qs, by_status) + u"</figure>"_qs;
        body += u"<figure>"_qs + row_chart_svg(u"各服务器订单数"_qs, store.orders_by_server()) +
                u"</figure>"_qs;
        return html(200, page(u"统计"_qs, "figures", &s, body));
    }

    // ---- content

    std::optional<QByteArray> read_content(const QString& file)
    {
        QFile f(config.content_dir + u'/' + file);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    }

    QString preview_html(const QString& file, const QString& text)
    {
        QString out = u"<section class=\"preview\" id=\"preview\"><h2>客户窗口预览</h2>"_qs;
        if (file != u"list.txt") {
            return out + u"<iframe src=\"/content/frame?draft=1\" sandbox title=\"展示页预览\" "
                         "class=\"showcase\"></iframe></section>"_qs;
        }
        const ListPreview p = preview_list(text);
        if (!p.marker)
            out +=
                u"<p class=\"error\">缺少 [ok]：客户端会认为此服务器无应答，改用另一台服务器。</p>"_qs;
        if (p.upgrade)
            out +=
                u"<p class=\"error\">版本号高于客户端：客户端将提示升级、打开下载地址并退出。</p>"_qs;
        out += u"<div class=\"window\"><div class=\"wtitle\" id=\"pv-title\">"_qs +
               html_escape(p.title && !p.title->isEmpty() ? *p.title : u"（标题不变）"_qs) +
               u"</div>"_qs;
        out += u"<div class=\"ads\">"_qs;
        for (int i = 0; i < 5; ++i)
            if (p.ads[i])
                out += QStringLiteral("<div class=\"ad\" id=\"pv-ad%1\">%2</div>")
                           .arg(i + 1)
                           .arg(html_escape(*p.ads[i]));
        out += u"</div><div class=\"links\">"_qs;
        for (int i = 0; i < 2; ++i) {
            if (!p.links[i])
                continue;
            out +=
                QStringLiteral("<div class=\"link\"><span class=\"linkbutton\" "
                               "id=\"pv-link%1\">%2</span><span class=\"address\">%3</span></div>")
                    .arg(i + 1)
                    .arg(html_escape(p.links[i]->caption), p.links[i]->address
                                                               ? html_escape(*p.links[i]->address)
                                                               : u"（缺少地址）"_qs);
        }
        out += u"</div></div>"_qs;
        if (p.notice && !p.notice->isEmpty())
            out += u"<div class=\"msgbox\"><div class=\"mtitle\">温馨提示</div>"
                   "<div class=\"mtext\" id=\"pv-notice\">"_qs +
                   html_escape(*p.notice) + u"</div><div class=\"mok\">确定</div></div>"_qs;
        else
            out += u"<p class=\"empty\">（无通知：客户端不弹出温馨提示）</p>"_qs;
        return out + u"</section>"_qs;
    }

    HttpReply content_page(const QString& file, std::optional<QString> draft, const Session& s,
                           const QString& result, const std::vector<Finding>& findings = {},
                           int status = 200)
    {
        if (!is_content_file(file))
            return not_found(&s);
        QString text;
        QString body;
        if (draft) {
            text = *draft;
        } else {
            const std::optional<QByteArray> bytes = read_content(file);
            if (!bytes)
                body += u"<p class=\"error\">文件不存在或无法读取，保存后将新建。</p>"_qs;
            else
                text = QString::fromUtf8(*bytes);
        }
        body += u"<p class=\"tabs\">"_qs;
        for (const char* f : kContentFiles)
            body += QStringLiteral("<a href=\"/content?file=%1\"%2>%1</a>")
                        .arg(QLatin1String(f),
                             file == QLatin1String(f) ? u" class=\"active\""_qs : QString());
        body += u"</p>"_qs;
        if (!result.isEmpty())
            body += u"<p class=\""_qs + (has_error(findings) ? u"error"_qs : u"ok"_qs) +
                    u"\" id=\"result\">"_qs + html_escape(result) + u"</p>"_qs;
        if (!findings.empty()) {
            body += u"<ul class=\"findings\" id=\"findings\">"_qs;
            for (const Finding& f : findings)
                body += QStringLiteral("<li class=\"%1\">%2</li>")
                            .arg(f.kind == u"error" ? u"error"_qs : u"warning"_qs,
                                 html_escape(finding_text(f)));
            body += u"</ul>"_qs;
        }
        body +=
            QStringLiteral("<form method=\"post\" action=\"/content/preview\" class=\"editor\">"
                           "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                           "<input type=\"hidden\" name=\"file\" value=\"%2\">"
                           "<textarea name=\"text\" id=\"text\" rows=\"24\" spellcheck=\"false\" "
                           "aria-label=\"%2 的内容\">%3</textarea><div class=\"actions\">"
                           "<button type=\"submit\" id=\"preview-button\">预览</button>"
                           "<button type=\"submit\" id=\"save\" formaction=\"/content/save\">"
                           "检查并保存</button></div></form>")
                .arg(QString::fromLatin1(s.csrf), attr(file), html_escape(text));
        body += preview_html(file, text);
        return html(status, page(u"内容："_qs + file, "content", &s, body));
    }

    HttpReply content_post(bool save, const QMap<QString, QString>& form, const Session& s)
    {
        const QString file = form.value(u"file"_qs);
        if (!is_content_file(file))
            return not_found(&s);
        // Line ends as the browser sends them (CR LF) are kept as the file had them: LF.
        QString text = form.value(u"text"_qs);
        text.replace(u"\r\n"_qs, u"\n"_qs);
        const QByteArray bytes = text.toUtf8();
        const ContentCheck& check = config.check ? config.check : ContentCheck(check_content);
        const std::vector<Finding> findings = check(file, bytes);
        if (file == u"pic_show.html") {
            std::lock_guard l(drafts_mutex);
            // Sessions that ended without a logout leave their drafts: bounded by forgetting
            // them all now and then (a preview is all they are good for).
            if (drafts.size() >= 64 && !drafts.contains(s.id))
                drafts.clear();
            drafts.insert(s.id, bytes.left(kMaxDraft));
        }
        if (!save)
            return content_page(file, text, s,
                                has_error(findings) ? u"预览：检查发现错误，此内容不能保存。"_qs
                                                    : u"预览：尚未保存。"_qs,
                                findings);
        if (has_error(findings))
            return content_page(file, text, s, u"未保存：请先改正下列错误。"_qs, findings, 422);
        QString error;
        if (!save_atomically(config.content_dir, file, bytes, &error))
            return content_page(file, text, s, u"保存失败："_qs + error, findings, 500);
        if (config.content_saved)
            config.content_saved();
        return content_page(file, std::nullopt, s,
                            QStringLiteral("已保存 %1，客户端下次启动即可看到。").arg(file),
                            findings);
    }

    // The showcase page in its preview frame: sandboxed (no script, an origin of its own),
    // with its own inline styles allowed, since it is the operator's page as the customer
    // will see it.
    HttpReply content_frame(bool draft, const Session& s)
    {
        std::optional<QByteArray> bytes;
        if (draft) {
            std::lock_guard l(drafts_mutex);
            if (drafts.contains(s.id))
                bytes = drafts.value(s.id);
        }
        if (!bytes)
            bytes = read_content(u"pic_show.html"_qs);
        HttpReply r;
        r.content_type = kHtml;
        r.body = bytes.value_or(QByteArray());
        r.set_header("Content-Security-Policy",
                     "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                     "frame-ancestors 'self'");
        return r;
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
        HttpReply r =
            d->html(500, d->page(u"服务器内部错误"_qs, "", nullptr,
                                 u"<p class=\"error\">处理请求时出错，请稍后再试。</p>"_qs));
        secure(r);
        return r;
    }
}

void Console::log_request(const HttpRequest& req, const HttpReply& res) const
{
    if (d->config.quiet || !d->log_lines.admit(d->config.log))
        return;
    const std::string line = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() +
                             " " + log_escape(req.peer.toStdString()) + " console " +
                             log_escape(req.method) + " " + log_escape(req.path) + " " +
                             std::to_string(res.status);
    d->config.log ? d->config.log(line) : log::write_stderr(line);
}

} // namespace velmora::server::admin
