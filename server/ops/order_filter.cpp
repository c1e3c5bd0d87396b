#include "ops/order_filter.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

namespace velmora::server {

namespace {

QDateTime stored(const QString& utc)
{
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

std::optional<qint64> local_day_start(const QString& date, bool day_after)
{
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!shape.match(date).hasMatch())
        return std::nullopt;
    QDate d = QDate::fromString(date, Qt::ISODate);
    if (!d.isValid())
        return std::nullopt;
    if (day_after)
        d = d.addDays(1);
    // The local zone's own start of the day (a change of summer time may move it from 00:00).
    return d.startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

QString local_time(const QString& stored_utc)
{
    const QDateTime t = stored(stored_utc);
    if (!t.isValid())
        return stored_utc;
    const QDateTime local = t.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(u"yyyy-MM-dd HH:mm:ss"_qs) + QStringLiteral(" %1%2:%3")
                                                           .arg(QChar(offset < 0 ? u'-' : u'+'))
                                                           .arg(minutes / 60, 2, 10, QChar(u'0'))
                                                           .arg(minutes % 60, 2, 10, QChar(u'0'));
}

std::vector<Order> filtered(std::vector<Order> orders, const OrderFilter& f)
{
    orders.erase(std::remove_if(orders.begin(), orders.end(),
                                [&f](const Order& o) { return !f.matches(o); }),
                 orders.end());
    return orders;
}

} // namespace velmora::server
