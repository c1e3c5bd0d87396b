#pragma once
// The pieces of SQL both engines' console queries share: the filter of the orders list.
#include "admin/console_data.h"

#include <QString>
#include <QTimeZone>
#include <QVariant>

#include <vector>

namespace velmora::server::admin {

// "WHERE ..." (or "") for `q`, with its values in order. `placeholder(n)` writes the n-th
// (1-based) parameter as the engine wants it; `like` is the engine's case-blind match of
// ASCII letters.
struct OrderFilterSql {
    QString where;
    std::vector<QVariant> values;
};
OrderFilterSql order_filter_sql(const OrderQuery& q, QString (*placeholder)(int), const char* like);
// A row of daily_counts: a UTC day, a kind, a count.
struct DayCountRow {
    QString day, kind;
    qint64 count = 0;
};
// Adds the rows of daily_counts to `days`, the days of `zone`: the refusals by their UTC hour
// (those of a day without hours, stored before the hours were, and the rest of a day whose
// hours hold less, to the day of the same date), every other kind to the day of its date.
// The orders are counted from the orders themselves and are not taken here.
void add_day_counts(std::vector<DayCounts>& days, const std::vector<DayCountRow>& rows,
                    const QTimeZone& zone);
// The UTC days whose rows may fall on the days `first` to `last` of any zone.
inline constexpr const char* kDayCountsQuery =
    "SELECT day, kind, count FROM daily_counts WHERE day >= $1 AND day <= $2";
QString first_utc_day(QDate first);
QString last_utc_day(QDate last);
// The figures both engines read with the same words.
inline constexpr const char* kOrdersByStatusQuery =
    "SELECT status, count(*) FROM orders GROUP BY status ORDER BY status";
inline constexpr const char* kOrdersByServerQuery =
    "SELECT server_name, count(*) FROM orders GROUP BY server_name ORDER BY server_name";
inline constexpr const char* kReplacedNulQuery =
    "SELECT coalesce(sum(nul_characters), 0) FROM text_migration";
// The content versions, in words both engines read alike ($n: SQLite binds it by position).
inline constexpr const char* kNewestVersionQuery =
    "SELECT bytes FROM content_versions WHERE server_name = $1 AND file = $2"
    " ORDER BY id DESC LIMIT 1";
inline constexpr const char* kPruneVersionsQuery =
    "DELETE FROM content_versions WHERE server_name = $1 AND file = $2 AND id NOT IN"
    " (SELECT id FROM content_versions WHERE server_name = $1 AND file = $2"
    " ORDER BY id DESC LIMIT $3)";
inline constexpr const char* kVersionsQuery =
    "SELECT id, file, server_name, author, created_at, length(bytes) FROM content_versions"
    " WHERE server_name = $1 AND file = $2 ORDER BY id DESC";
// `text` as a LIKE pattern that matches it anywhere, "\" escaping its own wildcards.
QString like_anywhere(const QString& text);

} // namespace velmora::server::admin
