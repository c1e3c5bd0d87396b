#pragma once
// An order as the operator reads it, in the console and on the command line alike: its
// stored UTC times in the console's time zone, the local days a filter names, the quick
// ranges of days, one list of an order's columns, and the cells of a CSV file for a
// spreadsheet.
#include "admin/console_data.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>

namespace velmora::server::admin {

// Whether a shown time names its offset from UTC: the console says once that its times are
// the server's, a printout may be read far from the server.
enum class Offset { hidden, shown };

// The zone an IANA name ("Asia/Shanghai") names; the machine's for an empty name; nothing
// for a name this machine does not know.
std::optional<QTimeZone> time_zone(const QString& name);

// "2026-12-24 17:19:02" (with Offset::shown "2026-12-24 17:19:02 +08:00"): a stored UTC time
// (ISO 8601) in `zone`. A text that is no such time is shown as stored.
QString shown_time(const QString& stored_utc, Offset offset = Offset::hidden,
                   const QTimeZone& zone = QTimeZone::systemTimeZone());

// The first instant of a day in `zone`, as milliseconds since the epoch: the zone's own
// start, which a change of summer time may move from 00:00.
qint64 local_day_start(QDate day, const QTimeZone& zone = QTimeZone::systemTimeZone());
// The day in `zone` that holds an instant.
QDate local_day(qint64 ms, const QTimeZone& zone);

// A day as an operator types it: 2026-01-31, 2026-1-31, 2026/1/31, 2026.1.31, 2026年1月31日,
// or 今天 / 昨天 (of `today`). Nothing for any other text, a 31 February included.
std::optional<QDate> read_day(const QString& text, QDate today);

// The spans of days the console offers at one click, each both days included.
struct DayRange {
    const char* id;        // "today", "7days", ...
    const char16_t* label; // 今天, 近7天, ...
    QDate from, to;
};
std::vector<DayRange> quick_ranges(QDate today);

// Who changed an order ("console 1.2.3.4", "cli alice") as the console reads it.
QString changed_by_text(const QString& by);

// An order's columns, one list for the console's CSV and the command line's table and CSV:
// the console reads the Chinese heads, status labels and times without offset; the command
// line the English heads, the status names and times with their offset.
enum class Reader { console, command_line };
QStringList order_heads(Reader reader);
QStringList order_fields(const WorkedOrder& o, Reader reader, const QTimeZone& zone);

// One RFC 4180 field: quoted, quotes doubled, what hidden_from_operator() names escaped,
// every other character as stored; a cell starting with = + - @, a tab or a CR gets a
// leading apostrophe, so that no spreadsheet runs it as a formula.
QString csv_cell(const QString& text);
// A record of such fields, ended by CR LF.
QString csv_row(const QStringList& fields);

} // namespace velmora::server::admin
