// velmora_server: the service server of velmora_tool, and its operator commands.
#include "http_server.h"
#include "report.h"
#include "service.h"
#include "store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace velmora::server;

namespace {

const char* kUsage = R"(Usage:
  velmora_server [serve] [HOST:PORT] [options]   run the service
  velmora_server orders [--csv] [--db PATH]      list the orders received
  velmora_server stats [--db PATH]               counters of reports, codes and orders
  velmora_server --help

The service answers under http://HOST:PORT/m/gjc2/ :
  list.txt        the configuration list    (content folder, sent in windows-936)
  pic_show.html   the showcase page         (content folder, sent in windows-936)
  ip.asp          usage report: POST id=<escaped install id>
  tijiao.asp      code request (mode 1) and keyword order (mode 2): POST id=<escaped payload>

Options:
  --listen HOST:PORT  address to listen on (default 127.0.0.1:18081; port 0 picks a free one)
  --db PATH           SQLite database (default %1)
  --content DIR       folder with list.txt and pic_show.html, UTF-8 on disk
                      (default %2)
  --name NAME         server name stored with each order (default: the listen address)
  --code-ttl SECONDS  how long a verification code stays good (default %3)
  --csv               with "orders": comma-separated values instead of a table
  --quiet             no request log (otherwise one line per request on stderr)

Request bodies over 64 KiB, malformed escapes and payloads of the wrong shape get a 4xx
answer and store nothing. Stop the service with Ctrl+C or SIGTERM.
)";

QString default_db()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/velmora/server.sqlite");
}

QString default_content()
{
    return QStringLiteral(VELMORA_SERVER_CONTENT_DIR);
}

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

bool split_address(const QString& addr, std::string& host, int& port)
{
    const qsizetype colon = addr.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    bool ok = false;
    port = addr.mid(colon + 1).toInt(&ok);
    host = addr.left(colon).toStdString();
    return ok && port >= 0 && port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    QString command = QStringLiteral("serve");
    QString listen = QStringLiteral("127.0.0.1:18081");
    QString db = default_db();
    QString content = default_content();
    QString name;
    qint64 ttl_s = kCodeLifetimeMs / 1000;
    bool csv = false;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString& out) {
            if (i + 1 >= argc)
                return false;
            out = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        if (a == u"--help" || a == u"-h") {
            print(stdout, QString::fromUtf8(kUsage).arg(default_db(), default_content(),
                                                        QString::number(kCodeLifetimeMs / 1000)));
            return 0;
        } else if (a == u"--listen") {
            if (!value(listen))
                return usage_error(QStringLiteral("--listen needs HOST:PORT"));
        } else if (a == u"--db") {
            if (!value(db))
                return usage_error(QStringLiteral("--db needs a path"));
        } else if (a == u"--content") {
            if (!value(content))
                return usage_error(QStringLiteral("--content needs a folder"));
        } else if (a == u"--name") {
            if (!value(name))
                return usage_error(QStringLiteral("--name needs a text"));
        } else if (a == u"--code-ttl") {
            QString v;
            bool ok = false;
            if (value(v))
                ttl_s = v.toLongLong(&ok);
            if (!ok || ttl_s <= 0)
                return usage_error(QStringLiteral("--code-ttl needs a number of seconds"));
        } else if (a == u"--csv") {
            csv = true;
        } else if (a == u"--quiet") {
            quiet = true;
        } else if (i == 1 && (a == u"serve" || a == u"orders" || a == u"stats")) {
            command = a;
        } else if (command == u"serve" && !a.startsWith(u'-') && a.contains(u':')) {
            listen = a;
        } else {
            return usage_error(QStringLiteral("unknown argument \"%1\"").arg(a));
        }
    }

    try {
        if (command == u"orders" || command == u"stats") {
            if (!QFileInfo::exists(db))
                return usage_error(QStringLiteral("no database at %1").arg(db));
            Store store(db);
            if (command == u"orders") {
                const auto orders = store.orders();
                print(stdout, csv ? orders_csv(orders) : orders_table(orders));
            } else {
                print(stdout, stats_text(store.stats(QDateTime::currentMSecsSinceEpoch())));
            }
            return 0;
        }

        std::string host;
        int port = 0;
        if (!split_address(listen, host, port))
            return usage_error(QStringLiteral("bad address \"%1\"").arg(listen));
        if (!QFileInfo(content + QStringLiteral("/list.txt")).isReadable())
            print(stderr,
                  QStringLiteral("velmora_server: warning: no list.txt in %1\n").arg(content));

        // The signals go to one waiting thread, which stops the server cleanly.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        Store store(db);
        ServiceConfig config;
        config.content_dir = content;
        config.server_name = name.isEmpty() ? listen : name;
        config.code_ttl_ms = ttl_s * 1000;
        if (quiet)
            config.log = [](const std::string&) {};
        Service service(store, config);
        HttpServer http;
        service.install(http);

        const int bound = port == 0 ? http.bind_any(host) : (http.bind(host, port) ? port : -1);
        if (bound < 0) {
            print(stderr,
                  QStringLiteral("velmora_server: cannot listen on %1 (in use?)\n").arg(listen));
            return 1;
        }
        std::thread([&http, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            http.stop();
        }).detach();
        print(stdout, QStringLiteral("velmora_server: listening on http://%1:%2%3 (db %4)\n")
                          .arg(QString::fromStdString(host))
                          .arg(bound)
                          .arg(QLatin1String(kBasePath), db));
        http.listen_after_bind();
        return 0;
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("velmora_server: %1\n").arg(QString::fromLocal8Bit(e.what())));
        return 1;
    }
}
