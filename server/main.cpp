// velmora_server: the service server of velmora_tool, and its operator commands.
#include "http_front.h"
#include "report.h"
#include "service.h"
#include "store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace velmora::server;

namespace {

const char* kDescription = R"(The service server of velmora_tool.

Commands:
  serve [HOST:PORT]   run the service (the default command)
  orders [--csv]      list the orders received
  stats               counters of reports, codes and orders
  migrate             bring the database's schema up to date (serve does it too)

The service answers under http://HOST:PORT/m/gjc2/ :
  list.txt        GET   the configuration list  (content folder, sent in windows-936)
  pic_show.html   GET   the showcase page       (content folder, sent in windows-936)
  ip.asp          POST  usage report: id=<escaped install id>
  tijiao.asp      POST  code request (mode 1) and keyword order (mode 2): id=<escaped payload>

Request bodies over the body limit (64 KiB unless set), malformed escapes and payloads of
the wrong shape get a 4xx answer and store nothing. One line per request goes to stderr.
SIGHUP reads the content folder again; SIGTERM or Ctrl+C lets the requests in flight
finish and stops the service.

Every option can also be set in the configuration file (INI, keys named as the long
options, e.g. "listen=0.0.0.0:18081"); the command line wins over the file.)";

void print(FILE* f, const QString& s)
{
    const QByteArray b = s.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), f);
    std::fflush(f);
}

int usage_error(const QString& what)
{
    print(stderr, QStringLiteral("velmora_server: %1 (see --help)\n").arg(what));
    return 2;
}

QString default_db()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/velmora/server.sqlite");
}

// The installed layout first (the content beside the executable's prefix), then the source
// tree, for running from the build tree.
QString default_content()
{
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                              QStringLiteral(VELMORA_CONTENT_RELATIVE));
    if (QFileInfo(installed).isDir())
        return installed;
    return QStringLiteral(VELMORA_SERVER_CONTENT_DIR);
}

// Where the store is opened; the one place that picks an engine.
std::unique_ptr<Store> open_store(const QString& db)
{
    return std::make_unique<Store>(db);
}

bool split_address(const QString& addr, std::string& host, int& port)
{
    const qsizetype colon = addr.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    bool ok = false;
    port = addr.mid(colon + 1).toInt(&ok);
    host = addr.left(colon).toStdString();
    // "[::1]:80" names an IPv6 address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return ok && port >= 0 && port <= 65535;
}

// As many descriptors as the hard limit allows: each connection is one.
rlim_t raise_file_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

struct Settings {
    const QCommandLineParser& cli;
    std::unique_ptr<QSettings> file;

