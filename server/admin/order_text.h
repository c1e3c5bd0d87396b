#pragma once
// An order as the operator reads it, in the console and on the command line alike: its
// stored UTC times in the server's local zone, the local days a filter names, and the cells
// of a CSV file for a spreadsheet.
#include <QDate>
#include <QString>
#include <QStringList>

namespace velmora::server::admin {

// Whether a shown time names its offset from UTC: the console says once that its times are
// the server's, a printout may be read far from the server.
enum class Offset { hidden, shown };

// "2026-12-24 17:19:02" (with Offset::shown "2026-12-24 17:19:02 +08:00"): a stored UTC time
// (ISO 8601) in the local zone. A text that is no such time is shown as stored.
QString shown_time(const QString& stored_utc, Offset offset = Offset::hidden);

// The first instant of a local day, as milliseconds since the epoch: the zone's own start,
// which a change of summer time may move from 00:00.
qint64 local_day_start(QDate day);

// One RFC 4180 field: quoted, quotes doubled, what hidden_from_operator() names escaped,
// every other character as stored; a cell starting with = + - @, a tab or a CR gets a
// leading apostrophe, so that no spreadsheet runs it as a formula.
QString csv_cell(const QString& text);
// A record of such fields, ended by CR LF.
QString csv_row(const QStringList& fields);

} // namespace velmora::server::admin
