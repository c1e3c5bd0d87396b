/*
 * Drives the options, the configuration file's keys, the help, the range checks and the comparison
 * of the server's settings from one table, kSettings. add_setting_options has to run on a parser
 * before it parses, and read_settings afterwards: that one starts from default_settings, takes
 * each row from the command line or else from the file, and stores it through the row's slot.
 * changed_settings compares two such sets and sorts the differences by whether a running server
 * can take them over. Text is stored as given, so mistakes in listen addresses, proxies or
 * notification settings only show up later, in plan_serve and notify_config.
 */
#include "ops/settings.h"

#include "admin/order_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <limits>
#include <memory>
#include <variant>

namespace velmora::server {

namespace {

// Where a setting's value goes.
using Slot = std::variant<QString*, bool*, int*, unsigned*, qint64*, size_t*>;

// One row of the table. The slot turns a ServerSettings into a pointer to the row's field in it,
// so the same row can read, write and compare different instances; the pointer is good only as
// long as that instance. The bounds are in the unit the user types and are checked before the
// multiplication, so max * unit has to fit the field's type: code-ttl goes up to 315,360,000
// seconds, stored as 315,360,000,000 milliseconds. A number row that leaves out min and max
// accepts nothing but 0.
struct Setting {
    const char* name;       // the long option and the configuration file's key
    const char* value_name; // nullptr: a switch, set by naming it
    const char* help;       // "%1" stands for the default
    Slot (*slot)(ServerSettings&);
    qint64 min = 0, max = 0; // numbers only
    qint64 unit = 1;         // stored as value * unit (seconds kept as milliseconds)
};

// The service's settings, in the order the help lists them. A new setting is one new row
// here (and its field in ServerSettings or the struct it sets): the option, the key of the
// configuration file, the help and the range check all follow from the row. An option that
// only one command reads (like "orders --csv") is not a setting: it belongs to that command
// (commands.cpp), and the configuration file cannot set it.
const Setting kSettings[] = {
    {"listen", "HOST:PORT", "address to listen on (default %1; port 0 picks a free one)",
     [](ServerSettings& s) -> Slot { return &s.listen; }},
    {"db", "PATH|URI",
     "SQLite database (default %1), or PostgreSQL as postgresql://USER@HOST:PORT/DB for servers "
     "sharing one database (\"postgresql:\" alone: the PG* environment)",
     [](ServerSettings& s) -> Slot { return &s.db; }},
    {"admin-listen", "HOST:PORT",
     "address of the operator console, a listener of its own (off when unset; the package "
     "sets 127.0.0.1:18090)",
     [](ServerSettings& s) -> Slot { return &s.admin_listen; }},
    {"content", "DIR",
     "folder with list.txt, pic_show.html and its pictures, UTF-8 or GBK on disk "
     "(--content-encoding); default: \"content\" in the service's state folder under "
     "systemd (/var/lib/velmora/content), else %1",
     [](ServerSettings& s) -> Slot { return &s.service.content_dir; }},
    {"content-encoding", "auto|utf-8|gbk",
     "how the content files are read: auto takes UTF-8, or GBK for bytes that are not UTF-8 "
     "or that read as more CJK characters in GBK; utf-8 or gbk reads only that one",
     [](ServerSettings& s) -> Slot { return &s.service.content_encoding; }},
    {"max-picture-bytes", "BYTES",
     "largest picture for the showcase page the console stores, in bytes (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.max_picture_bytes; }, 1,
     content::kPictureBytesCeiling},
    {"console-time-zone", "ZONE",
     "time zone of the console's days and times and of the orders command, an IANA name such "
     "as Asia/Shanghai (default: the machine's)",
     [](ServerSettings& s) -> Slot { return &s.console_time_zone; }},
    {"name", "NAME", "server name stored with each order (default: the listen address)",
     [](ServerSettings& s) -> Slot { return &s.service.server_name; }},
    {"keep-content-versions", "N",
     "versions of each content file kept in the store, the latest ones (default %1)",
     [](ServerSettings& s) -> Slot { return &s.keep_content_versions; }, 1, 100'000},
    {"code-ttl", "SECONDS",
     "how long an unused verification code stays good, in seconds (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.code_ttl_ms; }, 1, 10LL * 365 * 86400, 1000},
    {"keep-codes", "N", "live codes per install id and address group, the latest ones (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.codes_per_install; }, 1, 1000},
    {"keep-codes-per-install", "N",
     "live codes per install id over all address groups (default %1; see docs/deploy.md)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.codes_per_install_all_groups; }, 1,
     10'000},
    {"limit-window", "SECONDS", "window of the abuse counters, in seconds (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.window_ms; }, 1, 7 * 86400, 1000},
    {"code-requests", "N", "code requests per install id and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.code_requests_per_install; }, 1,
     1'000'000'000},
    {"code-requests-per-peer", "N", "code requests per peer address and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.code_requests_per_peer; }, 1,
     1'000'000'000},
    {"wrong-codes", "N", "wrong codes per install id and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.wrong_codes_per_install; }, 1,
     1'000'000'000},
    {"wrong-codes-per-peer", "N", "wrong codes per peer address and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.wrong_codes_per_peer; }, 1,
     1'000'000'000},
    {"orders-per-install", "N", "orders per install id and peer address and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.orders_per_install; }, 1,
     1'000'000'000},
    {"orders-per-peer", "N", "orders per peer address and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.orders_per_peer; }, 1, 1'000'000'000},
    {"new-installs-per-peer", "N",
     "usage reports of install ids not seen before, per peer address and window (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.abuse.new_installs_per_peer; }, 1,
     1'000'000'000},
    {"min-free-bytes", "BYTES",
     "new orders, reports and codes are refused with 503 while the SQLite file's filesystem "
     "has less free (default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.min_free_bytes; }, 0,
     std::numeric_limits<qint64>::max()},
    {"max-database-bytes", "BYTES",
     "the same while the PostgreSQL database is larger (default %1: no limit)",
     [](ServerSettings& s) -> Slot { return &s.service.max_database_bytes; }, 0,
     std::numeric_limits<qint64>::max()},
    {"quiet", nullptr, "no request log",
     [](ServerSettings& s) -> Slot { return &s.service.quiet; }},
    {"log-lines-per-second", "N",
     "request log lines per second at most; a line says how many more were left out "
     "(default %1)",
     [](ServerSettings& s) -> Slot { return &s.service.log_lines_per_second; }, 1, 1'000'000},
    {"max-header-bytes", "BYTES", "longest request line and header, in bytes (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.header_bytes; }, 1024, 1 << 20},
    {"max-headers", "N", "most header fields in a request (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.header_count; }, 8, 10'000},
    {"max-body-bytes", "BYTES", "longest request body, in bytes (default %1 = 64 KiB)",
     [](ServerSettings& s) -> Slot { return &s.front.body_bytes; }, 16, 1LL << 30},
    {"idle-timeout", "SECONDS", "close a connection silent this long, in seconds (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.idle_timeout_s; }, 1, 86400},
    {"request-timeout", "SECONDS",
     "close a connection whose request is not complete this long after it opened or after the "
     "previous reply, in seconds (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.request_timeout_ms; }, 1, 86400, 1000},
    {"head-timeout", "SECONDS",
     "once --max-connections are open, a new connection takes the place of one that has sent "
     "no whole request head this long after it opened or after its last reply, else of the "
     "kept-alive connection idle longest (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.head_timeout_ms; }, 1, 3600, 1000},
    {"max-connections", "N", "most connections at once (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.connections; }, 1, 1'000'000},
    {"max-connections-per-peer", "N", "most connections at once from one address (default %1)",
     [](ServerSettings& s) -> Slot { return &s.front.connections_per_peer; }, 1, 1'000'000},
    {"threads", "N",
     "worker threads (default: one per processor the server may run on, at most 16)",
     [](ServerSettings& s) -> Slot { return &s.front.threads; }, 0, 256},
    {"db-statement-timeout", "MILLISECONDS",
     "longest wait for the database in one request, all of it: a free connection, a new "
     "one, the statements, a commit waiting for a standby; then the request is answered as "
     "a failure (default %1; at most 14000, so that the answer comes before the client "
     "gives up at 15 s)",
     [](ServerSettings& s) -> Slot { return &s.store.statement_timeout_ms; }, 100, 14'000},
    {"db-lock-timeout", "MILLISECONDS",
     "longest wait for a lock another session holds (default %1)",
     [](ServerSettings& s) -> Slot { return &s.store.lock_timeout_ms; }, 100, 60'000},
    {"tls-listen", "HOST:PORT",
     "address to serve https on, beside --listen (an empty --listen: https only; default: no "
     "https)",
     [](ServerSettings& s) -> Slot { return &s.tls.listen; }},
    {"tls-cert", "FILE",
     "certificate chain for https, PEM, the server's own first; read again on SIGHUP",
     [](ServerSettings& s) -> Slot { return &s.tls.cert; }},
    {"tls-key", "FILE",
     "private key for https, PEM, readable by owner and group only (0600 or 0640); read again "
     "on SIGHUP",
     [](ServerSettings& s) -> Slot { return &s.tls.key; }},
    {"trusted-proxies", "CIDR,...",
     "proxies in front of the server (as 10.0.0.0/8,2001:db8::1): for a connection from one of "
     "them the client's address is taken from the field --forwarded-header names, which is "
     "ignored from anyone else; they are exempt from the per-address connection limit "
     "(default: none)",
     [](ServerSettings& s) -> Slot { return &s.trusted_proxies; }},
    {"forwarded-header", "NAME",
     "what the trusted proxies name the client in: the header field x-forwarded-for or "
     "forwarded (the other is ignored, since a proxy may pass on a client's own), or "
     "proxy-protocol for a TCP proxy (versions 1 and 2, before any TLS) (default %1)",
     [](ServerSettings& s) -> Slot { return &s.forwarded_header; }},
    {"admin-tls", nullptr,
     "the console speaks https only, with the pair of --tls-cert and --tls-key (read again on "
     "SIGHUP)",
     [](ServerSettings& s) -> Slot { return &s.admin_tls; }},
    {"notify-url", "FORMAT:URL ...",
     "group robots told of each new order, separated by blanks or commas, each with its "
     "format: wecom:, dingtalk:, feishu: or json: (a dingtalk: or feishu: address signs with "
     "the secret of #secret-file=PATH after it)",
     [](ServerSettings& s) -> Slot { return &s.notify.urls; }},
    {"notify-json-template", "JSON",
     "body of the json: addresses; {{id}} {{time}} {{keyword}} {{link}} {{mail}} {{text}} "
     "stand for the order's values (default: a title and the text)",
     [](ServerSettings& s) -> Slot { return &s.notify.json_template; }},
    {"notify-link", "URL",
     "the console as the team reaches it, for the link of a notice (default: the console's "
     "own address)",
     [](ServerSettings& s) -> Slot { return &s.notify.link; }},
    {"notify-mail", "ADDRESS,...", "mail each new order to these addresses (with --notify-smtp)",
     [](ServerSettings& s) -> Slot { return &s.notify.mail_to; }},
    {"notify-smtp", "URL",
     "mail submission server: smtps://HOST:465, or smtp://HOST:587 that must turn to TLS",
     [](ServerSettings& s) -> Slot { return &s.notify.smtp; }},
    {"notify-smtp-user", "NAME", "login at the mail server",
     [](ServerSettings& s) -> Slot { return &s.notify.smtp_user; }},
    {"notify-smtp-password-file", "FILE",
     "file holding the mail login's password (such as a QQ mail authorization code), "
     "readable by the service only",
     [](ServerSettings& s) -> Slot { return &s.notify.smtp_password_file; }},
    {"notify-mail-from", "ADDRESS", "sender of the mails (default: the login)",
     [](ServerSettings& s) -> Slot { return &s.notify.mail_from; }},
    {"notify-customer-mail", nullptr, "notices carry the customer's mail address too",
     [](ServerSettings& s) -> Slot { return &s.notify.customer_mail; }},
    {"notify-ca", "FILE",
     "certificates trusted for notices instead of the system's (a CA of one's own)",
     [](ServerSettings& s) -> Slot { return &s.notify.ca_file; }},
    {"notify-retry", "SECONDS",
     "how long a notice that fails is tried again, with growing pauses (default %1)",
     [](ServerSettings& s) -> Slot { return &s.notify.retry_for_ms; }, 1, 7 * 86400, 1000},
};

// Not a row of kSettings, because it says where the file is: add_setting_options registers it on
// its own, and a key "config" inside the file is refused as unknown.
const char* const kConfigOption = "config";

// The match is exact, case included, so "Listen" does not find "listen". The result points into
// the static table and stays valid for the whole run; nullptr means that no row has the name,
// which open_config turns into an error.
const Setting* find_setting(const QString& name)
{
    for (const Setting& s : kSettings)
        if (name == QLatin1String(s.name))
            return &s;
    return nullptr;
}

// Only builds the path: neither the folder nor the database is created or looked for here.
QString default_db()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Qt returns an empty string when it cannot determine the location. Without this fallback the
    // path would become /velmora/server.sqlite, at the root of the filesystem.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/velmora/server.sqlite");
}

} // namespace

// The installed layout first (the content beside the executable's prefix), then the source
// tree, for running from the build tree.
QString example_content()
{
    // applicationDirPath needs a living QCoreApplication, so one must exist before the defaults
    // are asked for, by add_setting_options as well as by read_settings. cleanPath folds any ".."
    // in the joined path: /usr/bin/../share/x becomes /usr/share/x.
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                              QStringLiteral(VELMORA_CONTENT_RELATIVE));
    if (QFileInfo(installed).isDir())
        return installed;
    // Returned without a check that it exists, so the caller may get a folder that is not there.
    return QStringLiteral(VELMORA_SERVER_CONTENT_DIR);
}

// The content folder inside the service's state folder, or std::nullopt when the environment names
// none, which is how default_content tells a service from a start by hand. The folder itself need
// not exist yet.
std::optional<QString> state_content_dir()
{
    // systemd lists the unit's state folders separated by colons; the first is ours.
    const QString dirs = qEnvironmentVariable("STATE_DIRECTORY");
    if (dirs.isEmpty())
        return std::nullopt;
    // With "/var/lib/a:/var/lib/b" section takes "/var/lib/a", and the result is
    // /var/lib/a/content.
    return QDir::cleanPath(dirs.section(u':', 0, 0) + u"/content"_qs);
}

namespace {

// A service's content is its own, in its state folder; by hand, the example.
QString default_content()
{
    // The argument of value_or is evaluated in either case, so example_content also runs, without
    // effect, when the state folder is used.
    return state_content_dir().value_or(example_content());
}

// The value a row holds in `s`, as the help shows it.
QString shown(const Setting& row, ServerSettings& s)
{
    // The visitor gets the pointer with its real type, so one function serves every kind of row.
    // Numbers are divided by unit, the reverse of what apply does: 600000 in code_ttl_ms shows as
    // 600. The settings are not const only because slot hands out writable pointers; nothing is
    // changed here, and changed_settings takes its arguments the same way for this reason.
    return std::visit(
        [&row](auto* p) -> QString {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, QString>)
                return *p;
            else if constexpr (std::is_same_v<T, bool>)
                return *p ? QStringLiteral("on") : QStringLiteral("off");
            else
                return QString::number(qint64(*p) / row.unit);
        },
        row.slot(s));
}

// Case does not matter. Every other text, an empty one included, means off, so a switch row never
// makes apply return an error; "quiet=false" in the file is how a switch is turned off there.
bool truthy(const QString& text)
{
    const QString v = text.toLower();
    return v == u"true" || v == u"1" || v == u"yes" || v == u"on";
}

// Stores `text` in the row's field; the message when it is no value of that row.
std::optional<QString> apply(const Setting& row, const QString& text, ServerSettings& out)
{
    // The type of the field alone decides how the text is read, so a new row needs no code here
    // unless it brings a type that Slot does not list. On an error the field keeps its former
    // value.
    return std::visit(
        [&](auto* p) -> std::optional<QString> {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, QString>) {
                *p = text;
            } else if constexpr (std::is_same_v<T, bool>) {
                *p = truthy(text);
            } else {
                bool ok = false;
                const qint64 v = text.trimmed().toLongLong(&ok);
                // ok is false for text that is no number, for an empty one and for one too large
                // for 64 bits, so all of these get the same message as a value out of range. For
                // code-ttl 0 is refused, and 600 passes and is stored as 600 * 1000 = 600000.
                if (!ok || v < row.min || v > row.max)
                    return QStringLiteral("--%1 needs a whole number from %2 to %3")
                        .arg(QLatin1String(row.name))
                        .arg(row.min)
                        .arg(row.max);
                *p = T(v * row.unit);
            }
            return std::nullopt;
        },
        row.slot(out));
}

// The configuration file: the one --config names (which must exist), else the default one
// when it exists.
std::optional<QString> open_config(const QCommandLineParser& cli, std::unique_ptr<QSettings>& file)
{
    const QString option = QLatin1String(kConfigOption);
    const bool named = cli.isSet(option);
    // An empty path given with --config still counts as named, so it ends in the error below and
    // does not fall back to the default file.
    const QString path = named ? cli.value(option) : default_config_file();
    if (!QFileInfo(path).isFile()) {
        if (named)
            return QStringLiteral("no configuration file at %1").arg(path);
        // file stays null here, which read_settings takes as having only the command line and the
        // defaults.
        return std::nullopt;
    }
    file = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // QSettings reports no failure when it is constructed: a file that cannot be opened or parsed
    // shows only in its status. Without this check it would look like a file with no keys, and the
    // server would start on defaults.
    if (file->status() != QSettings::NoError)
        return QStringLiteral("cannot read the configuration file %1").arg(path);
    // All keys are checked before any value is applied, so a misspelled one stops the start
    // instead of leaving its default in force unnoticed. QSettings puts a section's name before
    // its keys: "listen" under [web] arrives as "web/listen" and is refused, while keys outside a
    // section or under [General] keep their bare names.
    for (const QString& key : file->allKeys())
        if (!find_setting(key))
            return QStringLiteral("unknown setting \"%1\" in %2").arg(key, path);
    return std::nullopt;
}

} // namespace

// Lists the names of the rows whose values differ, in table order, split into those a running
// server can take over and those that need a restart. Both arguments are only read.
SettingChanges changed_settings(ServerSettings& a, ServerSettings& b)
{
    SettingChanges out;
    for (const Setting& row : kSettings) {
        // Comparing the shown text lets one test cover every type. No difference is lost for
        // values that apply stored, since they are whole multiples of the unit.
        if (shown(row, a) == shown(row, b))
            continue;
        // The service's own settings it takes over while it runs; the address, the store
        // and the front's limits were fixed when it started.
        const void* field = std::visit([](auto* p) -> const void* { return p; }, row.slot(a));
        // Where a field lies in memory decides its group: inside the service member means live.
        // The range has to come from the same object as the field's pointer, here a. So code-ttl,
        // in service, is live, while listen and keep-content-versions, held by ServerSettings
        // itself, need a restart. Moving a field into or out of service therefore changes what is
        // reported for it, and the code that takes over live settings has to agree.
        const auto* begin = reinterpret_cast<const char*>(&a.service);
        const auto* at = static_cast<const char*>(field);
        const bool live = at >= begin && at < begin + sizeof(a.service);
        (live ? out.live : out.restart) << QLatin1String(row.name);
    }
    return out;
}

// The fields' own initial values, plus the two defaults that depend on the machine and the
// environment. They are worked out anew at each call, so the help and read_settings agree as long
// as the environment stays the same.
ServerSettings default_settings()
{
    ServerSettings s;
    s.db = default_db();
    s.service.content_dir = default_content();
    return s;
}

QString default_config_file()
{
    // Moved elsewhere by VELMORA_SERVER_CONFIG: the tests run the very build that is packaged,
    // and must not read the configuration of a server installed on the machine.
    const QString moved = qEnvironmentVariable("VELMORA_SERVER_CONFIG");
    // A variable that is set but empty counts as not set.
    return moved.isEmpty() ? QStringLiteral(VELMORA_SERVER_CONFIG) : moved;
}

// Registers --config and one option for each row. It has to run before the parser processes the
// arguments, since read_settings asks the parser about every one of these names.
void add_setting_options(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(
        QLatin1String(kConfigOption),
        QStringLiteral("configuration file (default %1; that one may be missing)")
            .arg(default_config_file()),
        QStringLiteral("FILE")));
    ServerSettings defaults = default_settings();
    for (const Setting& row : kSettings) {
        QString help = QString::fromUtf8(row.help);
        // Only some help texts have a place for the default, and QString::arg prints a warning
        // when there is none to fill.
        if (help.contains(u"%1"))
            help = help.arg(shown(row, defaults));
        QCommandLineOption o(QLatin1String(row.name), help);
        // An option without a value name takes no value in QCommandLineParser, which is what makes
        // the row a switch.
        if (row.value_name)
            o.setValueName(QLatin1String(row.value_name));
        parser.addOption(o);
    }
}

// Fills out from three sources, the command line before the file and the file before the defaults,
// and returns the message of the first problem. If the file cannot be used, out is left untouched;
// after a bad value it holds the defaults and the rows up to that one, so it must not be used then
// either.
std::optional<QString> read_settings(const QCommandLineParser& cli, ServerSettings& out)
{
    std::unique_ptr<QSettings> file;
    if (std::optional<QString> error = open_config(cli, file))
        return error;
    // Replaces whatever out held, so a setting taken out of the file goes back to its default when
    // the same object is read into again.
    out = default_settings();
    for (const Setting& row : kSettings) {
        const QString name = QLatin1String(row.name);
        std::optional<QString> text;
        // Being set is what counts, not having text: an empty --listen overrides an address in the
        // file. A switch can only be turned on here, so the command line cannot undo "quiet=true"
        // in the file.
        if (cli.isSet(name))
            text = row.value_name ? cli.value(name) : QStringLiteral("on");
        else if (file && file->contains(name)) {
            // The file's reader takes "a,b" for a list of two.
            const QVariant v = file->value(name);
            text =
                v.typeId() == QMetaType::QStringList ? v.toStringList().join(u',') : v.toString();
        }
        // Neither source names the setting, so the default stays and is not put through the range
        // check.
        if (!text)
            continue;
        if (std::optional<QString> error = apply(row, *text, out))
            return error;
    }
    // Waits until all rows are in, so the zone that finally counts is checked, whether it came
    // from the command line, the file or the default. apply cannot do this, as it stores any text
    // in a QString field.
    if (!admin::time_zone(out.console_time_zone))
        return QStringLiteral("console-time-zone: \"%1\" is no time zone this machine knows "
                              "(an IANA name such as Asia/Shanghai)")
            .arg(out.console_time_zone);
    return std::nullopt;
}

} // namespace velmora::server
