// The "serve" command: the store, the service and the HTTP front, until SIGTERM or SIGINT.
#include "admin/console.h"
#include "admin/content.h"
#include "admin/content_versions.h"
#include "admin/content_watch.h"
#include "front/http_front.h"
#include "front/listener.h"
#include "front/tls.h"
#include "log/journal.h"
#include "log/operator_text.h"
#include "ops/commands.h"
#include "ops/systemd_notify.h"
#include "service/content_check.h"
#include "service/good_copy.h"
#include "service/service.h"
#include "store/operator_files.h"
#include "store/store.h"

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
// than asked for when even that is not enough.
void fit_file_limit(FrontLimits& limits)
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
        service.config()->content_dir, QStringList{u"list.txt"_qs, u"pic_show.html"_qs}, 250,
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

} // namespace

int serve(Invocation& inv)
{
    ServerSettings& s = inv.settings;
    const QString listen = inv.operand.value_or(s.listen);
    std::string host;
    int port = -1; // no plain listener
    if (!listen.isEmpty() && !split_address(listen, host, port))
        return usage_error(QStringLiteral("bad address \"%1\"").arg(listen));
    std::string tls_host;
    int tls_port = -1;
    std::unique_ptr<TlsIdentity> tls;
    if (!s.tls.listen.isEmpty()) {
        if (!split_address(s.tls.listen, tls_host, tls_port))
            return usage_error(QStringLiteral("bad address \"%1\"").arg(s.tls.listen));
        if (s.tls.cert.isEmpty() || s.tls.key.isEmpty())
            return usage_error(QStringLiteral("--tls-listen needs --tls-cert and --tls-key"));
        tls = std::make_unique<TlsIdentity>();
        QString error;
        if (!tls->load(s.tls.cert, s.tls.key, &error)) {
            velmora::server::error(QStringLiteral("https: %1").arg(error));
            return 1;
        }
    } else if (listen.isEmpty()) {
        return usage_error(QStringLiteral("nothing to listen on: --listen is empty and there is "
                                          "no --tls-listen"));
    }
    std::string why;
    std::optional<TrustedProxies> proxies =
        TrustedProxies::parse(s.trusted_proxies.toStdString(), &why);
    if (!proxies)
        return usage_error(
            QStringLiteral("--trusted-proxies: %1").arg(QString::fromStdString(why)));
    const std::optional<ForwardedHeader> header =
        parse_forwarded_header(s.forwarded_header.toStdString());
    if (!header)
        return usage_error(QStringLiteral("--forwarded-header: \"%1\" is neither x-forwarded-for "
                                          "nor forwarded")
                               .arg(s.forwarded_header));
    proxies->set_header(*header);
    // The console over https takes the same pair, read again on SIGHUP with it.
    const bool console_tls = s.admin_tls && !s.admin_listen.isEmpty();
    if (console_tls && !tls) {
        if (s.tls.cert.isEmpty() || s.tls.key.isEmpty())
            return usage_error(QStringLiteral("--admin-tls needs --tls-cert and --tls-key"));
        tls = std::make_unique<TlsIdentity>();
        QString error;
        if (!tls->load(s.tls.cert, s.tls.key, &error)) {
            velmora::server::error(QStringLiteral("https: %1").arg(error));
            return 1;
        }
    }
    fit_file_limit(s.front);
    const QString named = listen.isEmpty() ? s.tls.listen : listen;
    name_server(s.service, named);
    const QString good = content::good_copy_dir(state_content_dir(), s.db);
    content::StartContent start;
    if (std::optional<QString> problem = refusal(s, good, start)) {
        error(QStringLiteral("not started: %1").arg(*problem));
        return 1;
    }
    const sigset_t wanted = block_signals();

    const auto store = std::make_unique<Store>(s.db, Store::Schema::Migrate, s.store);
    Service service(*store, s.service);
    service.keep_good_copy(good);
    service.serve_start(start);
    const VersionsInUse versions(s, start);
    HttpFront http(service, s.front);
    // The console behind the same proxies sees the operators' own addresses too.
    const TrustedProxies console_proxies = *proxies;
    http.set_trusted_proxies(std::move(*proxies));
    if (tls && tls_port >= 0)
        http.add_tls(tls_host, tls_port, *tls);
    QString failure;
    if (!http.start(host, port, &failure)) {
        error(QStringLiteral("cannot listen on %1: %2").arg(named, failure));
        return 1;
    }
    if (http.port() >= 0)
        print(stdout,
              QStringLiteral("velmora_server: listening on http://%1:%2%3 (db %4, threads %5)\n")
                  .arg(shown(host))
                  .arg(http.port())
                  .arg(QLatin1String(kBasePath), Store::display_name(s.db))
                  .arg(http.threads()));
    if (tls && tls_port >= 0)
        print(stdout,
              QStringLiteral("velmora_server: listening on https://%1:%2%3 (db %4, threads %5)\n")
                  .arg(shown(tls_host))
                  .arg(http.tls_port())
                  .arg(QLatin1String(kBasePath), Store::display_name(s.db))
                  .arg(http.threads()));

    std::unique_ptr<ContentWatch> watch = watch_content(service);

    // The operator console, on its own listener when one is set.
    std::unique_ptr<admin::ConsoleStore> console_store;
    std::unique_ptr<admin::Console> console;
    std::unique_ptr<HttpFront> console_http;
    if (!s.admin_listen.isEmpty()) {
        std::string admin_host;
        int admin_port = 0;
        if (!split_address(s.admin_listen, admin_host, admin_port)) {
            http.stop();
            return usage_error(QStringLiteral("bad address \"%1\"").arg(s.admin_listen));
        }
        console_store = admin::open_console_store(s.db);
        admin::ConsoleConfig cc;
        cc.content_dir = s.service.content_dir;
        cc.secure_cookie = console_tls;
        cc.store_failures = [&store] { return store->health().failures_by_day(); };
        cc.check = admin::server_check_as(s.service.content_encoding);
        cc.content_encoding = s.service.content_encoding;
        cc.content_errors = [&service] {
            std::vector<admin::Finding> out;
            for (const content::Finding& f : service.content_errors())
                out.push_back({f.file, f.line, u"error"_qs, f.code, f.args});
            return out;
        };
        cc.content_saved = [&service](const QString& file, const QString& author) {
            reread_content(service, QStringLiteral("content saved in %1 (%2 by the console at "
                                                   "%3), read again")
                                        .arg(u"%1"_qs, file, operator_text(author)));
        };
        cc.versions = g_versions;
        cc.quiet = s.service.quiet;
        console = std::make_unique<admin::Console>(*console_store, cc);
        // The same front and limits, but few connections (a handful of operators) and room
        // for a content file in a form's encoding.
        FrontLimits limits = s.front;
        limits.body_bytes = std::max<size_t>(limits.body_bytes, 1 << 20);
        limits.connections = std::min(limits.connections, 256u);
        limits.connections_per_peer = std::min(limits.connections_per_peer, 32u);
        limits.threads = 2;
        console_http = std::make_unique<HttpFront>(*console, limits);
        console_http->set_trusted_proxies(console_proxies);
        if (console_tls)
            console_http->add_tls(admin_host, admin_port, *tls);
        if (!console_http->start(admin_host, console_tls ? -1 : admin_port, &failure)) {
            error(QStringLiteral("cannot listen on %1: %2").arg(s.admin_listen, failure));
            http.stop();
            return 1;
        }
        print(stdout, QStringLiteral("velmora_server: console on %1://%2:%3/\n")
                          .arg(console_tls ? u"https"_qs : u"http"_qs, shown(admin_host))
                          .arg(console_tls ? console_http->tls_port() : console_http->port()));
        if (console_store->password_hash().isEmpty())
            warning(QStringLiteral("the console has no password yet; nobody can log in until "
                                   "\"velmora_server admin-password\" sets one"));
    }
    // systemd's start returns now, with the ports open.
    systemd::notify(u"READY=1"_qs);
    wait_for_stop(wanted, inv, service, s, named, watch, tls.get());
    systemd::notify(u"STOPPING=1"_qs);
    watch.reset();
    if (console_http)
        console_http->stop();
    http.stop();
    return 0;
}

} // namespace velmora::server
