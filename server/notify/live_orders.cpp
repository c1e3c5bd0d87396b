#include "notify/live_orders.h"

#include "notify/notify_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::server::notify {

namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
    qint64 after = 0;
    Clock::time_point until;
    std::function<void(QByteArray)> answer;
};

// The orders a page is shown: the newest ones kept here, enough for any page that keeps up.
constexpr size_t kKept = 50;

} // namespace

struct LiveOrders::Impl {
    LiveConfig config;
    std::unique_ptr<NotifyStore> store;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    qint64 last = 0;
    std::deque<Order> recent;
    std::vector<Waiter> waiting;
    std::thread thread;

    // Under the lock.
    QByteArray reply(qint64 after) const
    {
        QJsonArray orders;
        for (const Order& o : recent)
            if (o.id > after)
                orders.append(QJsonObject{{u"id"_qs, double(o.id)},
                                          {u"time"_qs, o.created_at},
                                          {u"keyword"_qs, o.keyword}});
        return QJsonDocument(QJsonObject{{u"last"_qs, double(last)}, {u"orders"_qs, orders}})
            .toJson(QJsonDocument::Compact);
    }

    // Under the lock. For a page that asks where the orders stand: the orders of the last
    // moments are news to it, since it may have been made just before they came.
    qint64 just_before() const
    {
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-config.fresh_ms);
        qint64 before = last;
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
            if (QDateTime::fromString(it->created_at, Qt::ISODateWithMs) < since)
                break;
            before = it->id - 1;
        }
        return before;
    }

    // Answers outside the lock: an answer hands the reply to the front.
    void answer_due(bool all)
    {
        std::vector<std::pair<std::function<void(QByteArray)>, QByteArray>> due;
        {
            std::lock_guard l(mutex);
            const Clock::time_point now = Clock::now();
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (all || it->after < last || it->until <= now) {
                    due.emplace_back(std::move(it->answer), reply(it->after));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [answer, body] : due)
            answer(body);
    }

    void look()
    {
        std::vector<Order> found;
        try {
            found = store->orders_after(last, int(kKept));
        } catch (const std::exception&) {
            return; // the store's trouble is told by the service; pages wait on
        }
        std::lock_guard l(mutex);
        for (Order& o : found) {
            last = o.id;
            recent.push_back(std::move(o));
            if (recent.size() > kKept)
                recent.pop_front();
        }
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock l(mutex);
                if (wake.wait_for(l, std::chrono::milliseconds(config.poll_ms),
                                  [this] { return stopping; }))
                    break;
            }
            look();
            answer_due(false);
        }
        answer_due(true);
    }
};

LiveOrders::LiveOrders(const QString& db, LiveConfig config) : d(std::make_unique<Impl>())
{
    d->config = config;
    d->store = open_notify_store(db);
    // Where the orders stand now: the pages are shown what comes after.
    d->last = d->store->newest_id();
    d->thread = std::thread([this] { d->run(); });
}

LiveOrders::~LiveOrders()
{
    close();
}

void LiveOrders::close()
{
    {
        std::lock_guard l(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

void LiveOrders::wait(qint64 after, std::function<void(QByteArray)> answer)
{
    QByteArray now;
    {
        std::lock_guard l(d->mutex);
        if (after >= 0 && after >= d->last && d->waiting.size() < d->config.max_waiting &&
            !d->stopping) {
            d->waiting.push_back({after,
                                  Clock::now() + std::chrono::milliseconds(d->config.hold_ms),
                                  std::move(answer)});
            return;
        }
        now = d->reply(after >= 0 ? after : d->just_before());
    }
    answer(now);
}

} // namespace velmora::server::notify
