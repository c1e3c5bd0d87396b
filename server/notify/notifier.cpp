/*
 * Carries new orders from the store to the robots and the mail recipients. The constructor turns
 * the configuration into Targets, each a send function with its counts, and starts one thread on
 * each. A thread loops in run: send_new reads a batch and claims each order by moving the
 * channel's row, then deliver sends it with growing pauses between tries. The threads share the
 * configuration, which no longer changes by then, the stop flag, and one mutex for the counts and
 * the pauses. The destructor raises the flag and joins them before Impl goes.
 */
#include "notify/notifier.h"

#include "notify/notify_store.h"

#include "log/line_writer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::server::notify {

namespace {

const char* format_name(Format f)
{
    switch (f) {
    case Format::WeCom: return "wecom";
    case Format::DingTalk: return "dingtalk";
    case Format::Feishu: return "feishu";
    case Format::Json: break;
    }
    return "json";
}

QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

// One channel: where it goes and how an order is sent there.
struct Target {
    QString id;
    // The channel's thread writes the counts and the last failure under Impl::mutex, and states()
    // copies them under it. The label is set before the threads start and then only read, so run
    // may use it without the lock.
    ChannelState state;
    std::function<SendResult(const Notice&, qint64 now_ms)> send;
};

} // namespace

// link_base must end in its slash, as nothing is put between it and "orders/42". A created_at that
// cannot be parsed goes out as it is stored.
Notice notice_of(const Order& o, const NotifyConfig& c)
{
    Notice n;
    n.id = o.id;
    const QDateTime at = QDateTime::fromString(o.created_at, Qt::ISODateWithMs);
    n.time = at.isValid() ? at.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_qs) : o.created_at;
    n.keyword = o.keyword;
    // No console, no link: a bare path would lead nowhere.
    if (!c.link_base.isEmpty())
        n.link = c.link_base + QStringLiteral("orders/%1").arg(o.id);
    if (c.include_mail)
        n.mail = o.mail;
    return n;
}

struct Notifier::Impl {
    QString db;
    NotifyConfig config;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::vector<Target> targets;
    std::vector<std::thread> threads;

    // Called from the channels' threads, so a now_ms that is set must bear concurrent calls. It
    // dates and measures; the pauses themselves run in real time.
    qint64 now() const
    {
        return config.now_ms ? config.now_ms() : QDateTime::currentMSecsSinceEpoch();
    }

    // deliver calls this with the mutex held and run without it. A config.log must therefore bear
    // calls from several threads at once and must not call states(), which takes the same mutex.
    void log(const std::string& line) const
    {
        config.log ? config.log(line) : log::write_stderr(line);
    }

