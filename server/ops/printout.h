#pragma once
// The operator's printouts: the orders as a table or as CSV, and the counters.
#include "admin/console_data.h"
#include "store/store.h"

#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <vector>

namespace velmora::server {

// The columns of admin::order_heads(), the console's CSV's too, with the orders' workflow
// (status, note, last change); times in `zone` with their offset from UTC.
// Columns aligned by display width (a CJK character takes two cells); every cell through
// operator_text(), so that a stored text can neither drive the operator's terminal nor hide
// or reorder what it shows.
QString orders_table(const std::vector<admin::WorkedOrder>& orders,
                     const QTimeZone& zone = QTimeZone::systemTimeZone());
// Such a table of any rows, the first being the heads, with a rule under them.
QString text_table(const std::vector<QStringList>& rows);
// RFC 4180 after a UTF-8 byte-order mark: every field quoted, quotes doubled, texts as stored
// except that a cell starting with = + - @, a tab or a CR gets a leading apostrophe, so that no
// spreadsheet runs it.
QString orders_csv(const std::vector<admin::WorkedOrder>& orders,
                   const QTimeZone& zone = QTimeZone::systemTimeZone());
QString stats_text(const Stats& stats);
// Requests the store could not serve, per day (counts of one kind, oldest day first).
QString store_failures_text(const std::vector<DayCount>& days);

} // namespace velmora::server
