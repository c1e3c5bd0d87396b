#pragma once
// The blacklist: install ids and address groups whose code requests and orders are refused.
// Kept in the server's store (SQLite or PostgreSQL), so that servers sharing PostgreSQL share
// it; read and changed on a connection of its own, never on the order path's.
#include "store/store.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::server {

inline constexpr const char* kBlockInstall = "install"; // the target is an install id
inline constexpr const char* kBlockAddress = "address"; // the target is an address group

struct Block {
    qint64 id = 0;
    QString kind;   // kBlockInstall or kBlockAddress
    QString target; // the install id, or the address group as the limits count it
    QString reason;
    qint64 ends_ms = 0;  // the first instant it no longer holds; 0: until it is ended
    qint64 order_id = 0; // the order's page it was made from; 0: none
    QString created_by;  // "console 127.0.0.1", "cli alice"
    QString created_at;  // UTC, ISO 8601
    QString ended_by;    // empty while not ended by hand
    QString ended_at;

    // Whether it refuses requests at `now_ms`.
    bool in_force(qint64 now_ms) const
    {
        return ended_at.isEmpty() && (ends_ms == 0 || now_ms < ends_ms);
    }
};

struct BlockAdded {
    bool added = false; // false: the target is blocked already, by `block`
    Block block;
};

// Thread-safe; every call is one transaction. Throws StoreError.
class BlockStore {
public:
    virtual ~BlockStore() = default;
    // Stores `b` (kind, target, reason, ends_ms, order_id, created_by) as made at `now_ms`,
    // unless a block of the same target is in force then.
    virtual BlockAdded add(const Block& b, qint64 now_ms) = 0;
    // Ends block `id` by hand; nothing when there is no such block or it was ended before.
    virtual std::optional<Block> end(qint64 id, const QString& by, qint64 now_ms) = 0;
    // The blocks not ended by hand (some may have passed their end), oldest first: what
    // the service checks.
    virtual std::vector<Block> unended() = 0;
    // The newest `limit` blocks, ended ones too, newest first: the list the operator reads.
    virtual std::vector<Block> latest(qint64 limit) = 0;
};

// On the store at `db` (a SQLite path or a PostgreSQL address, as Store takes it), whose
// schema must be current.
std::unique_ptr<BlockStore> open_block_store(const QString& db, const StoreLimits& limits = {});
std::unique_ptr<BlockStore> open_sqlite_blocks(const QString& path, const StoreLimits& limits);
std::unique_ptr<BlockStore> open_pg_blocks(const QString& conninfo, const StoreLimits& limits);

// What a stored end time reads as: 0 for none (empty).
qint64 block_end_ms(const QString& stored);

} // namespace velmora::server
