// The "serve" command: the store, the service and the HTTP front, until SIGTERM or SIGINT.
#include "admin/console.h"
#include "admin/content.h"
#include "admin/content_versions.h"
#include "admin/content_watch.h"
#include "admin/order_text.h"
#include "front/http_front.h"
#include "front/tls.h"
#include "log/journal.h"
#include "log/line_writer.h"
#include "log/operator_text.h"
#include "notify/live_orders.h"
#include "ops/commands.h"
#include "ops/device_key.h"
#include "ops/serve_notify.h"
#include "ops/serve_plan.h"
#include "ops/systemd_notify.h"
#include "service/blocks.h"
#include "service/content_check.h"
#include "service/good_copy.h"
#include "service/service.h"
#include "store/operator_files.h"
#include "store/store.h"

#include <QDateTime>
#include <QFileInfo>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>

namespace velmora::server {

namespace {

// As many descriptors as the hard limit allows: each connection is one. Fewer connections
// than asked for when even that is not enough; the console's share stays within them.
void fit_file_limit(FrontLimits& limits, ServePlan& plan)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        lim.rlim_cur = 1024;
    else if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    const rlim_t files = lim.rlim_cur;
    if (files != RLIM_INFINITY && limits.connections + 64 > files) {
        limits.connections = unsigned(files > 128 ? files - 64 : 64);
        warning(QStringLiteral("at most %1 connections, the limit of open files")
                    .arg(limits.connections));
    }
    if (plan.console)
        plan.console->limits.connections =
            std::min(plan.console->limits.connections, limits.connections);
}

// The signals go to the calling thread only, which waits for them; every thread started
// after this inherits the mask.
sigset_t block_signals()
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    return wanted;
}

// The warnings of a content check, one line each ("DIR/list.txt:3: warning: ..."); the
// errors are the caller's to report.
void print_warnings(const content::ContentCheck& check, const QString& dir)
{
    for (const content::Finding& f : check.findings)
        if (f.kind == content::Kind::Warning)
            print(stderr, journal::priority_prefix(journal::Priority::Warning) +
                              QStringLiteral("velmora_server: %1/%2\n").arg(dir, f.line_text()));
}

// The name given, or the listen address: orders must say which server took them.
void name_server(ServiceConfig& c, const QString& listen)
{
    // An empty name (a blank "name=" line) is no name.
    if (c.server_name.isEmpty())
        c.server_name = listen;
}

// The versions of the content this server keeps in its store, while serve() runs: set
// before the folder watch starts and cleared after it stopped.
admin::ContentVersions* g_versions = nullptr;

// Accepted content on disk that differs from its newest version is a version by "file"; the
// files kept, or why none could be.
QString keep_versions(const QString& dir, bool* failed = nullptr)
{
    if (!g_versions)
        return {};
    try {
        const QStringList kept = g_versions->record_folder(dir);
        return kept.isEmpty() ? QString()
                              : QStringLiteral(" (a new version of %1)").arg(kept.join(u", "_qs));
    } catch (const std::exception& e) {
        if (failed)
            *failed = true;
        return QStringLiteral(" (no version kept: %1)").arg(QString::fromUtf8(e.what()));
    }
}

// Every accepted change of the content is kept as a version while serve() runs, the start's
// content too (not the last good copy served instead).
struct VersionsInUse {
    admin::ContentVersions versions;
    VersionsInUse(const ServerSettings& s, const content::StartContent& start)
        : versions(admin::open_console_store(s.db), s.service.server_name, s.keep_content_versions)
    {
        g_versions = &versions;
        const QString& dir = s.service.content_dir;
        // A start says nothing of its versions, only of a store that cannot keep them.
        bool failed = false;
        if (!start.from_copy())
            if (const QString why = keep_versions(dir, &failed); failed)
                warning(QStringLiteral("content in %1%2").arg(dir, why));
    }
    ~VersionsInUse() { g_versions = nullptr; }
    VersionsInUse(const VersionsInUse&) = delete;
    VersionsInUse& operator=(const VersionsInUse&) = delete;
};

// The content folder read again (a signal, an edit seen by the watch, the console's save):
// content with an error is refused and what was served stays, with one line saying why.
void reread_content(Service& service, const QString& done)
{
    const QString dir = service.config()->content_dir;
    const content::ContentCheck check = service.reload_content();
    print_warnings(check, dir);
    if (check.has_error())
        error(QStringLiteral("content in %1 refused, still serving the content read before: %2")
                  .arg(dir, check.first_error()));
    else
        print(stderr,
              QStringLiteral("velmora_server: %1%2\n").arg(done.arg(dir), keep_versions(dir)));
}

