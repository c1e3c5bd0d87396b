#include "admin/console_sql.h"

#include "store/store.h"

#include <QDateTime>
#include <QStringList>

namespace velmora::server::admin {

QString like_anywhere(const QString& text)
{
    QString out = u"%"_qs;
    for (const QChar c : text) {
        if (c == u'%' || c == u'_' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'%';
}

namespace {

qint64 DayCounts::*field_of(const QString& kind)
{
    if (kind == QLatin1String(kDayReports))
        return &DayCounts::reports;
    if (kind == QLatin1String(kDayCodes))
        return &DayCounts::code_requests;
    if (kind == QLatin1String(kDayRefusals))
        return &DayCounts::refusals;
    if (kind == QLatin1String(kDayStoreFailures))
        return &DayCounts::store_failures;
    return nullptr;
}

void add_to(std::vector<DayCounts>& days, QDate day, qint64 DayCounts::*field, qint64 n)
{
    for (DayCounts& d : days)
        if (d.day == day)
            d.*field += n;
}

} // namespace

QString first_utc_day(QDate first)
{
    return first.addDays(-1).toString(Qt::ISODate);
}

QString last_utc_day(QDate last)
{
    return last.addDays(1).toString(Qt::ISODate);
}

void add_day_counts(std::vector<DayCounts>& days, const std::vector<DayCountRow>& rows,
                    const QTimeZone& zone)
{
    for (const DayCountRow& r : rows) {
        const auto [kind, hour] = kind_and_hour(r.kind);
        qint64 DayCounts::*field = field_of(kind);
        if (!field)
            continue;
        QDate day = QDate::fromString(r.day, Qt::ISODate);
        if (hour >= 0)
            day = QDateTime(day, QTime(hour, 0), QTimeZone::utc()).toTimeZone(zone).date();
        add_to(days, day, field, r.count);
    }
}

OrderFilterSql order_filter_sql(const OrderQuery& q, QString (*placeholder)(int), const char* like)
{
    OrderFilterSql out;
    QStringList terms;
    auto param = [&out, placeholder](const QVariant& v) { return out.add(v, placeholder); };
    if (!q.text.isEmpty()) {
        const QString p = param(like_anywhere(q.text));
        terms << QStringLiteral("(keyword %1 %2 ESCAPE '\\' OR site %1 %2 ESCAPE '\\' OR mail %1 "
                                "%2 ESCAPE '\\')")
                     .arg(QLatin1String(like), p);
    }
    if (!q.status.isEmpty())
        terms << u"status = "_qs + param(q.status);
    if (!q.server.isEmpty())
        terms << u"server_name = "_qs + param(q.server);
    // Stored times are ISO 8601 in UTC of one length: their order is the order of the text.
    if (q.from_ms >= 0)
        terms << u"created_at >= "_qs + param(iso_time(q.from_ms));
    if (q.until_ms >= 0)
        terms << u"created_at < "_qs + param(iso_time(q.until_ms));
    if (!terms.isEmpty())
        out.where = u" WHERE "_qs + terms.join(u" AND "_qs);
    return out;
}

OrderFilterSql audit_query_sql(const AuditQuery& q, QString (*placeholder)(int))
{
    OrderFilterSql out;
    QStringList terms;
    auto param = [&out, placeholder](const QVariant& v) { return out.add(v, placeholder); };
    if (!q.account.isEmpty())
        terms << u"account = "_qs + param(q.account);
    if (!q.kind.isEmpty())
        terms << u"kind = "_qs + param(q.kind);
    if (q.from_ms >= 0)
        terms << u"at >= "_qs + param(iso_time(q.from_ms));
    if (q.until_ms >= 0)
        terms << u"at < "_qs + param(iso_time(q.until_ms));
    out.where = u"SELECT id, at, account, peer, kind, subject, detail FROM audit_log"_qs;
    if (!terms.isEmpty())
        out.where += u" WHERE "_qs + terms.join(u" AND "_qs);
    const QString limit = param(q.limit);
    out.where += QStringLiteral(" ORDER BY id DESC LIMIT %1 OFFSET %2").arg(limit, param(q.offset));
    return out;
}

} // namespace velmora::server::admin
