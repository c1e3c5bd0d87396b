// The "serve" command: the store, the service and the HTTP front, until SIGTERM or SIGINT.
#include "commands.h"
#include "content_check.h"
#include "http_front.h"
#include "operator_files.h"
#include "service.h"
#include "store.h"
#include "systemd_notify.h"

#include <QFileInfo>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <string>

namespace velmora::server {

namespace {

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
            print(stderr, systemd::priority_prefix(systemd::Priority::Warning) +
                              QStringLiteral("velmora_server: %1/%2\n").arg(dir, f.line_text()));
}

// The name given, or the listen address: orders must say which server took them.
void name_server(ServiceConfig& c, const QString& listen)
{
    // An empty name (a blank "name=" line) is no name.
    if (c.server_name.isEmpty())
        c.server_name = listen;
}

// SIGHUP: the configuration file again (the settings the service can take over while it
// runs), then the content. Content with an error is refused: what was served stays.
void reload(Invocation& inv, Service& service, ServerSettings& running, const QString& listen)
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
            running.service = next.service;
            service.update_config(running.service);
            print(stderr, QStringLiteral("velmora_server: settings changed: %1\n")
                              .arg(changes.live.join(u", "_qs)));
        }
    }
    const QString dir = service.config()->content_dir;
    const content::ContentCheck check = service.reload_content();
    print_warnings(check, dir);
    if (check.has_error())
        error(QStringLiteral("content in %1 refused, still serving the content read before: %2")
                  .arg(dir, check.first_error()));
    else
        print(stderr, QStringLiteral("velmora_server: content read again from %1\n").arg(dir));
}

// SIGHUP reads again; SIGTERM and SIGINT return.
void wait_for_stop(const sigset_t& wanted, Invocation& inv, Service& service,
                   ServerSettings& running, const QString& listen)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0)
            continue;
        if (sig != SIGHUP)
            return;
        systemd::notify(u"RELOADING=1"_qs);
        reload(inv, service, running, listen);
        systemd::notify(u"READY=1"_qs);
    }
}

// Before anything is opened: a store the server's user cannot write, a content folder
// that is missing (made from the example in the service's own state folder) or has an error.
std::optional<QString> refusal(const ServerSettings& s)
{
    if (!Store::is_postgres(s.db))
        if (std::optional<QString> problem = store_write_problem(s.db))
            return *problem;
    const QString& dir = s.service.content_dir;
    if (state_content_dir() == QFileInfo(dir).absoluteFilePath())
        if (std::optional<QString> made = seed_content(dir, example_content()))
            print(stderr, QStringLiteral("velmora_server: %1\n").arg(*made));
    const content::ContentCheck check = content::check_folder(dir);
    print_warnings(check, dir);
    if (check.has_error())
        return QStringLiteral("content in %1 refused: %2").arg(dir, check.first_error());
    return std::nullopt;
}

} // namespace

int serve(Invocation& inv)
{
    ServerSettings& s = inv.settings;
    const QString listen = inv.operand.value_or(s.listen);
    std::string host;
    int port = 0;
    if (!split_address(listen, host, port))
        return usage_error(QStringLiteral("bad address \"%1\"").arg(listen));
    fit_file_limit(s.front);
    name_server(s.service, listen);
    if (std::optional<QString> problem = refusal(s)) {
        error(QStringLiteral("not started: %1").arg(*problem));
        return 1;
    }
    const sigset_t wanted = block_signals();

    const auto store = std::make_unique<Store>(s.db);
    Service service(*store, s.service);
    HttpFront http(service, s.front);
    QString why;
    if (!http.start(host, port, &why)) {
        error(QStringLiteral("cannot listen on %1: %2").arg(listen, why));
        return 1;
    }
    const QString shown_host = QString::fromStdString(host);
    print(stdout, QStringLiteral("velmora_server: listening on http://%1:%2%3 (db %4)\n")
                      .arg(shown_host.contains(u':') ? u'[' + shown_host + u']' : shown_host)
                      .arg(http.port())
                      .arg(QLatin1String(kBasePath), Store::display_name(s.db)));
    // systemd's start returns now, with the port open.
    systemd::notify(u"READY=1"_qs);
    wait_for_stop(wanted, inv, service, s, listen);
    systemd::notify(u"STOPPING=1"_qs);
    http.stop();
    return 0;
}

} // namespace velmora::server
