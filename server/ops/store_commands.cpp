// The commands that read or upgrade the store without serving: orders, stats, migrate.
#include "commands.h"
#include "printout.h"
#include "store.h"

#include <QDateTime>
#include <QFileInfo>

#include <memory>

namespace velmora::server {

namespace {

// The operator's reads work on an existing store, and an older schema is reported, not
// upgraded behind a running server.
std::unique_ptr<Store> existing_store(const QString& db)
{
    if (!Store::is_postgres(db) && !QFileInfo::exists(db))
        return nullptr;
    return std::make_unique<Store>(db, Store::Schema::Current);
}

} // namespace

int list_orders(Invocation& inv)
{
    const auto store = existing_store(inv.settings.db);
    if (!store)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    const auto orders = store->orders();
    print(stdout,
          inv.cli.isSet(QLatin1String(kCsvOption)) ? orders_csv(orders) : orders_table(orders));
    return 0;
}

int show_stats(Invocation& inv)
{
    const auto store = existing_store(inv.settings.db);
    if (!store)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    print(stdout, stats_text(store->stats(QDateTime::currentMSecsSinceEpoch())));
    return 0;
}

int migrate(Invocation& inv)
{
    const auto [from, to] = Store::migrate(inv.settings.db);
    print(stdout, from == to ? QStringLiteral("schema version %1: up to date\n").arg(to)
                             : QStringLiteral("schema version %1 -> %2\n").arg(from).arg(to));
    return 0;
}

} // namespace velmora::server
