/*
 * Shows the orders and changes them: the list with its filters, one order with its history, single
 * and batch changes, and the CSV download. A request's query is read into a Filters, which makes
 * both the store's query and the query of each link, so a search survives sorting and paging. The
 * forms carry that query as `back`; after a change it is read through Filters again and the
 * redirect is built from the result, not from the text as posted. Input is checked before the
 * store is asked to change anything.
 */
#include "admin/console_pages.h"
#include "admin/order_text.h"

#include <QDateTime>

#include <optional>

#include <algorithm>

namespace velmora::server::admin {

// Matches the whole name, case included. The filter, the single change and the batch all pass a
// status through here before the store gets it.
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
    // A status missing from the table is shown by its stored name, so the row still says
    // something.
    return name;
}

// Decides which sort names from an address may reach the store's query; Filters::read keeps the
// default for others.
bool is_order_sort(const QString& name)
{
    for (const OrderSortKey& k : kOrderSorts)
        if (name == QLatin1String(k.name))
            return true;
    return false;
}

namespace {

// The most rows one CSV download holds.
constexpr qint64 kMaxCsvRows = 100'000;
// The most orders one batch changes: a larger one is refused with a message, not cut.
constexpr qint64 kMaxBatch = 1000;

// The filters of the orders page, read from its query and written back into links. A day
// is read as an operator types it and written back as 2026-01-31; one that is no day is kept
// as typed, with the message that says so, and lists nothing.
struct Filters {
    // The days as text, in the form that goes back into the input boxes and links; the dates made
    // from them are below.
    QString q, status, server, from, to;
    // Empty both when no day was given and when the text is no day; only `problem` tells the two
    // apart.
    std::optional<QDate> from_day, to_day;
    // The first problem found, as plain text to be escaped for the page. While it is set, the page
    // and the CSV download answer 400 and do not call find_orders.
    QString problem;
    bool reversed = false; // both days, the first after the last
    // With `ascending` false this lists the newest orders first. query() leaves out exactly this
    // pair, so a change of the default has to be made there and in kept_sort too.
    QString sort = u"time"_qs;
    bool ascending = false;
    bool mine = false;        // only those assigned to the account logged in
    bool with_hidden = false; // the hidden ones too
    qint64 page = 1;

    // Takes any query without failing: an unknown status means all, an unknown sort leaves the
    // default, and only a wrong day sets `problem`.
    static Filters read(const QMap<QString, QString>& f, QDate today)
    {
        Filters x;
        x.q = f.value(u"q"_qs).left(200);
        x.status = f.value(u"status"_qs);
        if (!is_status(x.status))
            x.status.clear();
        x.server = f.value(u"server"_qs).left(200);
        x.from = f.value(u"from"_qs).trimmed().left(40);
        x.to = f.value(u"to"_qs).trimmed().left(40);
        x.read_day(x.from, x.from_day, u"开始日期"_qs, today);
        x.read_day(x.to, x.to_day, u"结束日期"_qs, today);
        // Compared only when both texts were read as days, so an earlier message is not replaced.
        // The same day twice is a valid range of one day.
        x.reversed = x.problem.isEmpty() && x.from_day && x.to_day && *x.from_day > *x.to_day;
        if (x.reversed)
            x.problem =
                QStringLiteral("开始日期 %1 晚于结束日期 %2，请改正后再查询。").arg(x.from, x.to);
        if (is_order_sort(f.value(u"sort"_qs)))
            x.sort = f.value(u"sort"_qs);
        x.ascending = f.value(u"dir"_qs) == u"asc";
        x.mine = f.value(u"mine"_qs) == u"1";
        x.with_hidden = f.value(u"hidden"_qs) == u"1";
        bool ok = false;
        // A text that is no number gives 0, which becomes page 1, as do 0 and -3; `ok` is
        // therefore not looked at.
        x.page = std::max<qint64>(1, f.value(u"page"_qs).toLongLong(&ok));
        return x;
    }
    // Replaces a readable day by its ISO form, 2026/1/31 by 2026-01-31. A typed 今天 thus becomes a
    // fixed date, and a link kept until tomorrow still means the same day. An unreadable text
    // stays as typed, for the operator to correct, and only the first one sets the message.
    void read_day(QString& text, std::optional<QDate>& day, const QString& what, QDate today)
    {
        if (text.isEmpty())
            return;
        // The qualifier is needed: a bare read_day would find this member instead of the function
        // in order_text.h.
        day = admin::read_day(text, today);
        if (day)
            text = day->toString(Qt::ISODate);
        else if (problem.isEmpty())
            problem = QStringLiteral("%1“%2”不是有效的日期。请写成 2026-01-31 这样的日期，"
                                     "或点选上面的快捷日期。")
                          .arg(what, text);
    }
    // Writes only what differs from the defaults, so unfiltered orders give an empty string.
    // `page_no` 0 stands for the filter's own page, and page 1 is never written. Values are
    // URL-encoded, but the & between them is bare, so HTML needs attr() around the result.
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
        if (sort != u"time" || ascending) {
            add("sort", sort);
            add("dir", ascending ? u"asc"_qs : u"desc"_qs);
        }
        add("mine", mine ? u"1"_qs : QString());
        add("hidden", with_hidden ? u"1"_qs : QString());
        const qint64 p = page_no ? page_no : page;
        if (p > 1)
            parts << QStringLiteral("page=%1").arg(p);
        return parts.join(u'&');
    }
    OrderQuery order_query(qint64 page_size, const QTimeZone& zone, const Session& s) const
    {
        OrderQuery oq;
        oq.text = q;
        oq.sort = sort;
        oq.ascending = ascending;
        oq.with_hidden = with_hidden;
        // The account comes from the session, not from the query, so the same link shows each
        // operator their own orders.
        if (mine)
            oq.assigned = s.account;
        oq.status = status;
        oq.server = server;
        if (from_day)
            oq.from_ms = local_day_start(*from_day, zone);
        // The end is the first instant of the day after, which takes in the whole last day: `to`
        // 2026-01-31 gives the start of 2026-02-01 in the console's zone.
        if (to_day)
            oq.until_ms = local_day_start(to_day->addDays(1), zone);
        oq.limit = page_size;
        // Pages count from 1: page 3 of 50 rows skips (3 - 1) * 50 = 100 orders.
        oq.offset = (page - 1) * page_size;
        return oq;
    }
};

