/*
 * Builds the SQL text and the parameter values that the PostgreSQL and SQLite stores run, and
 * sorts stored daily counts into local days. Filter values go through OrderFilterSql::add, which
 * keeps the value and returns its placeholder, so the numbers follow the order of the calls and
 * the searched text stays out of the SQL. The batch functions supply the parts of one change, from
 * the SET list to the log's wording, and fit together only when given the same action.
 */
#include "admin/console_sql.h"

#include "store/store.h"

#include <QDateTime>
#include <QStringList>

namespace velmora::server::admin {

// The text 50%_a becomes %50\%\_a%, so the operator's own percent sign matches itself. The query
// must name the backslash with ESCAPE, since SQLite's LIKE has no escape character by default.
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

// Maps a stored kind to the counter it feeds; null means a kind that is not counted here.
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

// A day outside the list matches no entry, so its count is dropped.
void add_to(std::vector<DayCounts>& days, QDate day, qint64 DayCounts::*field, qint64 n)
{
    for (DayCounts& d : days)
        if (d.day == day)
            d.*field += n;
}

} // namespace

// East of UTC a local day begins on the UTC day before: at UTC+8 the 10th starts at 16:00 UTC on
// the 9th.
QString first_utc_day(QDate first)
{
    return first.addDays(-1).toString(Qt::ISODate);
}

// West of UTC a local day ends on the next UTC day: at UTC-5 the 10th lasts until 05:00 UTC on the
// 11th.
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
        // Hour 20 of the 9th in UTC is 04:00 on the 10th at UTC+8 and counts there. A negative
        // hour marks a row without one, which keeps its date.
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
        // One parameter serves all three columns, as a numbered placeholder may be repeated.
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
    if (!q.assigned.isEmpty())
        terms << u"assigned_to = "_qs + param(q.assigned);
    if (!q.with_hidden)
        terms << u"hidden = 0"_qs;
    if (!terms.isEmpty())
        out.where = u" WHERE "_qs + terms.join(u" AND "_qs);
    return out;
}

// An unknown sort falls back to the creation time.
QString order_by_sql(const OrderQuery& q, const char* binary)
{
    QString key = u"created_at"_qs;
    if (q.sort == u"number")
        key.clear();
    else if (q.sort == u"keyword")
        key = u"keyword"_qs + QLatin1String(binary);
    else if (q.sort == u"status") // in the order of the workflow, not of the names
        key = u"CASE status WHEN 'new' THEN 0 WHEN 'contacted' THEN 1 WHEN 'done' THEN 2"
              " ELSE 3 END"_qs;
    else if (q.sort == u"changed")
        key = u"changed_at"_qs;
    const QString dir = q.ascending ? u" ASC"_qs : u" DESC"_qs;
    // The id breaks ties, so rows with equal keys keep one order from page to page.
    return u" ORDER BY "_qs + (key.isEmpty() ? QString() : key + dir + u", "_qs) + u"id"_qs + dir;
}

QString batch_set_sql(BatchAction action)
{
    QString set = u"status = $4"_qs;
    if (action == BatchAction::note)
        set = u"note = CASE WHEN note = '' THEN $4 ELSE note || '；' || $4 END"_qs;
    else if (action == BatchAction::assign)
        set = u"assigned_to = $4"_qs;
    else if (action == BatchAction::hide || action == BatchAction::show)
        set = u"hidden = $4"_qs;
    return set + u", changed_by = $2, changed_at = $3"_qs;
}

QString batch_condition_sql(BatchAction action)
{
    if (action != BatchAction::note)
        return {};
    // The 1 is the separator: a note of 10 and an addition of 5 need 16 characters.
    return QStringLiteral(" AND (note = '' OR length(note) + 1 + length($4) <= %1)").arg(kMaxNote);
}

QString batch_update_sql(BatchAction action)
{
    return u"UPDATE orders SET "_qs + batch_set_sql(action) + u" WHERE id = $1"_qs +
           batch_condition_sql(action);
}

QString batch_history_detail(const OrderBatch& b)
{
    switch (b.action) {
    case BatchAction::assign:
        return b.value.isEmpty() ? u"unassigned"_qs : u"assigned "_qs + b.value;
    case BatchAction::hide: return u"hidden"_qs;
    case BatchAction::show: return u"shown"_qs;
    default: // the row's status and note say it
        return {};
    }
}

QString batch_audit_detail(const OrderBatch& b)
{
    if (b.action == BatchAction::status)
        return u"status "_qs + b.value;
    if (b.action == BatchAction::note)
        return u"note added: "_qs + b.value;
    return batch_history_detail(b);
}

QVariant batch_value(const OrderBatch& b)
{
    // A qint64, so that both stores bind it as a number.
    if (b.action == BatchAction::hide || b.action == BatchAction::show)
        return qint64(b.action == BatchAction::hide ? 1 : 0);
    return b.value;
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
    // Taken in a statement of its own, because C++ leaves the order of evaluating arguments open
    // and limit must be numbered before offset.
    const QString limit = param(q.limit);
    out.where += QStringLiteral(" ORDER BY id DESC LIMIT %1 OFFSET %2").arg(limit, param(q.offset));
    return out;
}

} // namespace velmora::server::admin