    // The command line, then the configuration file.
    std::optional<QString> value(const QString& name) const
    {
        if (cli.isSet(name))
            return cli.value(name);
        if (file && file->contains(name))
            return file->value(name).toString();
        return std::nullopt;
    }
    bool flag(const QString& name) const
    {
        if (cli.isSet(name))
            return true;
        if (file && file->contains(name)) {
            const QString v = file->value(name).toString().toLower();
            return v == u"true" || v == u"1" || v == u"yes" || v == u"on";
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora_server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    const FrontLimits def;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("serve (default), orders, stats or migrate"),
                                 QStringLiteral("[command]"));
    parser.addPositionalArgument(QStringLiteral("address"),
                                 QStringLiteral("with serve: the same as --listen"),
                                 QStringLiteral("[HOST:PORT]"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    auto opt = [&parser](const char* name, const QString& text, const char* value = nullptr) {
        QCommandLineOption o(QString::fromLatin1(name), text);
        if (value)
            o.setValueName(QString::fromLatin1(value));
        parser.addOption(o);
    };
    const QString config_default = QStringLiteral(VELMORA_SERVER_CONFIG);
    opt("config",
        QStringLiteral("configuration file (default %1; that one may be missing)")
            .arg(config_default),
        "FILE");
    opt("listen",
        QStringLiteral("address to listen on (default 127.0.0.1:18081; port 0 picks a free one)"),
        "HOST:PORT");
    opt("db",
        QStringLiteral("SQLite database (default %1), or PostgreSQL as "
                       "postgresql://USER@HOST:PORT/DB for servers sharing one database "
                       "(\"postgresql:\" alone: the PG* environment)")
            .arg(default_db()),
        "PATH|URI");
    opt("content",
        QStringLiteral("folder with list.txt and pic_show.html, UTF-8 on disk (default %1)")
            .arg(default_content()),
        "DIR");
    opt("name", QStringLiteral("server name stored with each order (default: the listen address)"),
        "NAME");
    opt("code-ttl",
        QStringLiteral("how long an unused verification code stays good, in seconds "
                       "(default %1)")
            .arg(kCodeLifetimeMs / 1000),
        "SECONDS");
    const AbuseLimits abuse_def;
    opt("keep-codes",
        QStringLiteral("live codes per install id, the latest ones (default %1)")
            .arg(abuse_def.codes_per_install),
        "N");
    opt("limit-window",
        QStringLiteral("window of the abuse counters, in seconds (default %1)")
            .arg(abuse_def.window_ms / 1000),
        "SECONDS");
    opt("code-requests",
        QStringLiteral("code requests per install id and window (default %1)")
            .arg(abuse_def.code_requests_per_install),
        "N");
    opt("code-requests-per-peer",
        QStringLiteral("code requests per peer address and window (default %1)")
            .arg(abuse_def.code_requests_per_peer),
        "N");
    opt("wrong-codes",
        QStringLiteral("wrong codes per install id and window (default %1)")
            .arg(abuse_def.wrong_codes_per_install),
        "N");
    opt("wrong-codes-per-peer",
        QStringLiteral("wrong codes per peer address and window (default %1)")
            .arg(abuse_def.wrong_codes_per_peer),
        "N");
    opt("quiet", QStringLiteral("no request log"));
    opt("csv", QStringLiteral("with orders: comma-separated values instead of a table"));
    opt("max-header-bytes",
        QStringLiteral("longest request line and header, in bytes (default %1)")
            .arg(def.header_bytes),
        "BYTES");
    opt("max-headers",
        QStringLiteral("most header fields in a request (default %1)").arg(def.header_count), "N");
    opt("max-body-bytes",
        QStringLiteral("longest request body, in bytes (default %1 = 64 KiB)").arg(def.body_bytes),
        "BYTES");
    opt("idle-timeout",
        QStringLiteral("close a connection silent this long, in seconds (default %1)")
            .arg(def.idle_timeout_s),
        "SECONDS");
    opt("request-timeout",
        QStringLiteral("close a connection whose request is not complete this long after it "
                       "opened or after the previous reply, in seconds (default %1)")
            .arg(def.request_timeout_ms / 1000),
        "SECONDS");
    opt("max-connections",
        QStringLiteral("most connections at once (default %1)").arg(def.connections), "N");
    opt("max-connections-per-peer",
        QStringLiteral("most connections at once from one address (default %1)")
            .arg(def.connections_per_peer),
        "N");
    opt("threads", QStringLiteral("worker threads (default: one per processor, at most 16)"), "N");

    if (!parser.parse(QCoreApplication::arguments()))
        return usage_error(parser.errorText());
    if (parser.isSet(help)) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("velmora_server %1\n").arg(QStringLiteral(VELMORA_VERSION)));
        return 0;
    }

    QStringList args = parser.positionalArguments();
    // The subcommands; "serve" when none is named.
    static const QStringList commands = {u"serve"_qs, u"orders"_qs, u"stats"_qs, u"migrate"_qs};
    QString command = commands.front();
    if (!args.isEmpty() && commands.contains(args.front()))
        command = args.takeFirst();
    std::optional<QString> address;
    if (command == u"serve" && args.size() == 1 && args.front().contains(u':'))
        address = args.takeFirst();
    if (!args.isEmpty())
        return usage_error(QStringLiteral("unknown argument \"%1\"").arg(args.front()));

    Settings settings{parser, nullptr};
    {
        const bool explicit_config = parser.isSet(QStringLiteral("config"));
        const QString path =
            explicit_config ? parser.value(QStringLiteral("config")) : config_default;
        if (QFileInfo(path).isFile()) {
            settings.file = std::make_unique<QSettings>(path, QSettings::IniFormat);
            if (settings.file->status() != QSettings::NoError)
                return usage_error(
                    QStringLiteral("cannot read the configuration file %1").arg(path));
        } else if (explicit_config) {
            return usage_error(QStringLiteral("no configuration file at %1").arg(path));
        }
    }
    if (settings.file) {
        static const QStringList known = {u"listen"_qs,
                                          u"db"_qs,
                                          u"content"_qs,
                                          u"name"_qs,
                                          u"code-ttl"_qs,
                                          u"keep-codes"_qs,
                                          u"limit-window"_qs,
                                          u"code-requests"_qs,
                                          u"code-requests-per-peer"_qs,
                                          u"wrong-codes"_qs,
                                          u"wrong-codes-per-peer"_qs,
                                          u"quiet"_qs,
                                          u"csv"_qs,
                                          u"max-header-bytes"_qs,
                                          u"max-headers"_qs,
                                          u"max-body-bytes"_qs,
                                          u"idle-timeout"_qs,
                                          u"request-timeout"_qs,
                                          u"max-connections"_qs,
                                          u"max-connections-per-peer"_qs,
                                          u"threads"_qs};
        for (const QString& key : settings.file->allKeys())
            if (!known.contains(key))
                return usage_error(QStringLiteral("unknown setting \"%1\" in %2")
                                       .arg(key, settings.file->fileName()));
    }

    const QString db = settings.value(u"db"_qs).value_or(default_db());
    auto number = [&settings](const char* name, qint64 fallback, qint64 min, qint64 max,
                              qint64& out) {
        const std::optional<QString> v = settings.value(QString::fromLatin1(name));
        out = fallback;
        if (!v)
            return true;
        bool ok = false;
        out = v->trimmed().toLongLong(&ok);
        return ok && out >= min && out <= max;
    };

    try {
        if (command == u"migrate") {
            const auto [from, to] = Store::migrate(db);
            print(stdout, from == to
                              ? QStringLiteral("schema version %1: up to date\n").arg(to)
                              : QStringLiteral("schema version %1 -> %2\n").arg(from).arg(to));
            return 0;
        }
        // The operator commands work on an existing store.
        if (command == u"orders" || command == u"stats") {
            if (!Store::is_postgres(db) && !QFileInfo::exists(db))
                return usage_error(QStringLiteral("no database at %1").arg(db));
            // Reads only: an older schema is reported, not upgraded behind a running server.
            const auto store = std::make_unique<Store>(db, Store::Schema::Current);
            if (command == u"orders") {
                const auto orders = store->orders();
                print(stdout, settings.flag(u"csv"_qs) ? orders_csv(orders) : orders_table(orders));
            } else {
                print(stdout, stats_text(store->stats(QDateTime::currentMSecsSinceEpoch())));
            }
            return 0;
        }

        const QString listen =
            address.value_or(settings.value(u"listen"_qs).value_or(u"127.0.0.1:18081"_qs));
        std::string host;
        int port = 0;
        if (!split_address(listen, host, port))
            return usage_error(QStringLiteral("bad address \"%1\"").arg(listen));
        FrontLimits limits;
        AbuseLimits abuse;
        qint64 ttl_s = 0, v = 0;
        if (!number("code-ttl", kCodeLifetimeMs / 1000, 1, 10LL * 365 * 86400, ttl_s))
            return usage_error(QStringLiteral("--code-ttl needs a number of seconds"));
        struct Limit {
            const char* name;
            qint64 fallback, min, max;
            std::function<void(qint64)> set;
        };
        const Limit table[] = {
            {"max-header-bytes", qint64(def.header_bytes), 1024, 1 << 20,
             [&](qint64 x) { limits.header_bytes = size_t(x); }},
            {"max-headers", qint64(def.header_count), 8, 10'000,
             [&](qint64 x) { limits.header_count = size_t(x); }},
            {"max-body-bytes", qint64(def.body_bytes), 16, 1LL << 30,
             [&](qint64 x) { limits.body_bytes = size_t(x); }},
            {"idle-timeout", def.idle_timeout_s, 1, 86400,
             [&](qint64 x) { limits.idle_timeout_s = unsigned(x); }},
            {"request-timeout", def.request_timeout_ms / 1000, 1, 86400,
             [&](qint64 x) { limits.request_timeout_ms = x * 1000; }},
            {"max-connections", def.connections, 1, 1'000'000,
             [&](qint64 x) { limits.connections = unsigned(x); }},
            {"max-connections-per-peer", def.connections_per_peer, 1, 1'000'000,
             [&](qint64 x) { limits.connections_per_peer = unsigned(x); }},
            {"threads", 0, 0, 256, [&](qint64 x) { limits.threads = unsigned(x); }},
            {"keep-codes", abuse_def.codes_per_install, 1, 1000,
             [&](qint64 x) { abuse.codes_per_install = int(x); }},
            {"limit-window", abuse_def.window_ms / 1000, 1, 7 * 86400,
             [&](qint64 x) { abuse.window_ms = x * 1000; }},
            {"code-requests", abuse_def.code_requests_per_install, 1, 1'000'000'000,
             [&](qint64 x) { abuse.code_requests_per_install = x; }},
            {"code-requests-per-peer", abuse_def.code_requests_per_peer, 1, 1'000'000'000,
             [&](qint64 x) { abuse.code_requests_per_peer = x; }},
            {"wrong-codes", abuse_def.wrong_codes_per_install, 1, 1'000'000'000,
             [&](qint64 x) { abuse.wrong_codes_per_install = x; }},
            {"wrong-codes-per-peer", abuse_def.wrong_codes_per_peer, 1, 1'000'000'000,
             [&](qint64 x) { abuse.wrong_codes_per_peer = x; }},
        };
        for (const Limit& l : table) {
            if (!number(l.name, l.fallback, l.min, l.max, v))
                return usage_error(QStringLiteral("--%1 needs a whole number from %2 to %3")
                                       .arg(QLatin1String(l.name))
                                       .arg(l.min)
                                       .arg(l.max));
            l.set(v);
        }
        const rlim_t files = raise_file_limit();
        if (files != RLIM_INFINITY && limits.connections + 64 > files) {
            limits.connections = unsigned(files > 128 ? files - 64 : 64);
            print(stderr, QStringLiteral("velmora_server: warning: at most %1 connections, the "
                                         "limit of open files\n")
                              .arg(limits.connections));
        }

        const QString content = settings.value(u"content"_qs).value_or(default_content());
        // An empty name (a blank "name=" line) is no name: orders would not say who took them.
        QString name = settings.value(u"name"_qs).value_or(QString());
        if (name.isEmpty())
            name = listen;

        // The signals go to this thread only, which waits for them below; every thread
        // started from here on inherits the mask.
        sigset_t wanted;
        sigemptyset(&wanted);
        sigaddset(&wanted, SIGINT);
        sigaddset(&wanted, SIGTERM);
        sigaddset(&wanted, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

        const std::unique_ptr<Store> store = open_store(db);
        ServiceConfig config;
        config.content_dir = content;
        config.server_name = name;
        config.code_ttl_ms = ttl_s * 1000;
        config.abuse = abuse;
        config.quiet = settings.flag(u"quiet"_qs);
        Service service(*store, config);
        auto warn_missing = [&content](const QStringList& missing) {
            for (const QString& file : missing)
                print(stderr, QStringLiteral("velmora_server: warning: cannot read %1 in %2\n")
                                  .arg(file, content));
        };
        warn_missing(service.reload_content());

        HttpFront http(service, limits);
        QString error;
        if (!http.start(host, port, &error)) {
            print(stderr,
                  QStringLiteral("velmora_server: cannot listen on %1: %2\n").arg(listen, error));
            return 1;
        }
        const QString shown_host = QString::fromStdString(host);
        print(stdout, QStringLiteral("velmora_server: listening on http://%1:%2%3 (db %4)\n")
                          .arg(shown_host.contains(u':') ? u'[' + shown_host + u']' : shown_host)
                          .arg(http.port())
                          .arg(QLatin1String(kBasePath), Store::display_name(db)));
        for (;;) {
            int sig = 0;
            if (sigwait(&wanted, &sig) != 0)
                continue;
            if (sig != SIGHUP)
                break;
            warn_missing(service.reload_content());
            print(stderr,
                  QStringLiteral("velmora_server: content read again from %1\n").arg(content));
        }
        http.stop();
        return 0;
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("velmora_server: %1\n").arg(QString::fromLocal8Bit(e.what())));
        return 1;
    }
}