QString status_options(const QString& selected, bool with_all)
{
    QString out;
    // The empty value reads back as no status filter. The forms that change orders leave this
    // option out, since a change has to name a real status.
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

std::optional<qint64> order_id(const std::string& s)
{
    bool ok = false;
    const qint64 id = QString::fromStdString(s).toLongLong(&ok);
    // Writing the number back and comparing refuses other spellings: "007" reads as 7 but does not
    // match "7". Zero and negative numbers are refused too.
    if (!ok || id <= 0 || QString::number(id).toStdString() != s)
        return std::nullopt;
    return id;
}

QString changed_text(const WorkedOrder& o, const QTimeZone& zone)
{
    // No time of change means that nobody has changed the order yet. The result is HTML with its
    // parts already escaped, so callers insert it as it is.
    if (o.changed_at.isEmpty())
        return u"—"_qs;
    return html_escape(shown_time(o.changed_at, Offset::hidden, zone)) + u"<br>"_qs +
           html_escape(changed_by_text(o.changed_by));
}

QString change_form(const WorkedOrder& o, const Session& s, const QString& back)
{
    // Saves status and note together, so the current status is preselected: saving a new note
    // alone posts the old status again. All values go into one arg() call, which fills the places
    // in a single pass; a note holding "%1" stays as typed. The maxlength is the limit that
    // change_order checks again.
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

// A day that was typed and is none, as a screen reader hears it: with the message.
QString invalid(bool wrong)
{
    // The id named here is that of the message orders_page puts below the form; the two have to
    // stay the same.
    return wrong ? u" aria-invalid=\"true\" aria-describedby=\"date-problem\""_qs : QString();
}

// A new search keeps the sort.
QString kept_sort(const Filters& f)
{
    // Submitting a GET form replaces the query of its address with the form's own fields, so a
    // sort that is not the default has to travel in hidden inputs.
    if (f.sort == u"time" && !f.ascending)
        return {};
    return QStringLiteral("<input type=\"hidden\" name=\"sort\" value=\"%1\">"
                          "<input type=\"hidden\" name=\"dir\" value=\"%2\">")
        .arg(attr(f.sort), f.ascending ? u"asc"_qs : u"desc"_qs);
}

// The search, the status, the days (typed, or one of the quick ranges) and the server.
QString filters_form(const PageContext& c, const Filters& f)
{
    QString servers;
    for (const auto& [name, count] : c.store.orders_by_server())
        servers +=
            QStringLiteral("<option value=\"%1\"%2>%3</option>")
                .arg(attr(name), name == f.server ? u" selected"_qs : QString(), html_escape(name));
    QString ranges;
    for (const DayRange& r : quick_ranges(c.today())) {
        // Only the days and the page change; search, status and the other filters stay in the
        // link. query() writes the texts alone, so the dates copied from f need no update.
        Filters x = f;
        x.from = r.from.toString(Qt::ISODate);
        x.to = r.to.toString(Qt::ISODate);
        x.page = 1;
        // An empty day equals no date, so without typed days nothing is marked. Two ranges can be
        // marked at once: on the first of a month, today and this month are the same span.
        const bool on = f.from_day == r.from && f.to_day == r.to;
        ranges += QStringLiteral("<a href=\"/orders?%1\" id=\"range-%2\"%3>%4</a>")
                      .arg(attr(x.query()), QLatin1String(r.id),
                           on ? u" class=\"active\" aria-current=\"true\""_qs : QString(),
                           QString::fromUtf16(r.label));
    }
    // There is no page field, so a new search starts at page 1, and the CSV link drops the page
    // through query(1). One arg() call fills all thirteen places: chained calls would look for
    // places inside texts already inserted, such as a search for "%5".
    return QStringLiteral("<form method=\"get\" action=\"/orders\" class=\"filters\">"
                          "<input type=\"search\" name=\"q\" value=\"%1\" "
                          "placeholder=\"关键词、网站或邮箱\" aria-label=\"搜索\">"
                          "<select name=\"status\" aria-label=\"状态\">%2</select>"
                          "<span class=\"days\"><label>从 <input type=\"text\" name=\"from\" "
                          "value=\"%3\" class=\"date\" placeholder=\"年-月-日\" "
                          "title=\"日期，如 2026-01-31\" data-today=\"%10\"%8></label>"
                          "<label>到 <input type=\"text\" name=\"to\" value=\"%4\" "
                          "class=\"date\" placeholder=\"年-月-日\" "
                          "title=\"日期，如 2026-01-31\" data-today=\"%10\"%9></label></span>"
                          "<select name=\"server\" aria-label=\"服务器\">"
                          "<option value=\"\">全部服务器</option>%5</select>"
                          "<label><input type=\"checkbox\" name=\"mine\" value=\"1\" "
                          "id=\"mine\"%11> 我的订单</label>"
                          "<label><input type=\"checkbox\" name=\"hidden\" value=\"1\" "
                          "id=\"with-hidden\"%12> 显示隐藏的订单</label>%13"
                          "<button type=\"submit\" id=\"search\">查询</button>"
                          "<a href=\"/orders\">清除</a>"
                          "<a class=\"button\" id=\"csv\" href=\"/orders.csv?%6\">导出 CSV</a>"
                          "<nav class=\"ranges\" aria-label=\"快捷日期\">%7</nav></form>")
        .arg(attr(f.q), status_options(f.status, true), attr(f.from), attr(f.to), servers,
             attr(f.query(1)), ranges, invalid(!f.from.isEmpty() && (!f.from_day || f.reversed)),
             invalid(!f.to.isEmpty() && (!f.to_day || f.reversed)), c.today().toString(Qt::ISODate),
             f.mine ? u" checked"_qs : QString(), f.with_hidden ? u" checked"_qs : QString(),
             kept_sort(f));
}

// A column's head as a link that sorts by it, the other filters kept: first ascending, then
// the other way. The active one says its direction to a screen reader.
QString sort_head(const Filters& f, const OrderSortKey& k)
{
    const QString name = QLatin1String(k.name);
    const bool on = f.sort == name;
    Filters x = f;
    x.sort = name;
    // Only the active column sorted upward turns downward. From the default, time descending, the
    // head of the time column therefore leads to ascending, as does the head of any other column.
    x.ascending = !(on && f.ascending);
    x.page = 1;
    // The arrow is for the eye; a screen reader hears aria-sort instead.
    const QString marker = !on ? QString()
                               : QStringLiteral(" <span aria-hidden=\"true\">%1</span>")
                                     .arg(f.ascending ? u"▲"_qs : u"▼"_qs);
    return QStringLiteral("<th%1><a href=\"/orders?%2\" id=\"sort-%3\">%4%5</a></th>")
        .arg(on ? f.ascending ? u" aria-sort=\"ascending\""_qs : u" aria-sort=\"descending\""_qs
                : QString(),
             attr(x.query(1)), name, QString::fromUtf16(k.label), marker);
}

QString sort_of(const char* name, const Filters& f)
{
    // A name that kOrderSorts lacks gives no head at all, and the heads after it would stand over
    // the wrong cells. The names orders_table uses have to be in that table.
    for (const OrderSortKey& k : kOrderSorts)
        if (qstrcmp(k.name, name) == 0)
            return sort_head(f, k);
    return {};
}

// A history row's other change, as the console says it.
QString history_detail_text(const QString& detail)
{
    // The nine characters of "assigned " are cut off and the account name remains. Unknown details
    // are returned as stored, and the caller escapes the result.
    if (detail.startsWith(u"assigned "))
        return u"分配给 "_qs + detail.mid(9);
    if (detail == u"unassigned")
        return u"取消分配"_qs;
    if (detail == u"hidden")
        return u"隐藏"_qs;
    if (detail == u"shown")
        return u"取消隐藏"_qs;
    return detail.isEmpty() ? u"—"_qs : detail;
}

// Who the order is assigned to, and whether it is hidden.
QString assigned_text(const WorkedOrder& o)
{
    // Returns HTML: the name is escaped here, and the mark after it is markup that a second
    // escaping would spoil.
    QString out = o.assigned_to.isEmpty() ? u"—"_qs : html_escape(o.assigned_to);
    if (o.hidden)
        out += u" <span class=\"hidden-mark\">已隐藏</span>"_qs;
    return out;
}

// On a narrow screen each row is a card, and each cell names its column itself. The boxes
// belong to the batch form below the table.
QString orders_table(const PageContext& c, const std::vector<WorkedOrder>& rows, const Filters& f,
                     const Session& s)
{
    // Eleven heads for the eleven cells of each row below; a column added or moved here has to
    // change in both.
    QString out = u"<table class=\"orders\"><thead><tr><th class=\"pick\"><input type=\"checkbox\" "
                  "id=\"select-page\" aria-label=\"全选\" title=\"全选\"></th>"_qs +
                  sort_of("number", f) + sort_of("time", f) + sort_of("keyword", f) +
                  u"<th>网站</th><th>QQ邮箱</th><th>服务器</th>"_qs + sort_of("status", f) +
                  u"<th>分配给</th>"_qs + sort_of("changed", f) +
                  u"<th>历史</th></tr></thead><tbody>"_qs;
    for (const WorkedOrder& o : rows) {
        // The row's id is the anchor that change_order's redirect jumps to. A box names its form
        // by id because each row holds a change form of its own, and HTML forms cannot be nested.
        // The first arg() fills every %1 with a number, which can bring in no new place; the
        // second fills the rest in one pass.
        out += QStringLiteral(
                   "<tr id=\"o%1\" class=\"st-%2\">"
                   "<td class=\"pick\" data-label=\"选择\"><input type=\"checkbox\" name=\"id\" "
                   "value=\"%1\" form=\"batch\" aria-label=\"选择订单 %1\"></td>"
                   "<td class=\"num\" data-label=\"编号\">%1</td>"
                   "<td class=\"time\" data-label=\"下单时间\">%3</td>"
                   "<td class=\"kw\" data-label=\"关键词\">%4</td>"
                   "<td class=\"site\" data-label=\"网站\">%5</td>"
                   "<td class=\"mail\" data-label=\"QQ邮箱\">%6</td>"
                   "<td class=\"server\" data-label=\"服务器\">%7</td>"
                   "<td class=\"work\" data-label=\"状态与备注\">%8</td>"
                   "<td class=\"assigned\" data-label=\"分配给\">%9</td>")
                   .arg(o.order.id)
                   .arg(attr(o.status),
                        html_escape(shown_time(o.order.created_at, Offset::hidden, c.config.zone)),
                        customer_html(o.order.keyword), breakable_html(o.order.site),
                        breakable_html(o.order.mail), customer_html(o.order.server_name),
                        change_form(o, s, f.query()), assigned_text(o));
        out += QStringLiteral("<td class=\"changed\" data-label=\"最后修改\">%2</td>"
                              "<td class=\"more\"><a href=\"/orders/%1\" aria-label=\"订单 %1 "
                              "的历史\">历史</a></td></tr>")
                   .arg(QString::number(o.order.id), changed_text(o, c.config.zone));
    }
    return out + u"</tbody></table>"_qs;
}

// The options of the accounts an order may be assigned to: the enabled ones.
QString account_options(const PageContext& c)
{
    // The empty value takes an assignment away, and read_batch accepts it as that.
    QString out = u"<option value=\"\">不分配（取消分配）</option>"_qs;
    for (const Account& a : c.store.accounts())
        if (!a.disabled)
            out += QStringLiteral("<option value=\"%1\">%1</option>").arg(html_escape(a.name));
    return out;
}

// One change of the chosen orders (or of every order the filter finds): each button an
// action, next to what it needs.
QString batch_form(const PageContext& c, const Filters& f, qint64 total, const Session& s)
{
    // All fields are posted whichever button is pressed, but the browser sends the `action` of the
    // pressed one only, and read_batch reads just the field that belongs to it. With the `all` box
    // ticked, batch_ids runs the filter in `back` again, so the orders changed can differ from the
    // total shown here if some arrived in between.
    return QStringLiteral(
               "<form method=\"post\" action=\"/orders/batch\" id=\"batch\" class=\"batch\" "
               "aria-label=\"批量修改\">"
               "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
               "<input type=\"hidden\" name=\"back\" value=\"%2\">"
               "<label class=\"all\"><input type=\"checkbox\" name=\"all\" value=\"1\" "
               "id=\"select-all\"> 选择全部 %3 条符合条件的订单</label>"
               "<span><select name=\"status\" aria-label=\"批量修改的状态\">%4</select>"
               "<button type=\"submit\" name=\"action\" value=\"status\">改状态</button></span>"
               "<span><input type=\"text\" name=\"note\" maxlength=\"%5\" placeholder=\"备注\" "
               "aria-label=\"要加的备注\">"
               "<button type=\"submit\" name=\"action\" value=\"note\">加备注</button></span>"
               "<span><select name=\"assign\" aria-label=\"分配给的账户\">%6</select>"
               "<button type=\"submit\" name=\"action\" value=\"assign\">分配给</button></span>"
               "<span><button type=\"submit\" name=\"action\" value=\"hide\">隐藏</button>"
               "<button type=\"submit\" name=\"action\" value=\"show\">取消隐藏</button></span>"
               "</form>")
        .arg(QString::fromLatin1(s.csrf), attr(f.query()), QString::number(total),
             status_options(u"contacted"_qs, false), QString::number(kMaxNote), account_options(c));
}

// What the last batch did, as its redirect says it.
QString batch_result(const QMap<QString, QString>& query)
{
    // Both counts are read as numbers, so whatever the address holds, only digits or a sign reach
    // the page; other text shows as 0.
    QString out = QStringLiteral("已修改 %1 条订单。").arg(query.value(u"done"_qs).toLongLong());
    if (query.contains(u"left"_qs))
        out += QStringLiteral("另有 %1 条未修改：订单已不存在，或加上备注后超过 %2 个字符。")
                   .arg(query.value(u"left"_qs).toLongLong())
                   .arg(kMaxNote);
    return u"<p class=\"done\" role=\"status\" id=\"batch-done\">"_qs + out + u"</p>"_qs;
}

} // namespace

HttpReply orders_page(const PageContext& c, const QMap<QString, QString>& query, const Session& s)
{
    const Filters f = Filters::read(query, c.today());
    // Built before the days are judged, so that a wrong date comes back with the form and the text
    // to correct.
    QString body = day_tiles(c, s) + filters_form(c, f);
    if (!f.problem.isEmpty()) {
        body += u"<p class=\"error\" role=\"alert\" id=\"date-problem\">"_qs +
                html_escape(f.problem) + u"</p>"_qs;
        return html(400, page(u"订单"_qs, "orders", &s, body, c.content_alert()));
    }
    const OrderPage result =
        c.store.find_orders(f.order_query(c.config.page_size, c.config.zone, s));
    // `done` is no part of Filters, so the links of this page drop it and the message goes away
    // with the next click.
    if (query.contains(u"done"_qs))
        body += batch_result(query);
    // Rounds up: 101 orders at 50 a page give (101 + 49) / 50 = 3. No orders would give 0, which
    // max raises to 1 for the summary. The page size has to be above zero.
    const qint64 pages =
        std::max<qint64>(1, (result.total + c.config.page_size - 1) / c.config.page_size);
    body += QStringLiteral("<p class=\"summary\">共 %1 条订单，第 %2 / %3 页（%4 时间）</p>")
                .arg(result.total)
                .arg(f.page)
                .arg(pages)
                .arg(html_escape(zone_name(c.config.zone)));
    // Rows are also missing when the page asked for lies past the last one. There is then nothing
    // to tick, and the batch form is left out with the table.
    if (result.rows.empty())
        body += u"<p class=\"empty\">没有符合条件的订单。</p>"_qs;
    else
        body += batch_form(c, f, result.total, s) + orders_table(c, result.rows, f, s);
    body += u"<p class=\"pager\">"_qs;
    if (f.page > 1)
        body += QStringLiteral("<a href=\"/orders?%1\" rel=\"prev\">上一页</a>")
                    .arg(attr(f.query(f.page - 1)));
    if (f.page < pages)
        body += QStringLiteral("<a href=\"/orders?%1\" rel=\"next\">下一页</a>")
                    .arg(attr(f.query(f.page + 1)));
    body += u"</p>"_qs;
    return html(200, page(u"订单"_qs, "orders", &s, body, c.content_alert()));
}

HttpReply order_page(const PageContext& c, const std::string& id_text, const Session& s)
{
    const std::optional<qint64> id = order_id(id_text);
    const std::optional<WorkedOrder> o = id ? c.store.order(*id) : std::nullopt;
    // A malformed number and an order that does not exist get the same answer.
    if (!o)
        return not_found(&s);
    struct Row {
        const char16_t* label;
        QString value;
    };
    // The values stand here as plain text; the loop below passes each through customer_html, so
    // none may be escaped at this point.
    const Row rows[] = {
        {u"下单时间", shown_time(o->order.created_at, Offset::hidden, c.config.zone)},
        {u"关键词", o->order.keyword},
        {u"网站", o->order.site},
        {u"QQ邮箱", o->order.mail},
        {u"服务器", o->order.server_name},
        {u"客户端地址", o->order.peer},
        {u"安装标识", o->order.install_id},
        {u"状态", status_label(o->status)},
        {u"备注", o->note},
        {u"分配给", o->assigned_to.isEmpty() ? u"—"_qs : o->assigned_to},
        {u"隐藏", o->hidden ? u"已隐藏（列表中不显示）"_qs : u"否"_qs}};
    QString body = u"<table class=\"detail\">"_qs;
    for (const Row& r : rows)
        body += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>")
                    .arg(QString::fromUtf16(r.label), customer_html(r.value));
    // The leading # tells change_order to come back to this page and not to the list. The number
    // after it is not read: the redirect takes the id from the address.
    body += u"</table><h2>修改状态与备注</h2>"_qs +
            change_form(*o, s, QStringLiteral("#%1").arg(o->order.id));
    body += block_forms(c, o->order, s);
    body += u"<h2>修改历史</h2>"_qs;
    const std::vector<HistoryEntry> history = c.store.history(o->order.id);
    if (history.empty()) {
        body += u"<p class=\"empty\">尚无修改记录。</p>"_qs;
    } else {
        body += u"<table class=\"history\"><thead><tr><th>时间</th><th>修改人</th>"
                "<th>状态</th><th>备注</th><th>其他</th></tr></thead><tbody>"_qs;
        for (const HistoryEntry& h : history)
            body +=
                QStringLiteral("<tr><td class=\"time\">%1</td><td>%2</td><td>%3</td>"
                               "<td>%4</td><td>%5</td></tr>")
                    .arg(html_escape(shown_time(h.at, Offset::hidden, c.config.zone)),
                         html_escape(changed_by_text(h.by)), html_escape(status_label(h.status)),
                         customer_html(h.note), html_escape(history_detail_text(h.detail)));
        body += u"</tbody></table>"_qs;
    }
    body += u"<p><a href=\"/orders\">返回订单列表</a></p>"_qs;
    return html(200, page(QStringLiteral("订单 %1").arg(o->order.id), "orders", &s, body,
                          c.content_alert()));
}

HttpReply change_order(const PageContext& c, const HttpRequest& req, const std::string& id_text,
                       const QMap<QString, QString>& form, const Session& s)
{
    const std::optional<qint64> id = order_id(id_text);
    // The checks run from here down to the length and content of the note, and the store is
    // touched only after the last one, so a refused form changes nothing. An empty note passes,
    // which lets an operator clear one.
    if (!id)
        return not_found(&s);
    const QString status = form.value(u"status"_qs);
    const QString note = form.value(u"note"_qs);
    if (!is_status(status))
        return refused(422, u"未知的订单状态。"_qs, &s);
    // The form's maxlength binds only a browser that uses the form, so the posted text is measured
    // again, in the same UTF-16 units.
    if (note.size() > kMaxNote)
        return refused(422, QStringLiteral("备注过长（最多 %1 个字符）。").arg(kMaxNote), &s);
    if (note.contains(QChar(0)))
        return refused(422, u"备注含有不允许的字符。"_qs, &s);
    OrderChange change;
    change.id = *id;
    change.status = status;
    change.note = note;
    // The word "console" and the space after it are what changed_by_text looks for when it shows
    // who made a change.
    change.changed_by = QStringLiteral("console %1 %2").arg(s.account, req.peer);
    change.now_ms = c.now();
    // A false result is answered as an order that does not exist.
    if (!c.store.change_order(change))
        return not_found(&s);
    // Back where the operator was: the same filters and page, or the order's own page.
    const QString back = form.value(u"back"_qs);
    if (back.startsWith(u'#'))
        return redirect(QStringLiteral("/orders/%1").arg(*id));
    // `back` is read and written anew, which drops unknown fields: "q=abc&page=2&x=1" for order 17
    // leads to "/orders?q=abc&page=2#o17". The fragment brings the browser to the changed row.
    return redirect(u"/orders?"_qs + Filters::read(parse_form(back.toUtf8()), c.today()).query() +
                    QStringLiteral("#o%1").arg(*id));
}

// The orders a batch names: those ticked, or every one the filter of the page finds. Empty
// with the refusal when there are none or too many.
std::vector<qint64> batch_ids(const PageContext& c, const HttpRequest& req,
                              const QMap<QString, QString>& form, const Session& s,
                              std::optional<HttpReply>& refusal)
{
    std::vector<qint64> ids;
    qint64 chosen = 0;
    // With `all` set, the ticked boxes are not looked at; the orders come from running the page's
    // filter again.
    if (form.value(u"all"_qs) == u"1") {
        const Filters f = Filters::read(parse_form(form.value(u"back"_qs).toUtf8()), c.today());
        Filters all = f;
        // The offset is worked out with the batch's own limit, so a batch sent from page 3 would
        // otherwise skip (3 - 1) * 1001 = 2002 orders.
        all.page = 1;
        const OrderPage found =
            c.store.find_orders(all.order_query(kMaxBatch + 1, c.config.zone, s));
        // The total is what the limit is held against, as the rows stop at 1001. The refusal can
        // then say how many orders there really were.
        chosen = found.total;
        for (const WorkedOrder& o : found.rows)
            ids.push_back(o.order.id);
    } else {
        // The ticked boxes, each its own "id=N": a name given twice is kept once elsewhere.
        for (const QByteArray& pair : req.body.split('&')) {
            // The raw body is read since `form` keeps one value for each name, while the boxes all
            // share the name id.
            if (!pair.startsWith("id="))
                continue;
            const std::optional<qint64> id = order_id(pair.mid(3).toStdString());
            // One bad number refuses the whole batch, so that no part of a broken request is
            // carried out.
            if (!id) {
                refusal = refused(422, u"订单编号无效。"_qs, &s);
                return {};
            }
            ids.push_back(*id);
        }
        // unique removes only equal neighbours, hence the sort first: 7, 3, 7 becomes 3, 7, 7 and
        // then 3, 7. A double left in would also spoil the count of unchanged orders, which
        // change_orders takes from the size of this list.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        chosen = qint64(ids.size());
    }
    if (chosen > kMaxBatch)
        refusal = refused(422,
                          QStringLiteral("一次最多修改 %1 条订单，当前选择了 %2 条。请缩小筛选范围"
                                         "后分几次修改。")
                              .arg(kMaxBatch)
                              .arg(chosen),
                          &s);
    else if (ids.empty())
        refusal = refused(422, u"没有选择订单。请先勾选订单，或选择全部符合条件的订单。"_qs, &s);
    // A refusal goes with an empty list, even when ids had been collected.
    return refusal ? std::vector<qint64>() : ids;
}

// What a batch does, from its form; the refusal when the form is wrong.
std::optional<HttpReply> read_batch(const PageContext& c, const QMap<QString, QString>& form,
                                    const Session& s, OrderBatch& b)
{
    // Fills `b` as it goes, so after a refusal it may be half filled and must not be used.
    const QString action = form.value(u"action"_qs);
    if (action == u"status") {
        b.action = BatchAction::status;
        b.value = form.value(u"status"_qs);
        if (!is_status(b.value))
            return refused(422, u"未知的订单状态。"_qs, &s);
    } else if (action == u"note") {
        b.action = BatchAction::note;
        // Trimmed first, so a note of spaces alone counts as empty. Here an empty note is refused,
        // as adding it would change nothing; in the single change it replaces the old one.
        b.value = form.value(u"note"_qs).trimmed();
        if (b.value.isEmpty())
            return refused(422, u"请填写要加的备注。"_qs, &s);
        if (b.value.size() > kMaxNote)
            return refused(422, QStringLiteral("备注过长（最多 %1 个字符）。").arg(kMaxNote), &s);
        if (b.value.contains(QChar(0)))
            return refused(422, u"备注含有不允许的字符。"_qs, &s);
    } else if (action == u"assign") {
        b.action = BatchAction::assign;
        b.value = form.value(u"assign"_qs);
        // An empty value means no account and skips the lookup. A named account is checked at this
        // moment, since it may have been disabled after the page with the list was shown.
        const std::optional<Account> a =
            b.value.isEmpty() ? std::nullopt : c.store.account(b.value);
        if (!b.value.isEmpty() && (!a || a->disabled))
            return refused(422, u"没有这个可用的账户，无法分配。"_qs, &s);
    } else if (action == u"hide" || action == u"show") {
        b.action = action == u"hide" ? BatchAction::hide : BatchAction::show;
    } else {
        return refused(422, u"未知的批量操作。"_qs, &s);
    }
    return std::nullopt;
}

HttpReply change_orders(const PageContext& c, const HttpRequest& req,
                        const QMap<QString, QString>& form, const Session& s)
{
    OrderBatch b;
    // The action is checked before the orders are gathered, so a wrong form costs no search.
    if (std::optional<HttpReply> wrong = read_batch(c, form, s, b))
        return *wrong;
    std::optional<HttpReply> refusal;
    b.ids = batch_ids(c, req, form, s, refusal);
    if (refusal)
        return *refusal;
    b.changed_by = QStringLiteral("console %1 %2").arg(s.account, req.peer);
    b.account = s.account;
    b.peer = req.peer;
    b.now_ms = c.now();
    // The store returns how many orders it changed; the rest of the list is reported as left.
    const qint64 changed = c.store.change_orders(b);
    const QString back =
        Filters::read(parse_form(form.value(u"back"_qs).toUtf8()), c.today()).query();
    QString told = QStringLiteral("done=%1").arg(changed);
    if (changed < qint64(b.ids.size()))
        told += QStringLiteral("&left=%1").arg(qint64(b.ids.size()) - changed);
    // With four orders chosen and three changed, the address ends in "done=3&left=1". The & before
    // it is needed only when filters come first: "/orders?q=abc&done=3" but "/orders?done=3".
    return redirect(u"/orders?"_qs + back + (back.isEmpty() ? u""_qs : u"&"_qs) + told);
}

HttpReply orders_csv_file(const PageContext& c, const QMap<QString, QString>& query,
                          const Session& s)
{
    Filters f = Filters::read(query, c.today());
    if (!f.problem.isEmpty())
        return refused(400, f.problem, nullptr);
    // The download starts at the first order whatever page the address names; page 2 would skip
    // the first 100'000.
    f.page = 1;
    const OrderPage result = c.store.find_orders(f.order_query(kMaxCsvRows, c.config.zone, s));
    // The leading U+FEFF becomes the UTF-8 byte order mark, by which spreadsheet programs
    // recognise the encoding; without it Chinese text may open garbled.
    QString out = u"\uFEFF"_qs + csv_row(order_heads(Reader::console));
    for (const WorkedOrder& o : result.rows)
        out += csv_row(order_fields(o, Reader::console, c.config.zone));
    HttpReply r;
    r.content_type = "text/csv; charset=utf-8";
    r.body = out.toUtf8();
    // Quoted parts of the format are taken literally; unquoted, letters such as the d in "orders"
    // would be read as parts of the date. The name uses the console's zone, as in
    // orders-20260131-0905.csv, and is plain ASCII, so toLatin1 loses nothing.
    const QString name = QDateTime::fromMSecsSinceEpoch(c.now(), c.config.zone)
                             .toString(u"'orders-'yyyyMMdd-HHmm'.csv'"_qs);
    r.set_header("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + "\"");
    return r;
}

} // namespace velmora::server::admin