// Every server watches its folder: an edit made by any console sharing it, or by hand, is
// served within a second.
std::unique_ptr<ContentWatch> watch_content(Service& service)
{
    return std::make_unique<ContentWatch>(
        service.config()->content_dir,
        QStringList{u"list.txt"_qs, u"pic_show.html"_qs, u"pictures"_qs}, 250,
        [&service] { reread_content(service, u"content changed in %1, read again"_qs); });
}

// SIGHUP: the configuration file again (the settings the service can take over while it
// runs), then the content. Content with an error is refused: what was served stays.
void reload(Invocation& inv, Service& service, ServerSettings& running, const QString& listen,
            std::unique_ptr<ContentWatch>& watch, TlsIdentity* tls)
{
    ServerSettings next;
    if (std::optional<QString> problem = read_settings(inv.cli, next)) {
        warning(
            QStringLiteral("configuration not read again, settings unchanged: %1").arg(*problem));
    } else {
        name_server(next.service, listen);
        const SettingChanges changes = changed_settings(running, next);
        if (!changes.restart.isEmpty())
            warning(QStringLiteral("%1 changed: that needs a restart (systemctl restart "
                                   "velmora-server); the old value stays until then")
                        .arg(changes.restart.join(u", "_qs)));
        if (!changes.live.isEmpty()) {
            const bool moved = next.service.content_dir != running.service.content_dir;
            running.service = next.service;
            service.update_config(running.service);
            print(stderr, QStringLiteral("velmora_server: settings changed: %1\n")
                              .arg(changes.live.join(u", "_qs)));
            if (moved) {
                watch.reset();
                watch = watch_content(service);
            }
        }
    }
    reread_content(service, u"content read again from %1"_qs);
    // A renewed certificate: new handshakes get it, open connections go on.
    if (!tls)
        return;
    QString error;
    if (tls->load(running.tls.cert, running.tls.key, &error))
        print(stderr, QStringLiteral("velmora_server: https: certificate read again from %1\n")
                          .arg(running.tls.cert));
    else
        warning(QStringLiteral("https: the new pair is refused, the one in use is kept: %1")
                    .arg(error));
}

// SIGHUP reads again; SIGTERM and SIGINT return.
void wait_for_stop(const sigset_t& wanted, Invocation& inv, Service& service,
                   ServerSettings& running, const QString& listen,
                   std::unique_ptr<ContentWatch>& watch, TlsIdentity* tls)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0)
            continue;
        if (sig != SIGHUP)
            return;
        systemd::notify(u"RELOADING=1"_qs);
        reload(inv, service, running, listen, watch, tls);
        systemd::notify(u"READY=1"_qs);
    }
}

// The errors of the content a start serves anyway, or refuses for the last good copy.
void print_start_errors(const content::StartContent& start, const QString& dir, const QString& good)
{
    const QString prefix = journal::priority_prefix(journal::Priority::Error);
    const bool from_copy = start.from_copy();
    for (const content::Finding& f : start.folder.errors())
        print(stderr, prefix + QStringLiteral("velmora_server: %1/%2%3\n")
                                   .arg(dir, f.line_text(),
                                        from_copy ? QString()
                                                  : u" (served: a start does not stop for it, "
                                                    "a reload refuses it)"_qs));
    if (from_copy)
        print(stderr, prefix + QStringLiteral("velmora_server: content in %1 refused, serving "
                                              "the last good copy from %2 until it is mended\n")
                                   .arg(dir, good));
}

// Before anything is opened: a store the server's user cannot write, a content folder
// that is missing (made from the example in the service's own state folder), or content
// with an error and no good copy to serve instead.
std::optional<QString> refusal(const ServerSettings& s, const QString& good,
                               content::StartContent& start)
{
    if (!Store::is_postgres(s.db))
        if (std::optional<QString> problem = store_write_problem(s.db))
            return *problem;
    const QString& dir = s.service.content_dir;
    if (state_content_dir() == QFileInfo(dir).absoluteFilePath())
        if (std::optional<QString> made = seed_content(dir, example_content()))
            print(stderr, QStringLiteral("velmora_server: %1\n").arg(*made));
    start = content::start_content(dir, good, s.service.content_encoding);
    print_warnings(start.folder, dir);
    if (!start.served())
        return QStringLiteral("content in %1 refused: %2 (and there is no last good copy in %3)")
            .arg(dir, start.folder.first_error(), good);
    print_start_errors(start, dir, good);
    return std::nullopt;
}

