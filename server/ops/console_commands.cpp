// The commands of the order workflow and the console: mark, admin-password, user, users,
// audit.
#include "admin/auth.h"
#include "admin/console_data.h"
#include "admin/order_text.h"
#include "ops/commands.h"
#include "ops/order_filter.h"
#include "ops/printout.h"
#include "store/store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <tuple>

namespace velmora::server {

QString os_user()
{
    if (const passwd* pw = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("uid %1").arg(::getuid());
}

namespace {

void record(admin::ConsoleStore& console, const char* kind, const QString& subject,
            const QString& detail = {})
{
    console.add_audit({0, {}, u"cli "_qs + os_user(), {}, QLatin1String(kind), subject, detail},
                      QDateTime::currentMSecsSinceEpoch());
}

} // namespace

int mark_order(Invocation& inv)
{
    const QString& db = inv.settings.db;
    if (!Store::is_postgres(db) && !QFileInfo::exists(db))
        return usage_error(QStringLiteral("no database at %1").arg(db));
    bool ok = false;
    const qint64 id = inv.operands.value(0).toLongLong(&ok);
    if (!ok || id <= 0)
        return usage_error(QStringLiteral("\"%1\" is no order number").arg(inv.operands.value(0)));
    const QString status = inv.operands.value(1);
    if (!admin::is_status(status))
        return usage_error(
            QStringLiteral("status \"%1\" is none of new, contacted, done, rejected").arg(status));
    // The schema must be this build's; a running server migrates, this command does not.
    Store store(db, Store::Schema::Current);
    const auto console = admin::open_console_store(db);
    const std::optional<admin::WorkedOrder> order = console->order(id);
    if (!order) {
        error(QStringLiteral("no order %1").arg(id));
        return 1;
    }
    admin::OrderChange c;
    c.id = id;
    c.status = status;
    c.note = inv.cli.isSet(QLatin1String(kNoteOption)) ? inv.cli.value(QLatin1String(kNoteOption))
                                                       : order->note;
    if (c.note.contains(QChar(0)))
        return usage_error(QStringLiteral("a note cannot hold a NUL character"));
    c.changed_by = u"cli "_qs + os_user();
    c.now_ms = QDateTime::currentMSecsSinceEpoch();
    if (!console->change_order(c)) {
        error(QStringLiteral("no order %1").arg(id));
        return 1;
    }
    record(*console, "order", QString::number(id),
           QStringLiteral("status %1; note: %2").arg(status, c.note));
    print(stdout, QStringLiteral("order %1: %2\n").arg(id).arg(status));
    return 0;
}

namespace {

// One line of standard input: its end (LF or CR LF) is no part of the password. Nothing is
// echoed or logged. Empty with `problem` set when it cannot be a password.
QString read_password(QString& problem)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read standard input");
        return {};
    }
    QByteArray line = in.readLine(4096);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    const QString password = QString::fromUtf8(line);
    const qsizetype length = password.toUcs4().size();
    if (length < admin::kMinPasswordLength) {
        problem = QStringLiteral("the password needs at least %1 characters, not %2")
                      .arg(admin::kMinPasswordLength)
                      .arg(length);
        return {};
    }
    if (password.contains(QChar(0))) {
        problem = QStringLiteral("a password cannot hold a NUL character");
        return {};
    }
    return password;
}

// The store brought up to date first, so that a new server can be given its accounts
// before it first starts.
std::unique_ptr<admin::ConsoleStore> migrated_console(const QString& db)
{
    Store::migrate(db);
    return admin::open_console_store(db);
}

int set_password(const QString& db, const QString& name, bool create_admin)
{
    QString problem;
    const QString password = read_password(problem);
    if (password.isEmpty())
        return usage_error(problem);
    const auto console = migrated_console(db);
    const QString hash = admin::hash_password(password);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (console->set_account_password(name, hash)) {
        record(*console, "account-password", name);
    } else if (create_admin &&
               console->add_account(
                   {name, QLatin1String(admin::kAdminRole), hash, false, {}, {}, {}}, now)) {
        record(*console, "account-add", name, QLatin1String(admin::kAdminRole));
    } else {
        error(QStringLiteral("no account %1").arg(name));
        return 1;
    }
    print(stdout, QStringLiteral("velmora_server: password of %1 set in %2\n")
                      .arg(name, Store::display_name(db)));
    return 0;
}

int add_user(Invocation& inv, const QString& name)
{
    const QString role = inv.cli.value(QLatin1String(kRoleOption));
    if (!admin::is_role(role))
        return usage_error(QStringLiteral("user add needs --role admin or --role staff"));
    QString problem;
    const QString password = read_password(problem);
    if (password.isEmpty())
        return usage_error(problem);
    const auto console = migrated_console(inv.settings.db);
    if (!console->add_account({name, role, admin::hash_password(password), false, {}, {}, {}},
                              QDateTime::currentMSecsSinceEpoch())) {
        error(QStringLiteral("there is an account %1 already").arg(name));
        return 1;
    }
    record(*console, "account-add", name, role);
    print(stdout, QStringLiteral("velmora_server: account %1 (%2) added in %3\n")
                      .arg(name, role, Store::display_name(inv.settings.db)));
    return 0;
}

} // namespace

