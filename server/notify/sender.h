#pragma once
// Sending out: an HTTP POST of JSON to a robot and a mail by SMTP submission, through
// libcurl, certificates checked. Every wait is bounded. A failure says what went wrong and
// names the host only: the addresses carry keys and tokens.
#include "notify/message.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

namespace velmora::server::notify {

struct SendLimits {
    qint64 connect_timeout_ms = 5'000;
    qint64 timeout_ms = 15'000; // the whole exchange
    QString ca_file;            // trusted instead of the system's (a test CA); empty: the system's
    const std::atomic<bool>* stop = nullptr; // a send in flight ends once it is set
};

struct SendResult {
    bool ok = false;
    QString why; // on failure, for the log: the host and what went wrong
};

SendResult post_to_robot(const Channel& c, const Outgoing& out, const SendLimits& limits);

struct MailSettings {
    // smtps://HOST:465 (TLS from the start) or smtp://HOST:587 (STARTTLS, required).
    QString server;
    QString user;
    QString password; // read from the password file by whoever makes these
    QString from;
    QStringList to;
};

// The setting notify-smtp checked: its scheme and host. The problem, or nothing.
std::optional<QString> check_mail_server(const QString& server);

// The whole message: the head fields and the body, UTF-8 in base64.
QByteArray mail_message(const MailSettings& m, const Notice& n, qint64 now_ms);
SendResult send_mail(const MailSettings& m, const QByteArray& message, const SendLimits& limits);

// curl_global_init, once, before any thread sends.
void init_sending();

} // namespace velmora::server::notify