QString shown(const std::string& host)
{
    const QString h = QString::fromStdString(host);
    return h.contains(u':') ? u'[' + h + u']' : h;
}

// The pair read once for every https listener; nothing (said why) when it cannot be used.
std::unique_ptr<TlsIdentity> load_pair(const TlsPairFiles& pair)
{
    auto tls = std::make_unique<TlsIdentity>();
    QString why;
    if (!tls->load(pair.cert, pair.key, &why)) {
        error(QStringLiteral("https: %1").arg(why));
        return nullptr;
    }
    return tls;
}

void print_listening(const char* scheme, const std::string& host, int port, const ServerSettings& s,
                     const HttpFront& http)
{
    print(stdout, QStringLiteral("velmora_server: listening on %1://%2:%3%4 (db %5, threads %6)\n")
                      .arg(QLatin1String(scheme), shown(host))
                      .arg(port)
                      .arg(QLatin1String(kBasePath), Store::display_name(s.db))
                      .arg(http.threads()));
}

// The service's listeners, plain and https, open and said so on stdout.
bool start_service_front(HttpFront& http, const ServePlan& plan, TlsIdentity* tls,
                         const ServerSettings& s)
{
    http.set_trusted_proxies(plan.proxies);
    if (plan.tls)
        http.add_tls(plan.tls->host, plan.tls->port, *tls);
    const Endpoint plain = plan.plain.value_or(Endpoint{{}, -1});
    QString failure;
    if (!http.start(plain.host, plain.port, &failure)) {
        error(QStringLiteral("cannot listen on %1: %2").arg(plan.name, failure));
        return false;
    }
    if (http.port() >= 0)
        print_listening("http", plain.host, http.port(), s, http);
    if (plan.tls)
        print_listening("https", plan.tls->host, http.tls_port(), s, http);
    return true;
}

// The channels whose last notice failed, for the figures page, its times in the console's
// zone as every other time there.
std::vector<QString> notify_problems(const notify::Notifier* notifier, const QTimeZone& zone)
{
    std::vector<QString> out;
    if (notifier)
        for (const notify::ChannelState& c : notifier->states())
            if (c.failed > 0)
                out.push_back(QStringLiteral("%1：%2 个订单未能发送，最近一次 %3（%4）")
                                  .arg(c.label)
                                  .arg(c.failed)
                                  .arg(QDateTime::fromString(c.last_failure_at, Qt::ISODate)
                                           .toTimeZone(zone)
                                           .toString(u"yyyy-MM-dd HH:mm:ss"_qs),
                                       c.last_failure));
    return out;
}

// The team's notifier, when a channel is set.
std::unique_ptr<notify::Notifier> start_notifier(const ServerSettings& s, notify::NotifyConfig nc)
{
    if (nc.robots.empty() && !nc.mail)
        return nullptr;
    nc.log = [](const std::string& line) {
        log::write_stderr(journal::priority_prefix(journal::Priority::Warning).toStdString() +
                          line);
    };
    print(stderr, QStringLiteral("velmora_server: notifying %1 address(es)%2 of new orders\n")
                      .arg(nc.robots.size())
                      .arg(nc.mail ? u" and by mail"_qs : QString()));
    return std::make_unique<notify::Notifier>(s.db, std::move(nc));
}

// The operator console and its own front; they go in the reverse order.
struct RunningConsole {
    notify::Notifier* notifier = nullptr; // the team's, for the figures page
    std::unique_ptr<notify::LiveOrders> live;
    BlockStore* blocks = nullptr; // the blacklist it changes, and the service's copy of it
    BlockList* block_list = nullptr;
    std::unique_ptr<admin::ConsoleStore> store;
    std::unique_ptr<admin::Console> console;
    std::unique_ptr<HttpFront> http;
};

