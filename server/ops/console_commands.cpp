// The commands of the order workflow and the console: mark, admin-password.
#include "admin/auth.h"
#include "admin/console_data.h"
#include "ops/commands.h"
#include "store/store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::server {

QString os_user()
{
    if (const passwd* pw = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("uid %1").arg(::getuid());
}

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
    print(stdout, QStringLiteral("order %1: %2\n").arg(id).arg(status));
    return 0;
}

int admin_password(Invocation& inv)
{
    // One line: its end (LF or CR LF) is no part of the password. Nothing is echoed or logged.
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return usage_error(QStringLiteral("cannot read standard input"));
    QByteArray line = in.readLine(4096);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    const QString password = QString::fromUtf8(line);
    const qsizetype length = password.toUcs4().size();
    if (length < admin::kMinPasswordLength)
        return usage_error(QStringLiteral("the password needs at least %1 characters, not %2")
                               .arg(admin::kMinPasswordLength)
                               .arg(length));
    // The store is brought up to date first, so that a new server can be given its password
    // before it first starts.
    Store::migrate(inv.settings.db);
    const auto console = admin::open_console_store(inv.settings.db);
    console->set_password_hash(admin::hash_password(password), u"cli "_qs + os_user(),
                               QDateTime::currentMSecsSinceEpoch());
    print(stdout, QStringLiteral("velmora_server: console password set in %1\n")
                      .arg(Store::display_name(inv.settings.db)));
    return 0;
}

} // namespace velmora::server
