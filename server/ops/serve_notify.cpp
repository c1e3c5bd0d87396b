/*
 * Turns the notification settings into a NotifyConfig, or returns the message of the first setting
 * that cannot work; std::nullopt means success. notify_config runs the steps in order: the robots'
 * addresses, the mail account with its password file, the JSON template, then the link, the
 * certificates and the retry time. The steps write into the caller's out as they go, so after a
 * returned problem out may be half filled and must not be used.
 */
#include "ops/serve_notify.h"

#include "core/text_rules.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace velmora::server {

namespace {

// The password of the mail login, from a file that others cannot read.
std::optional<QString> read_password(const QString& path, QString& out)
{
    if (path.isEmpty())
        return QStringLiteral("notify-mail needs notify-smtp-password-file");
    QFile f(notify::secret_file(path));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read notify-smtp-password-file %1").arg(f.fileName());
    // Only the read bit for others counts: mode 640 passes, 644 is refused.
    if (f.permissions() & QFileDevice::ReadOther)
        return QStringLiteral("notify-smtp-password-file %1 is readable by every user "
                              "(chmod 600, or 640 with the service's group)")
            .arg(path);
    // Trimming keeps the line end that editors put after the password from becoming part of it.
    out = QString::fromUtf8(f.readAll()).trimmed();
    if (out.isEmpty())
        return QStringLiteral("notify-smtp-password-file %1 is empty").arg(path);
    return std::nullopt;
}

std::optional<QString> mail_config(const NotifySettings& n, notify::NotifyConfig& out)
{
    // Blanks and commas both separate addresses, and empty pieces are dropped: "a@x b@y,,c@z"
    // gives three.
    QString to = n.mail_to;
    to.replace(u' ', u',');
    QStringList addresses;
    for (const QString& a : mycode::split_text(to, u","_qs))
        if (!a.isEmpty())
            addresses << a;
    // Without a recipient mail is off, and the other mail settings are not checked at all.
    if (addresses.isEmpty())
        return std::nullopt;
    if (n.smtp.isEmpty())
        return QStringLiteral("notify-mail needs notify-smtp");
    if (std::optional<QString> problem = notify::check_mail_server(n.smtp))
        return problem;
    if (n.smtp_user.isEmpty())
        return QStringLiteral("notify-mail needs notify-smtp-user");
    notify::MailSettings m;
    m.server = n.smtp;
    m.user = n.smtp_user;
    m.from = n.mail_from.isEmpty() ? n.smtp_user : n.mail_from;
    m.to = addresses;
    if (std::optional<QString> problem = read_password(n.smtp_password_file, m.password))
        return problem;
    // Set last, so that a password problem leaves no half-made mail account in out.
    out.mail = m;
    return std::nullopt;
}

// A template that makes no JSON would fail every order: refused at the start instead (a
// configuration file's reader takes quotes away unless each is written \").
std::optional<QString> check_template(const QString& tpl)
{
    notify::Channel json;
    json.format = notify::Format::Json;
    // The keyword has quotes in it, so the check also covers how a value is put inside a JSON
    // string.
    const notify::Notice sample{1, u"2026-12-24 09:00:00"_qs, u"\"关键词\""_qs, u"http://x/"_qs,
                                u"a@b"_qs};
    QJsonParseError e;
    QJsonDocument::fromJson(notify::robot_request(json, sample, 0, tpl).body, &e);
    if (e.error != QJsonParseError::NoError)
        return QStringLiteral("notify-json-template makes no JSON (%1 at %2)")
            .arg(e.errorString())
            .arg(e.offset);
    return std::nullopt;
}

} // namespace

std::optional<QString> notify_config(const ServerSettings& s, notify::NotifyConfig& out)
{
    const NotifySettings& n = s.notify;
    if (std::optional<QString> problem = notify::parse_channels(n.urls, out.robots))
        return QStringLiteral("notify-url: %1").arg(*problem);
    if (std::optional<QString> problem = mail_config(n, out))
        return problem;
    if (!n.json_template.isEmpty())
        out.json_template = n.json_template;
    // Runs on the built-in template too, when the settings give none.
    if (std::optional<QString> problem = check_template(out.json_template))
        return problem;
    out.link_base = n.link;
    if (out.link_base.isEmpty() && !s.admin_listen.isEmpty())
        out.link_base = (s.admin_tls ? u"https://"_qs : u"http://"_qs) + s.admin_listen;
    if (!out.link_base.isEmpty() && !out.link_base.endsWith(u'/'))
        out.link_base += u'/';
    out.include_mail = n.customer_mail;
    out.limits.ca_file = n.ca_file;
    if (!n.ca_file.isEmpty() && !QFileInfo(n.ca_file).isReadable())
        return QStringLiteral("cannot read notify-ca %1").arg(n.ca_file);
    out.retry_for_ms = n.retry_for_ms;
    return std::nullopt;
}

} // namespace velmora::server
