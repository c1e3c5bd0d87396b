// The operator's safety commands: "check" (what serve would refuse, before a reload) and
// "backup" (a copy of the SQLite store while the service runs).
#include "ops/commands.h"
#include "service/content_check.h"
#include "store/operator_files.h"
#include "store/store.h"

#include <QFileInfo>

#include <memory>

namespace velmora::server {

int check_setup(Invocation& inv)
{
    const ServerSettings& s = inv.settings;
    int errors = 0, warnings = 0;
    auto say = [](const QString& line) { print(stdout, line + u'\n'); };
    auto fault = [&](const QString& what) {
        say(QStringLiteral("error: %1").arg(what));
        ++errors;
    };

    // The configuration was read already: a wrong one ends with exit code 2 before this.
    const QString shown_db = Store::display_name(s.db);
    if (!Store::is_postgres(s.db) && !QFileInfo::exists(s.db)) {
        if (std::optional<QString> problem = store_write_problem(s.db))
            fault(*problem);
        else
            say(QStringLiteral("store %1: does not exist yet; serve creates it").arg(shown_db));
    } else if (std::optional<QString> problem =
                   Store::is_postgres(s.db) ? std::nullopt : store_write_problem(s.db)) {
        fault(*problem);
    } else {
        try {
            const auto store = std::make_unique<Store>(s.db, Store::Schema::Current);
            say(QStringLiteral("store %1: opened, schema version %2")
                    .arg(shown_db)
                    .arg(store->schema_version()));
        } catch (const std::exception& e) {
            const QString what = QString::fromLocal8Bit(e.what());
            // An older schema is no fault of serve's: it brings it up to date.
            if (what.contains(u"older than")) {
                say(QStringLiteral("warning: store %1: %2 (serve does it too)")
                        .arg(shown_db, what));
                ++warnings;
            } else {
                fault(QStringLiteral("store %1: %2").arg(shown_db, what));
            }
        }
    }

    const QString& dir = s.service.content_dir;
    const content::ContentCheck check = content::check_folder(dir, s.service.content_encoding);
    for (const content::Finding& f : check.findings) {
        say(QStringLiteral("%1/%2").arg(dir, f.line_text()));
        ++(f.kind == content::Kind::Error ? errors : warnings);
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
        say(QStringLiteral("content %1: list.txt read as %2%3")
                .arg(dir, content::encoding_name(check.list.encoding), why));
    }
    say(QStringLiteral("check: %1 error(s), %2 warning(s)").arg(errors).arg(warnings));
    return errors ? 1 : 0;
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
    if (std::optional<QString> problem = store_read_problem(db)) {
        error(*problem);
        return 1;
    }
    backup_store(db, *inv.operand, inv.cli.isSet(QLatin1String(kForceOption)));
    print(stdout, QStringLiteral("velmora_server: %1 copied to %2\n").arg(db, *inv.operand));
    return 0;
}

} // namespace velmora::server
