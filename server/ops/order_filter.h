#pragma once
// Which orders an office asks for: a span of days in the local time zone and parts of the
// fields.
#include "admin/console_data.h"
#include "store/store.h"

#include <QString>
#include <QTimeZone>

#include <optional>
#include <vector>

namespace velmora::server {

struct OrderFilter {
    std::optional<qint64> from_ms;  // first instant included (UTC milliseconds)
    std::optional<qint64> until_ms; // first instant no longer included
    // Each a case-insensitive part of its field; empty matches everything.
    QString mail, keyword, site, server;

    bool matches(const Order& o) const;
};

// The start of the day "YYYY-MM-DD" in `zone` (or of the day after it, for a span that
// includes that day); nothing when the text is no such date.
std::optional<qint64> local_day_start(const QString& date, bool day_after, const QTimeZone& zone);
// The zone of the setting console-time-zone (the machine's when unset), which the commands
// count days in as the console does.
QTimeZone console_zone(const QString& setting);

std::vector<admin::WorkedOrder> filtered(std::vector<admin::WorkedOrder> orders,
                                         const OrderFilter& f);

} // namespace velmora::server
