/*
 * Narrows a list of orders to a span of time and to parts of their fields. local_day_start() turns
 * typed dates into the UTC milliseconds that matches() compares, and filtered() applies matches()
 * to a whole list.
 */
#include "ops/order_filter.h"

#include "admin/order_text.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace velmora::server {

namespace {

QDateTime stored(const QString& utc)
{
    // Times with milliseconds are tried first, then those without.
    QDateTime t = QDateTime::fromString(utc, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(utc, Qt::ISODate);
    return t;
}

bool part_of(const QString& field, const QString& part)
{
    return part.isEmpty() || field.contains(part, Qt::CaseInsensitive);
}

} // namespace

bool OrderFilter::matches(const Order& o) const
{
    // The stored time is parsed only when a bound is set: an order with an unreadable time fails
    // any span, yet can match without one.
    if (from_ms || until_ms) {
        const QDateTime t = stored(o.created_at);
        if (!t.isValid())
            return false;
        const qint64 ms = t.toMSecsSinceEpoch();
        if ((from_ms && ms < *from_ms) || (until_ms && ms >= *until_ms))
            return false;
    }
    return part_of(o.mail, mail) && part_of(o.keyword, keyword) && part_of(o.site, site) &&
           part_of(o.server_name, server);
}

QTimeZone console_zone(const QString& setting)
{
    return admin::time_zone(setting).value_or(QTimeZone::systemTimeZone());
}

std::optional<qint64> local_day_start(const QString& date, bool day_after, const QTimeZone& zone)
{
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!shape.match(date).hasMatch())
        return std::nullopt;
    // The pattern checks the shape only; "2024-02-30" passes it and is refused here.
    const QDate d = QDate::fromString(date, Qt::ISODate);
    if (!d.isValid())
        return std::nullopt;
    // The step is a calendar day, not 24 hours, since a day with a clock change is shorter or
    // longer.
    return admin::local_day_start(day_after ? d.addDays(1) : d, zone);
}

std::vector<admin::WorkedOrder> filtered(std::vector<admin::WorkedOrder> orders,
                                         const OrderFilter& f)
{
    // remove_if keeps the remaining orders in their sequence.
    orders.erase(std::remove_if(orders.begin(), orders.end(),
                                [&f](const admin::WorkedOrder& o) { return !f.matches(o.order); }),
                 orders.end());
    return orders;
}

} // namespace velmora::server
