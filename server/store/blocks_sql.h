#pragma once
// What both engines' blacklist queries share: the columns, in the order read_block takes them.
#include "store/blocks.h"

namespace velmora::server {

// (A macro: the statements are literals, which the SQLite connection keys its prepared
// statements by.)
#define VELMORA_BLOCK_COLUMNS                                                                      \
    "id, kind, target, reason, ends_at, order_id, created_by, created_at, ended_by, ended_at"

// The statements, in words both engines read alike: SQLite numbers a "$n" by the order in
// which the parameters first stand, so each stands in its order.
inline constexpr char kBlocksUnended[] =
    "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks WHERE ended_at = '' ORDER BY id";
inline constexpr char kBlocksLatest[] =
    "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks ORDER BY id DESC LIMIT $1";
inline constexpr char kBlocksOfTarget[] =
    "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks WHERE ended_at = '' AND kind = $1"
    " AND target = $2";
inline constexpr char kBlocksInsert[] =
    "INSERT INTO blocks (kind, target, reason, ends_at, order_id, created_by, created_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " VELMORA_BLOCK_COLUMNS;
inline constexpr char kBlocksEnd[] =
    "UPDATE blocks SET ended_by = $1, ended_at = $2 WHERE id = $3 AND ended_at = ''"
    " RETURNING " VELMORA_BLOCK_COLUMNS;

// A row of VELMORA_BLOCK_COLUMNS, whatever the engine: `text(col)` and `integer(col)` read it.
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