    // False once stopping.
    bool pause(qint64 ms)
    {
        std::unique_lock l(mutex);
        wake.wait_for(l, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
        return !stopping;
    }

    void add_targets()
    {
        for (const Channel& c : config.robots) {
            Target t;
            t.id = c.id;
            t.state.label = QLatin1String(format_name(c.format)) + u' ' + c.host;
            // The channel is copied into the function, while the template and the limits are read
            // from config at each send. `this` stays good because Impl is held by pointer and
            // outlives the threads.
            t.send = [this, c](const Notice& n, qint64 now_ms) {
                return post_to_robot(c, robot_request(c, n, now_ms, config.json_template),
                                     config.limits);
            };
            targets.push_back(std::move(t));
        }
        if (config.mail) {
            const MailSettings& m = *config.mail;
            Target t;
            // The first 16 hex digits of a digest over the server and the recipients. Changing
            // either, even the order of the recipients, makes a new channel, whose progress starts
            // at the newest order.
            t.id = u"mail:"_qs +
                   QString::fromLatin1(
                       QCryptographicHash::hash((m.server + u' ' + m.to.join(u' ')).toUtf8(),
                                                QCryptographicHash::Sha256)
                           .toHex()
                           .left(16));
            t.state.label = u"mail "_qs + QUrl(m.server).host();
            t.send = [this](const Notice& n, qint64 now_ms) {
                const MailSettings& mail = *config.mail;
                return send_mail(mail, mail_message(mail, n, now_ms), config.limits);
            };
            targets.push_back(std::move(t));
        }
    }

    enum class Delivery { Sent, Failed, Stale, Stopped };

    // Tried until it goes or its time is up.
    Delivery deliver(Target& t, const Order& o)
    {
        // Built once, so that each try carries the same text; only the time handed to send is
        // taken afresh, for the formats that sign it.
        const Notice n = notice_of(o, config);
        const qint64 first = now();
        qint64 wait = config.first_retry_ms;
        int tries = 0;
        for (;;) {
            const SendResult r = t.send(n, now());
            ++tries;
            if (r.ok)
                return Delivery::Sent;
            // Looked at before the failure is judged: a send cut off by the stop is no failure of
            // the receiver and is not counted as one.
            if (stopping)
                return Delivery::Stopped;
            // The coming pause is counted in, so no try starts past the limit by design of the
            // wait. With the defaults and failures that take no time, tries fall at 0, 5, 15, 35,
            // 75, 155 and 315 s, then every 300 s; the one at 3315 s is the last, as 3615 is over
            // 3600.
            if (now() - first + wait > config.retry_for_ms) {
                std::lock_guard l(mutex);
                t.state.last_failure_at = iso(now());
                t.state.last_failure = r.why;
                log(QStringLiteral("velmora_server: notify: order %1 not sent (%2, %3 tries): %4")
                        .arg(o.id)
                        .arg(t.state.label)
                        .arg(tries)
                        .arg(r.why)
                        .toStdString());
                return Delivery::Failed;
            }
            if (!pause(wait))
                return Delivery::Stopped;
            wait = std::min(wait * 2, config.max_retry_ms);
        }
    }

    // One pass over the orders past `last`; false when there were none.
    bool send_new(NotifyStore& store, Target& t, qint64& last)
    {
        const std::vector<Order> orders = store.orders_after(last, 20);
        for (const Order& o : orders) {
            if (stopping)
                return true;
            // Claimed before it is sent: two servers at 41 may both read order 42, but only one
            // can move the row from 41 to 42.
            if (!store.claim(t.id, last, o.id, now())) {
                // Another server took it: go on from where that one is.
                last = store.progress(t.id, now());
                return true;
            }
            const Delivery done = stale(o) ? Delivery::Stale : deliver(t, o);
            if (done == Delivery::Stopped) {
                // Handed back, so that the next start sends it, unless a server took the
                // next one meanwhile.
                store.claim(t.id, o.id, last, now());
                return true;
            }
            // A failed or stale order moves the place on too, so one that cannot be sent does not
            // hold back those behind it.
            last = o.id;
            std::lock_guard l(mutex);
            ++(done == Delivery::Sent    ? t.state.sent
               : done == Delivery::Stale ? t.state.stale
                                         : t.state.failed);
        }
        return !orders.empty();
    }

    // An order older than the retry time (an address set again after a long while, a start
    // after a long stop) is news no longer: passed over, so that a group is not flooded.
    bool stale(const Order& o) const
    {
        // A created_at that cannot be read gives no age, and the order is then sent.
        const QDateTime at = QDateTime::fromString(o.created_at, Qt::ISODateWithMs);
        // Never sooner than 10 min: a short retry time must not pass over a slow first look.
        const qint64 news_for = std::max<qint64>(config.retry_for_ms, 600'000);
        return at.isValid() && now() - at.toMSecsSinceEpoch() > news_for;
    }

    void run(Target& t)
    {
        std::unique_ptr<NotifyStore> store;
        qint64 last = 0;
        bool said = false; // one line for a store that fails, until it works again
        while (!stopping) {
            try {
                if (!store) {
                    store = open_notify_store(db);
                    last = store->progress(t.id, now());
                }
                const bool busy = send_new(*store, t, last);
                said = false;
                if (!busy && !pause(config.poll_ms))
                    return;
            } catch (const std::exception& e) {
                if (!said)
                    log(std::string("velmora_server: notify: ") + t.state.label.toStdString() +
                        ": store: " + e.what());
                said = true;
                // The next turn opens the store again and reads the place anew, since a claim that
                // threw may or may not have been stored.
                store.reset();
                if (!pause(std::max<qint64>(config.poll_ms, 1000)))
                    return;
            }
        }
    }
};

Notifier::Notifier(const QString& db, NotifyConfig config) : d(std::make_unique<Impl>())
{
    d->db = db;
    d->config = std::move(config);
    // Points into Impl, replacing any flag the caller set, so that raising `stopping` also ends a
    // transfer under way.
    d->config.limits.stop = &d->stopping;
    init_sending();
    d->add_targets();
    // The threads keep references into `targets`, so the vector must be complete before the first
    // one starts: a later push_back could move its elements.
    for (Target& t : d->targets)
        d->threads.emplace_back([this, &t] { d->run(t); });
}

Notifier::~Notifier()
{
    {
        // Set under the mutex, or a thread between checking the flag and falling asleep in pause
        // would miss the wake-up and sleep its time out.
        std::lock_guard l(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    for (std::thread& t : d->threads)
        t.join();
}

std::vector<ChannelState> Notifier::states() const
{
    std::lock_guard l(d->mutex);
    std::vector<ChannelState> out;
    for (const Target& t : d->targets)
        out.push_back(t.state);
    return out;
}

} // namespace velmora::server::notify
