#include "admin/charts.h"
#include "admin/console_pages.h"
#include "admin/order_text.h"

#include <QDateTime>

#include <utility>
#include <vector>

namespace velmora::server::admin {

namespace {

// A channel whose last notice could not be sent, marked until the server restarts.
QString notify_problems_section(const std::vector<QString>& lines)
{
    if (lines.empty())
        return {};
    QString out =
        u"<section class=\"error\" id=\"notify-problems\"><h2>新订单通知发送失败</h2><ul>"_qs;
    for (const QString& l : lines)
        out += u"<li>"_qs + html_escape(l) + u"</li>"_qs;
    return out + u"</ul></section>"_qs;
}

} // namespace

QString zone_name(const QTimeZone& zone)
{
    return QString::fromUtf8(zone.id());
}

QString day_tiles(const PageContext& c, const Session& s)
{
    const QDate today = c.today();
    const QDate monday = today.addDays(1 - today.dayOfWeek());
    auto orders = [&c](const QString& status, QDate from, QDate to, const QString& assigned = {}) {
        OrderQuery q;
        q.status = status;
        q.assigned = assigned;
        if (from.isValid()) {
            q.from_ms = local_day_start(from, c.config.zone);
            q.until_ms = local_day_start(to.addDays(1), c.config.zone);
        }
        q.limit = 0;
        return c.store.find_orders(q).total;
    };
    const QString day = today.toString(Qt::ISODate);
    struct Tile {
        const char* id;
        const char16_t* label;
        qint64 count;
        QString href;
    };
    const Tile tiles[] = {
        {"today", u"今日订单", orders({}, today, today),
         QStringLiteral("/orders?from=%1&to=%1").arg(day)},
        {"new", u"待处理", orders(u"new"_qs, {}, {}), u"/orders?status=new"_qs},
        {"week", u"本周", orders({}, monday, today),
         QStringLiteral("/orders?from=%1&to=%2").arg(monday.toString(Qt::ISODate), day)},
        {"refused", u"今日拒绝", c.store.daily(today, today, c.config.zone).front().refusals,
         u"/figures"_qs},
        {"mine", u"我的订单", orders({}, {}, {}, s.account), u"/orders?mine=1"_qs},
    };
    QString out = u"<section class=\"tiles\" aria-label=\"今日概况\">"_qs;
    for (const Tile& t : tiles)
        out += QStringLiteral("<a class=\"tile\" id=\"tile-%1\" href=\"%2\"><span class=\"l\">%3"
                              "</span> <span class=\"n\">%4</span></a>")
                   .arg(QLatin1String(t.id), attr(t.href), QString::fromUtf16(t.label))
                   .arg(t.count);
    return out + u"</section>"_qs;
}

HttpReply figures_page(const PageContext& c, const Session& s)
{
    const QDate last = c.today();
    const QDate first = last.addDays(-29);
    std::vector<DayCounts> days = c.store.daily(first, last, c.config.zone);
    if (c.config.store_failures)
        for (const auto& [hour, n] : c.config.store_failures())
            for (DayCounts& d : days)
                if (d.day == QDateTime::fromMSecsSinceEpoch(hour, c.config.zone).date())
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
    QString body =
        day_tiles(c, s) + QStringLiteral("<p class=\"summary\">最近 30 天：%1 至 %2（%3 时间）</p>"
                                         "<div class=\"charts\">")
                              .arg(first.toString(Qt::ISODate), last.toString(Qt::ISODate),
                                   html_escape(zone_name(c.config.zone)));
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
    const auto counted = c.store.orders_by_status();
    std::vector<std::pair<QString, qint64>> by_status;
    for (const StatusName& st : kStatuses) {
        qint64 n = 0;
        for (const auto& [name, count] : counted)
            if (name == QLatin1String(st.name))
                n = count;
        by_status.emplace_back(QString::fromUtf16(st.label), n);
    }
    body += u"<figure>"_qs + row_chart_svg(u"各状态订单数"_qs, by_status) + u"</figure>"_qs;
    body += u"<figure>"_qs + row_chart_svg(u"各服务器订单数"_qs, c.store.orders_by_server()) +
            u"</figure></div>"_qs;
    if (c.config.notify_problems) // first: the team is not being told
        body = notify_problems_section(c.config.notify_problems()) + body;
    return html(200, page(u"统计"_qs, "figures", &s, body, c.content_alert()));
}

} // namespace velmora::server::admin
