/*
 * Turns a setting into notification channels, and builds the HTTP request that reports an order to
 * one of them. parse_channels() splits the setting, and parse_one() checks each entry and reads
 * its secret, so that a Channel later holds the address, format and key robot_request() needs.
 * That function shapes the body by format and signs it where a secret is set, but sends nothing.
 * reply_ok() judges the answer by the same format.
 */
#include "notify/message.h"

#include "core/text_rules.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUrl>
#include <QUrlQuery>

namespace velmora::server::notify {

namespace {

// The prefix includes its colon: it is matched against the entry, cut off before the URL is
// parsed, and put in front of the channel's id.
struct FormatName {
    const char* prefix;
    Format format;
};
constexpr FormatName kFormats[] = {{"wecom:", Format::WeCom},
                                   {"dingtalk:", Format::DingTalk},
                                   {"feishu:", Format::Feishu},
                                   {"json:", Format::Json}};

// Returns the problem as text, or nothing on success. Without a fragment `secret` is left as it
// was, and an empty one means the channel is not signed.
std::optional<QString> read_secret(const QString& fragment, QByteArray& secret)
{
    if (fragment.isEmpty())
        return std::nullopt;
    if (!fragment.startsWith(u"secret-file="))
        return QStringLiteral("only #secret-file=PATH may follow the address");
    // "secret-file=" is 12 characters long, so what remains is the path.
    const QString path = secret_file(fragment.mid(12));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the secret file %1").arg(path);
    // A line end at the close of the file would otherwise become part of the key and change every
    // signature.
    secret = f.readAll().trimmed();
    if (secret.isEmpty())
        return QStringLiteral("the secret file %1 is empty").arg(path);
    return std::nullopt;
}

std::optional<QString> parse_one(const QString& entry, Channel& c)
{
    const FormatName* named = nullptr;
    for (const FormatName& f : kFormats)
        if (entry.startsWith(QLatin1String(f.prefix)))
            named = &f;
    if (!named)
        return QStringLiteral("an address starts with its format (wecom:, dingtalk:, feishu: or "
                              "json:)");
    QUrl url(entry.mid(int(qstrlen(named->prefix))), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") ||
        url.host().isEmpty())
        return QStringLiteral("a %1 address is an http or https URL")
            .arg(QLatin1String(named->prefix));
    c.format = named->format;
    c.host = url.host();
    if (std::optional<QString> problem = read_secret(url.fragment(QUrl::FullyDecoded), c.secret))
        return QStringLiteral("%1 (%2)").arg(*problem, c.host);
    if (!c.secret.isEmpty() && c.format != Format::DingTalk && c.format != Format::Feishu)
        return QStringLiteral("only dingtalk: and feishu: are signed (%1)").arg(c.host);
    // The fragment names a local file, so it is taken off before the address is kept for requests.
    url.setFragment(QString());
    c.url = url.toString(QUrl::FullyEncoded);
    // Hashes the entry as written, fragment included, so the same entry gets the same id at every
    // start, while a change to any part, even the secret's path, gives a new one. The 16 hex
    // digits kept are the first 64 bits of the digest.
    const QByteArray digest =
        QCryptographicHash::hash(entry.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    c.id = QLatin1String(named->prefix) + QString::fromLatin1(digest);
    return std::nullopt;
}

QByteArray json_text(const QString& s)
{
    // The inside of a JSON string: its quotes taken off.
    const QByteArray quoted =
        QJsonDocument(QJsonObject{{u"s"_qs, s}}).toJson(QJsonDocument::Compact);
    // For the value ab the document is {"s":"ab"}, 10 bytes long: 6 are skipped in front, and the
    // length 10 - 8 = 2 leaves off the closing quote and brace.
    return quoted.mid(6, quoted.size() - 8);
}

QByteArray text_message(const char* type_key, const char* content_key, const char* text_key,
                        const QString& text)
{
    QJsonObject content{{QLatin1String(text_key), text}};
    return QJsonDocument(QJsonObject{{QLatin1String(type_key), u"text"_qs},
                                     {QLatin1String(content_key), content}})
        .toJson(QJsonDocument::Compact);
}

// Values arrive escaped but without quotes, so the template must put its own quotes around a
// placeholder that is to be a string. A name not in the table is copied unchanged.
QByteArray filled_template(const QString& tpl, const Notice& n)
{
    const std::pair<const char*, QString> values[] = {{"{{id}}", QString::number(n.id)},
                                                      {"{{time}}", n.time},
                                                      {"{{keyword}}", n.keyword},
                                                      {"{{link}}", n.link},
                                                      {"{{mail}}", n.mail},
                                                      {"{{text}}", notice_text(n)}};
    // One pass, so that a value that reads like a placeholder stays as it is.
    QByteArray out;
    const QByteArray t = tpl.toUtf8();
    for (qsizetype i = 0; i < t.size();) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            const qsizetype len = qstrlen(name);
            if (t.mid(i, len) == name) {
                out += json_text(value);
                i += len;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += t.at(i++);
    }
    return out;
}

// A field of another type counts as missing too: "errcode":"0", a string, yields `missing` and not
// 0.
qint64 number_field(const QJsonObject& o, const char* key, qint64 missing)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? qint64(v.toDouble()) : missing;
}

} // namespace

// A relative path is taken from the directory systemd names in CREDENTIALS_DIRECTORY; without that
// variable it stays relative to the working directory.
QString secret_file(const QString& path)
{
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (credentials.isEmpty() || path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(credentials).filePath(path);
}

std::optional<QString> parse_channels(const QString& setting, std::vector<Channel>& out)
{
    // Collected apart from `out`, which therefore stays untouched when a later entry has a
    // problem.
    std::vector<Channel> channels;
    QString list = setting;
    list.replace(u',', u' ').replace(u'\t', u' ');
    for (const QString& entry : mycode::split_text(list, u" "_qs)) {
        if (entry.isEmpty())
            continue;
        Channel c;
        if (std::optional<QString> problem = parse_one(entry, c))
            return problem;
        channels.push_back(c);
    }
    out = std::move(channels);
    return std::nullopt;
}

QString notice_text(const Notice& n)
{
    // Keyword and time go in through one arg() call: in two calls, a keyword containing %3 would
    // have the time put into it.
    QString text =
        QStringLiteral("新订单 #%1\n关键词：%2\n时间：%3").arg(n.id).arg(n.keyword, n.time);
    if (!n.mail.isEmpty())
        text += QStringLiteral("\n邮箱：%1").arg(n.mail);
    return n.link.isEmpty() ? text : text + QStringLiteral("\n查看：%1").arg(n.link);
}

QString notice_subject(const Notice& n)
{
    return QStringLiteral("新订单 #%1 %2").arg(n.id).arg(n.keyword);
}

// The secret serves twice, as the end of the signed message and as the HMAC key.
QByteArray dingtalk_sign(qint64 timestamp_ms, const QByteArray& secret)
{
    const QByteArray message = QByteArray::number(timestamp_ms) + '\n' + secret;
    return QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256).toBase64();
}

// Here the timestamp and secret together form the HMAC key, and the signed message is empty.
QByteArray feishu_sign(qint64 timestamp_s, const QByteArray& secret)
{
    const QByteArray key = QByteArray::number(timestamp_s) + '\n' + secret;
    return QMessageAuthenticationCode::hash(QByteArray(), key, QCryptographicHash::Sha256)
        .toBase64();
}

Outgoing robot_request(const Channel& c, const Notice& n, qint64 now_ms,
                       const QString& json_template)
{
    Outgoing out;
    out.url = c.url.toUtf8();
    switch (c.format) {
    case Format::WeCom:
        out.body = text_message("msgtype", "text", "content", notice_text(n));
        break;
    case Format::DingTalk:
        out.body = text_message("msgtype", "text", "content", notice_text(n));
        // The timestamp sent must be the one that was signed. Base64 can contain +, / and =, so
        // the signature is percent-encoded; a bare + in a query may be read as a blank.
        if (!c.secret.isEmpty())
            out.url += (out.url.contains('?') ? "&timestamp=" : "?timestamp=") +
                       QByteArray::number(now_ms) +
                       "&sign=" + dingtalk_sign(now_ms, c.secret).toPercentEncoding();
        break;
    case Format::Feishu: {
        QJsonObject o{{u"msg_type"_qs, u"text"_qs},
                      {u"content"_qs, QJsonObject{{u"text"_qs, notice_text(n)}}}};
        if (!c.secret.isEmpty()) {
            // This signature counts in seconds: 1700000000999 ms becomes 1700000000, and that same
            // value is both sent and signed.
            const qint64 seconds = now_ms / 1000;
            o.insert(u"timestamp"_qs, QString::number(seconds));
            o.insert(u"sign"_qs, QString::fromLatin1(feishu_sign(seconds, c.secret)));
        }
        out.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
        break;
    }
    case Format::Json: out.body = filled_template(json_template, n); break;
    }
    return out;
}

// For the robot formats a 2xx status is not enough, since the body carries a result code of its
// own; for json: the status alone decides.
bool reply_ok(Format f, int status, const QByteArray& body)
{
    if (status < 200 || status > 299)
        return false;
    if (f == Format::Json)
        return true;
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    // "code" takes precedence over "StatusCode": {"StatusCode":0} passes, while {} or a body that
    // is not JSON ends at -1 and counts as a failure.
    if (f == Format::Feishu)
        return number_field(o, "code", number_field(o, "StatusCode", -1)) == 0;
    return number_field(o, "errcode", -1) == 0;
}

} // namespace velmora::server::notify
