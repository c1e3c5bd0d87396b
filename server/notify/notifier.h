#pragma once
// The team told of each new order: a thread per channel (a robot's address, or the mail)
// reads the orders past the channel's progress, claims each in the store and sends it,
// retried with back-off for a bounded time. A receiver that hangs or is down holds up
// its own channel only; no order waits for any of it.
#include "notify/message.h"
#include "notify/sender.h"
#include "store/store.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server::notify {

struct NotifyConfig {
    std::vector<Channel> robots;
    std::optional<MailSettings> mail;
    QString json_template = QString::fromUtf8(kDefaultJsonTemplate);
    // The console as the team reaches it ("https://console.example/"); a notice links to
    // "<base>orders/<id>".
    QString link_base;
    bool include_mail = false; // the customer's mail address goes out too
    SendLimits limits;
    qint64 poll_ms = 1'000;
    qint64 first_retry_ms = 5'000; // doubled after each failure, up to max_retry_ms
    qint64 max_retry_ms = 300'000;
    qint64 retry_for_ms = 3'600'000;             // given up on after this long
    std::function<void(const std::string&)> log; // stderr when unset
    std::function<qint64()> now_ms;              // the wall clock when unset
};

// What the figures page shows of a channel.
struct ChannelState {
    QString label; // "wecom robot.example", "mail smtp.example"
    qint64 sent = 0;
    qint64 failed = 0;
    qint64 stale = 0;        // passed over: older than the retry time when their turn came
    QString last_failure_at; // UTC, ISO 8601
    QString last_failure;
};

class Notifier {
public:
    // Starts a thread per channel on the store `db`. Nothing when there is no channel.
    Notifier(const QString& db, NotifyConfig config);
    ~Notifier(); // stops at once: a send in flight is cut off
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    std::vector<ChannelState> states() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The order as it goes out under `c`: its time in local time, its link, its mail if allowed.
Notice notice_of(const Order& o, const NotifyConfig& c);

} // namespace velmora::server::notify
