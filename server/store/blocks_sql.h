#pragma once
// What both engines' blacklist queries share: the columns, in the order read_block takes them.
#include "store/blocks.h"

namespace velmora::server {

// (A macro: the statements are literals, which the SQLite connection keys its prepared
// statements by.)
#define VELMORA_BLOCK_COLUMNS                                                                      \
    "id, kind, target, reason, ends_at, order_id, created_by, created_at, ended_by, ended_at"

// A row of kBlockColumns, whatever the engine: `text(col)` and `integer(col)` read it.
template <class Row> Block read_block(const Row& row)
{
    Block b;
    b.id = row.integer(0);
    b.kind = row.text(1);
    b.target = row.text(2);
    b.reason = row.text(3);
    b.ends_ms = block_end_ms(row.text(4));
    b.order_id = row.integer(5);
    b.created_by = row.text(6);
    b.created_at = row.text(7);
    b.ended_by = row.text(8);
    b.ended_at = row.text(9);
    return b;
}

// The stored end of `b`: empty for none.
QString stored_end(const Block& b);

} // namespace velmora::server