int admin_password(Invocation& inv)
{
    // The password of the account admin, made on a store that has none, as it always was.
    return set_password(inv.settings.db, QStringLiteral("admin"), true);
}

int user_command(Invocation& inv)
{
    const QString action = inv.operands.value(0);
    const QString name = inv.operands.value(1);
    if (!admin::is_account_name(name))
        return usage_error(QStringLiteral("\"%1\" is no account name (1 to 32 letters, digits, "
                                          "\".\", \"_\", \"-\")")
                               .arg(name));
    if (inv.cli.isSet(QLatin1String(kRoleOption)) && action != u"add")
        return usage_error(QStringLiteral("--role goes with \"user add\" only"));
    if (action == u"add")
        return add_user(inv, name);
    if (action == u"passwd")
        return set_password(inv.settings.db, name, false);
    if (action != u"disable" && action != u"enable")
        return usage_error(
            QStringLiteral("\"%1\" is none of add, passwd, disable, enable").arg(action));
    const bool disable = action == u"disable";
    const auto console = migrated_console(inv.settings.db);
    if (!console->set_account_disabled(name, disable)) {
        error(QStringLiteral("no account %1").arg(name));
        return 1;
    }
    record(*console, disable ? "account-disable" : "account-enable", name);
    print(stdout, QStringLiteral("velmora_server: account %1 %2\n")
                      .arg(name, disable ? u"disabled (its sessions ended)"_qs : u"enabled"_qs));
    return 0;
}

int list_users(Invocation& inv)
{
    const QString& db = inv.settings.db;
    if (!Store::is_postgres(db) && !QFileInfo::exists(db))
        return usage_error(QStringLiteral("no database at %1").arg(db));
    Store store(db, Store::Schema::Current);
    const auto console = admin::open_console_store(db);
    std::vector<QStringList> rows{
        {u"name"_qs, u"role"_qs, u"state"_qs, u"last login"_qs, u"from"_qs}};
    for (const admin::Account& a : console->accounts())
        rows.push_back({a.name, a.role, a.disabled ? u"disabled"_qs : u"active"_qs,
                        a.last_login_at.isEmpty()
                            ? u"never"_qs
                            : admin::shown_time(a.last_login_at, admin::Offset::shown),
                        a.last_login_peer});
    print(stdout, text_table(rows) + QStringLiteral("%1 account(s)\n").arg(rows.size() - 1));
    return 0;
}

int list_audit(Invocation& inv)
{
    admin::AuditQuery q;
    q.limit = std::numeric_limits<qint64>::max();
    q.account = inv.cli.value(QLatin1String(kAccountOption));
    q.kind = inv.cli.value(QLatin1String(kKindOption));
    if (!q.kind.isEmpty() && !admin::is_audit_kind(q.kind)) {
        QStringList kinds;
        for (const admin::AuditKind& k : admin::kAuditKinds)
            kinds << QLatin1String(k.name);
        return usage_error(
            QStringLiteral("kind \"%1\" is none of %2").arg(q.kind, kinds.join(u", ")));
    }
    for (const auto& [name, day_after, out] : {std::tuple{kSinceOption, false, &q.from_ms},
                                               std::tuple{kUntilOption, true, &q.until_ms}}) {
        const QString option = QLatin1String(name);
        if (!inv.cli.isSet(option))
            continue;
        const std::optional<qint64> at = local_day_start(
            inv.cli.value(option), day_after, console_zone(inv.settings.console_time_zone));
        if (!at)
            return usage_error(QStringLiteral("--%1 needs a date as YYYY-MM-DD, not \"%2\"")
                                   .arg(option, inv.cli.value(option)));
        *out = *at;
    }
    const QString& db = inv.settings.db;
    if (!Store::is_postgres(db) && !QFileInfo::exists(db))
        return usage_error(QStringLiteral("no database at %1").arg(db));
    Store store(db, Store::Schema::Current);
    const std::vector<admin::AuditEntry> entries = admin::open_console_store(db)->audit(q);
    std::vector<QStringList> rows{
        {u"time"_qs, u"account"_qs, u"peer"_qs, u"kind"_qs, u"subject"_qs, u"detail"_qs}};
    // Oldest first, as a log reads.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        rows.push_back({admin::shown_time(it->at, admin::Offset::shown), it->account, it->peer,
                        it->kind, it->subject, it->detail});
    print(stdout, text_table(rows) + QStringLiteral("%1 entr%2\n")
                                         .arg(entries.size())
                                         .arg(entries.size() == 1 ? "y" : "ies"));
    return 0;
}

} // namespace velmora::server