bool start_console(const ConsolePlan& plan, const ServePlan& serve_plan, TlsIdentity* tls,
                   const ServerSettings& s, Store& store, Service& service, RunningConsole& out)
{
    out.store = admin::open_console_store(s.db);
    admin::ConsoleConfig cc;
    cc.content_dir = s.service.content_dir;
    cc.secure_cookie = plan.tls;
    cc.store_failures = [&store] { return store.health().unwritten(); };
    cc.check = admin::server_check_as(s.service.content_encoding);
    cc.content_encoding = s.service.content_encoding;
    cc.content_errors = [&service] {
        std::vector<admin::Finding> out;
        for (const content::Finding& f : service.content_errors())
            out.push_back({f.file, f.line, u"error"_qs, f.code, f.args});
        return out;
    };
    cc.content_saved = [&service](const QString& file, const QString& author) {
        reread_content(service,
                       QStringLiteral("content saved in %1 (%2 by the console account %3), "
                                      "read again")
                           .arg(u"%1"_qs, file, operator_text(author)));
    };
    cc.blocks = out.blocks;
    cc.blocks_changed = [list = out.block_list] { list->refresh(); };
    cc.versions = g_versions;
    cc.max_picture_bytes = s.service.max_picture_bytes;
    // read_settings() has refused a zone this machine does not know.
    cc.zone = admin::time_zone(s.console_time_zone).value_or(QTimeZone::systemTimeZone());
    cc.quiet = s.service.quiet;
    QString key_warning;
    const QByteArray key = device_key(device_key_file(s), &key_warning);
    if (!key_warning.isEmpty())
        warning(key_warning);
    cc.device_key = [key] { return key; };
    out.live = std::make_unique<notify::LiveOrders>(s.db);
    cc.live_events = [live = out.live.get()](qint64 after, auto answer) {
        live->wait(after, std::move(answer));
    };
    cc.notify_problems = [notifier = out.notifier, zone = cc.zone] {
        return notify_problems(notifier, zone);
    };
    out.console = std::make_unique<admin::Console>(*out.store, cc);
    out.http = std::make_unique<HttpFront>(*out.console, plan.limits);
    // The console behind the same proxies sees the operators' own addresses too.
    out.http->set_trusted_proxies(serve_plan.proxies);
    if (plan.tls)
        out.http->add_tls(plan.at.host, plan.at.port, *tls);
    QString failure;
    if (!out.http->start(plan.at.host, plan.tls ? -1 : plan.at.port, &failure)) {
        error(QStringLiteral("cannot listen on %1: %2").arg(plan.address, failure));
        return false;
    }
    print(stdout, QStringLiteral("velmora_server: console on %1://%2:%3/\n")
                      .arg(plan.tls ? u"https"_qs : u"http"_qs, shown(plan.at.host))
                      .arg(plan.tls ? out.http->tls_port() : out.http->port()));
    if (out.store->accounts().empty())
        warning(QStringLiteral("the console has no account yet; nobody can log in until "
                               "\"velmora_server user add NAME --role admin\" sets one"));
    return true;
}

} // namespace

int serve(Invocation& inv)
{
    ServerSettings& s = inv.settings;
    ServePlan plan = plan_serve(s, inv.operand);
    if (plan.usage_error)
        return usage_error(*plan.usage_error);
    std::unique_ptr<TlsIdentity> tls;
    if (plan.pair && !(tls = load_pair(*plan.pair)))
        return 1;
    fit_file_limit(s.front, plan);
    name_server(s.service, plan.name);
    const QString good = content::good_copy_dir(state_content_dir(), s.db);
    content::StartContent start;
    if (std::optional<QString> problem = refusal(s, good, start)) {
        error(QStringLiteral("not started: %1").arg(*problem));
        return 1;
    }
    notify::NotifyConfig notify_settings;
    if (std::optional<QString> problem = notify_config(s, notify_settings)) {
        error(QStringLiteral("not started: %1").arg(*problem));
        return 1;
    }
    const sigset_t wanted = block_signals();

    const auto store = std::make_unique<Store>(s.db, Store::Schema::Migrate, s.store);
    const auto block_store = open_block_store(s.db, s.store);
    BlockList blocks(*block_store);
    Service service(*store, s.service);
    service.use_blocks(&blocks);
    service.keep_good_copy(good);
    service.serve_start(start);
    const VersionsInUse versions(s, start);
    HttpFront http(service, s.front);
    if (!start_service_front(http, plan, tls.get(), s))
        return 1;
    std::unique_ptr<ContentWatch> watch = watch_content(service);
    const std::unique_ptr<notify::Notifier> notifier = start_notifier(s, notify_settings);
    RunningConsole console;
    console.notifier = notifier.get();
    console.blocks = block_store.get();
    console.block_list = &blocks;
    if (plan.console &&
        !start_console(*plan.console, plan, tls.get(), s, *store, service, console)) {
        http.stop();
        return 1;
    }
    // systemd's start returns now, with the ports open.
    systemd::notify(u"READY=1"_qs);
    wait_for_stop(wanted, inv, service, s, plan.name, watch, tls.get());
    systemd::notify(u"STOPPING=1"_qs);
    watch.reset();
    // The pages waiting for orders are answered first, so that the front need not wait.
    if (console.live)
        console.live->close();
    if (console.http)
        console.http->stop();
    http.stop();
    return 0;
}

} // namespace velmora::server
