// The operator's safety commands: "check" (what serve would refuse, before a reload) and
// "backup" (a copy of the SQLite store while the service runs).
#include "front/tls.h"
#include "log/journal.h"
#include "ops/commands.h"
#include "ops/serve_notify.h"
#include "service/content_check.h"
#include "store/operator_files.h"
#include "store/store.h"

#include <QFileInfo>

#include <memory>

namespace velmora::server {

namespace {

// What "check" counts and prints: findings on stdout, but the errors at error priority on
// stderr where that is the journal (a reload's check), so that the unit's status shows them.
struct Tally {
    int errors = 0, warnings = 0;
    void say(const QString& line) const { print(stdout, line + u'\n'); }
    void error_line(const QString& line, const QString& bare)
    {
        if (journal::stderr_is_journal())
            error(bare);
        else
            say(line);
        ++errors;
    }
    void fault(const QString& what) { error_line(QStringLiteral("error: %1").arg(what), what); }
    void warn(const QString& what)
    {
        say(QStringLiteral("warning: %1").arg(what));
        ++warnings;
    }
};

void check_store(const ServerSettings& s, Tally& t)
{
    const QString shown_db = Store::display_name(s.db);
    if (!Store::is_postgres(s.db) && !QFileInfo::exists(s.db)) {
        if (std::optional<QString> problem = store_write_problem(s.db))
            t.fault(*problem);
        else
            t.say(QStringLiteral("store %1: does not exist yet; serve creates it").arg(shown_db));
        return;
    }
    if (std::optional<QString> problem =
            Store::is_postgres(s.db) ? std::nullopt : store_write_problem(s.db)) {
        t.fault(*problem);
        return;
    }
    try {
        const auto store = std::make_unique<Store>(s.db, Store::Schema::Current);
        t.say(QStringLiteral("store %1: opened, schema version %2")
                  .arg(shown_db)
                  .arg(store->schema_version()));
    } catch (const std::exception& e) {
        const QString what = QString::fromLocal8Bit(e.what());
        // An older schema is no fault of serve's: it brings it up to date.
        if (what.contains(u"older than"))
            t.warn(QStringLiteral("store %1: %2 (serve does it too)").arg(shown_db, what));
        else
            t.fault(QStringLiteral("store %1: %2").arg(shown_db, what));
    }
}

void check_content(const QString& dir, const QString& encoding, Tally& t)
{
    const content::ContentCheck check = content::check_folder(dir, encoding);
    for (const content::Finding& f : check.findings) {
        const QString line = QStringLiteral("%1/%2").arg(dir, f.line_text());
        if (f.kind == content::Kind::Error) {
            t.error_line(line, line);
        } else {
            t.say(line);
            ++t.warnings;
        }
    }
    if (check.list.text) {
        // Which reading was taken, and by what, when the bytes allow both.
        const auto& chosen = check.list.chosen;
        const QString why =
            chosen ? QStringLiteral(" (also valid as %1; %2 CJK bytes against %3)")
                         .arg(content::encoding_name(check.list.encoding == content::Encoding::Utf8
                                                         ? content::Encoding::Gb18030
                                                         : content::Encoding::Utf8))
                         .arg(chosen->taken)
                         .arg(chosen->other)
                   : QString();
        t.say(QStringLiteral("content %1: list.txt read as %2%3")
                  .arg(dir, content::encoding_name(check.list.encoding), why));
    }
}

// The pair serve would load (for the https listener or the console over https): a renewed
// one that does not load is refused on reload, so check says so first.
void check_tls(const ServerSettings& s, Tally& t)
{
    const bool wanted = !s.tls.listen.isEmpty() || (s.admin_tls && !s.admin_listen.isEmpty());
    if (!wanted)
        return;
    if (s.tls.cert.isEmpty() || s.tls.key.isEmpty()) {
        t.fault(QStringLiteral("https needs --tls-cert and --tls-key"));
        return;
    }
    TlsIdentity tls;
    QString why;
    if (tls.load(s.tls.cert, s.tls.key, &why))
        t.say(QStringLiteral("https: %1 and %2 read").arg(s.tls.cert, s.tls.key));
    else
        t.fault(QStringLiteral("https: %1").arg(why));
}

// The notices' settings and the files they name: serve refuses a start with a wrong one.
void check_notify(const ServerSettings& s, Tally& t)
{
    notify::NotifyConfig nc;
    if (std::optional<QString> problem = notify_config(s, nc))
        t.fault(*problem);
    else if (!nc.robots.empty() || nc.mail)
        t.say(QStringLiteral("notify: %1 address(es)%2")
                  .arg(nc.robots.size())
                  .arg(nc.mail ? u" and mail"_qs : QString()));
}

} // namespace

int check_setup(Invocation& inv)
{
    const ServerSettings& s = inv.settings;
    Tally t;
    // The configuration was read already: a wrong one ends with exit code 2 before this.
    if (!inv.cli.isSet(QLatin1String(kNoStoreOption)))
        check_store(s, t);
    check_content(s.service.content_dir, s.service.content_encoding, t);
    check_tls(s, t);
    check_notify(s, t);
    t.say(QStringLiteral("check: %1 error(s), %2 warning(s)").arg(t.errors).arg(t.warnings));
    return t.errors ? 1 : 0;
}

int backup(Invocation& inv)
{
    if (!inv.operand)
        return usage_error(QStringLiteral("backup needs the FILE to write"));
    const QString& db = inv.settings.db;
    if (Store::is_postgres(db)) {
        error(QStringLiteral("the store is PostgreSQL (%1): back it up with pg_dump")
                  .arg(Store::display_name(db)));
        return 1;
    }
    // The source is tested before the copy starts, so an unreadable store ends with exit code 1
    // and backup_store() is not called.
    if (std::optional<QString> problem = store_read_problem(db)) {
        error(*problem);
        return 1;
    }
    // Whether FILE exists is not looked at here: the state of --force is handed on with both
    // paths.
    backup_store(db, *inv.operand, inv.cli.isSet(QLatin1String(kForceOption)));
    print(stdout, QStringLiteral("velmora_server: %1 copied to %2\n").arg(db, *inv.operand));
    return 0;
}

} // namespace velmora::server
