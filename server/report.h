#pragma once
// What the operator reads: the orders as a table or as CSV, and the counters.
#include "store.h"

#include <QString>

#include <vector>

namespace velmora::server {

// Columns aligned by display width (a CJK character takes two cells); control characters
// are shown as \xNN so that a stored text cannot drive the operator's terminal.
QString orders_table(const std::vector<Order>& orders);
// RFC 4180: every field quoted, quotes doubled, texts exactly as stored.
QString orders_csv(const std::vector<Order>& orders);
QString stats_text(const Stats& stats);

} // namespace velmora::server
