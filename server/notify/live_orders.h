#pragma once
// New orders for the open console pages: a page asks for the orders after the last one it
// knows and is answered when one arrives (from any server sharing the store) or, with
// none, after a while; one request per open page, held meanwhile. One thread looks at the
// store for them, however many pages wait.
#include "store/store.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace velmora::server::notify {

struct LiveConfig {
    qint64 poll_ms = 500;
    qint64 hold_ms = 25'000;  // a page with nothing new is answered after this long
    size_t max_waiting = 200; // more pages than this wait no longer: answered at once
    // A page asking where the orders stand is also given the orders of this long before:
    // it may have been made just before they came.
    qint64 fresh_ms = 2'000;
};

class LiveOrders {
public:
    // Reads the store `db` on a connection of its own. Throws StoreError.
    LiveOrders(const QString& db, LiveConfig config = {});
    ~LiveOrders(); // close()
    // Every waiting page is answered, and from now on every page at once.
    void close();
    LiveOrders(const LiveOrders&) = delete;
    LiveOrders& operator=(const LiveOrders&) = delete;

    // `answer` gets JSON, {"last":ID,"orders":[{"id":..,"time":..,"keyword":..},...]}, at once
    // or later from another thread: at once when `after` is below 0 (a page that asks where
    // the orders stand, given those of the last moments too) or behind the newest order.
    void wait(qint64 after, std::function<void(QByteArray)> answer);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace velmora::server::notify
