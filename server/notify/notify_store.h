#pragma once
// What the notifier reads and writes in the server's store, on a connection of its own: the
// orders past an id, and one progress row per channel. Moving a channel's row from one
// order to the next is the claim on it: of the servers sharing a database, the one whose
// move succeeds sends that order, so each order goes out once per channel. The orders
// themselves are only read.
#include "store/store.h"

#include <QString>

#include <memory>
#include <vector>

namespace velmora::server::notify {

class NotifyStore {
public:
    virtual ~NotifyStore() = default;
    // The orders after `id`, oldest first, at most `limit`.
    virtual std::vector<Order> orders_after(qint64 id, int limit) = 0;
    virtual qint64 newest_id() = 0; // 0 without orders
    // The channel's last claimed order; a channel seen for the first time starts at the
    // newest order, so that a new address is not sent the orders of the past.
    virtual qint64 progress(const QString& channel, qint64 now_ms) = 0;
    // Moves the channel from `from` to `to`; false when another server moved it first.
    virtual bool claim(const QString& channel, qint64 from, qint64 to, qint64 now_ms) = 0;
};

// On the store `db` (as Store reads it), which must be migrated. Throws StoreError.
std::unique_ptr<NotifyStore> open_notify_store(const QString& db);

} // namespace velmora::server::notify
