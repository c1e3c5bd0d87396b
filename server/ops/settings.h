#pragma once
// The service's settings: one table (settings.cpp) gives each its name, help text, value
// name, default, range and place in the configuration. The command line, the configuration
// file and the help all read that table.
#include "front/http_front.h"
#include "service/service.h"

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace velmora::server {

// The https listener; off while `listen` is empty.
struct TlsSettings {
    QString listen;
    QString cert;
    QString key;
};

// The team told of each new order (notify/notifier.h); off while no address is set.
struct NotifySettings {
    QString urls;          // "wecom:https://... dingtalk:https://...#secret-file=..."
    QString json_template; // the body of json: addresses; the default one when empty
    QString link;          // the console as the team reaches it; from admin-listen when empty
    QString mail_to;       // "a@example.com,b@example.com"; no mail when empty
    QString smtp;          // smtps://HOST:465 or smtp://HOST:587
    QString smtp_user;
    QString smtp_password_file;
    QString mail_from; // the login when empty
    bool customer_mail = false;
    QString ca_file;
    qint64 retry_for_ms = 3'600'000;
};

// Everything a setting can set; the defaults here are the defaults the help shows.
struct ServerSettings {
    QString listen = QStringLiteral("127.0.0.1:18081");
    QString db;             // default_db()
    QString admin_listen;   // the console's address; empty: no console
    bool admin_tls = false; // the console over https, with the pair of `tls`
    ServiceConfig service;
    FrontLimits front;
    StoreLimits store;
    TlsSettings tls;
    // Proxies whose word on the client's address is taken, "CIDR,CIDR,..."; none by default.
    QString trusted_proxies;
    // The one field those proxies name the client in: "x-forwarded-for" or "forwarded".
    QString forwarded_header = QStringLiteral("x-forwarded-for");
    // The versions of each content file kept in the store (admin/content_versions.h).
    int keep_content_versions = 50;
    NotifySettings notify;
    // The IANA zone the console and the orders command count days and show times in;
    // empty: the machine's.
    QString console_time_zone;
};

// The defaults, with the database and the content folder of this machine.
ServerSettings default_settings();
// The content installed with the program (or the source tree's, run from the build tree):
// the example that a new content folder is made from.
QString example_content();
// "content" in the state folder that systemd gives the service (STATE_DIRECTORY), the
// default content folder of the service; nothing outside such a service.
std::optional<QString> state_content_dir();

// The settings whose values differ between `a` and `b`, by name: those that the running
// service takes over (`live`), and those that need a restart.
struct SettingChanges {
    QStringList live, restart;
};
SettingChanges changed_settings(ServerSettings& a, ServerSettings& b);
// The configuration file read when --config names none: VELMORA_SERVER_CONFIG, else the
// installed one.
QString default_config_file();

// Adds --config and one option per setting to `parser`.
void add_setting_options(QCommandLineParser& parser);

// Reads the configuration file (--config, or the default one if it exists), then every
// setting: the command line wins over the file. A key of the file that names no setting, a
// value that does not parse or lies outside its range: the message for the operator.
std::optional<QString> read_settings(const QCommandLineParser& cli, ServerSettings& out);

} // namespace velmora::server
