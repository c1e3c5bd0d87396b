#pragma once
// What the team is told of a new order, and how each group robot wants it: the addresses
// of the setting notify-url, each with its format named (never guessed from the host),
// the request for each format with its signature, and whether a reply means success.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace velmora::server::notify {

enum class Format { WeCom, DingTalk, Feishu, Json };

struct Channel {
    Format format = Format::Json;
    QString url;       // as sent, without the fragment that named the secret file
    QByteArray secret; // the signing secret (DingTalk, Feishu); empty: unsigned
    QString host;      // what a log line may name: the address carries keys
    QString id;        // the progress row's name: the format and a digest of the address
};

// "wecom:https://...", "dingtalk:https://...#secret-file=/etc/velmora/ding.secret", ...,
// separated by blanks or commas. The secret is read from its file here. The problem, in
// English, when an entry is refused; nothing is taken then.
std::optional<QString> parse_channels(const QString& setting, std::vector<Channel>& out);

// A file of secrets: a relative name is one of systemd's credentials (LoadCredential=) where
// the unit hands over any, so that a root-only file reaches a service of DynamicUser.
QString secret_file(const QString& path);

// The order as it leaves the machine.
struct Notice {
    qint64 id = 0;
    QString time; // as the console shows it
    QString keyword;
    QString link; // to the order in the console
    QString mail; // empty unless a setting lets it go
};

QString notice_text(const Notice& n);
QString notice_subject(const Notice& n);

struct Outgoing {
    QByteArray url;
    QByteArray body; // JSON
};

// The template of the json format: {{id}} {{time}} {{keyword}} {{link}} {{mail}} {{text}},
// each replaced by its value as the inside of a JSON string.
inline constexpr const char* kDefaultJsonTemplate =
    "{\"title\":\"新订单 #{{id}}\",\"text\":\"{{text}}\"}";

// The request for `n` on `c`, signed with the time `now_ms` where the format signs.
Outgoing robot_request(const Channel& c, const Notice& n, qint64 now_ms,
                       const QString& json_template = QString::fromUtf8(kDefaultJsonTemplate));

// DingTalk's signature and Feishu's, base64 (DingTalk's is URL-encoded by the caller).
QByteArray dingtalk_sign(qint64 timestamp_ms, const QByteArray& secret);
QByteArray feishu_sign(qint64 timestamp_s, const QByteArray& secret);

// A robot answers 200 with an error code of its own for a refused message.
bool reply_ok(Format f, int status, const QByteArray& body);

} // namespace velmora::server::notify
