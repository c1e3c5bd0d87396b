// The commands that read or upgrade the store without serving: orders, stats, migrate.
#include "admin/console_data.h"
#include "admin/order_text.h"
#include "ops/commands.h"
#include "ops/order_filter.h"
#include "ops/printout.h"
#include "store/operator_files.h"
#include "store/store.h"

#include <QDateTime>
#include <QFileInfo>

#include <limits>
#include <memory>

namespace velmora::server {

namespace {

// The operator's reads work on an existing store, and an older schema is reported, not
// upgraded behind a running server.
std::unique_ptr<Store> existing_store(const QString& db)
{
    if (!Store::is_postgres(db) && !QFileInfo::exists(db)) {
        // A file in a folder this user may not enter does not "exist" for it either.
        if (std::optional<QString> problem = store_read_problem(db))
            throw StoreError(problem->toStdString());
        return nullptr;
    }
    if (!Store::is_postgres(db))
        if (std::optional<QString> problem = store_read_problem(db))
            throw StoreError(problem->toStdString());
    return std::make_unique<Store>(db, Store::Schema::Current);
}

// The filters of the command line; the message for a date that is none.
std::optional<QString> read_filter(const QCommandLineParser& cli, OrderFilter& f,
                                   const QTimeZone& zone)
{
    for (const auto& [name, day_after, out] : {std::tuple{kSinceOption, false, &f.from_ms},
                                               std::tuple{kUntilOption, true, &f.until_ms}}) {
        const QString option = QLatin1String(name);
        if (!cli.isSet(option))
            continue;
        *out = local_day_start(cli.value(option), day_after, zone);
        if (!*out)
            return QStringLiteral("--%1 needs a date as YYYY-MM-DD, not \"%2\"")
                .arg(option, cli.value(option));
    }
    f.mail = cli.value(QLatin1String(kMailOption));
    f.keyword = cli.value(QLatin1String(kKeywordOption));
    f.site = cli.value(QLatin1String(kSiteOption));
    f.server = cli.value(QLatin1String(kServerOption));
    return std::nullopt;
}

} // namespace

int list_orders(Invocation& inv)
{
    // The console's zone, so that both count the same days and show the same times.
    // read_settings() has refused a name it does not know.
    const QTimeZone zone = console_zone(inv.settings.console_time_zone);
    OrderFilter filter;
    if (std::optional<QString> problem = read_filter(inv.cli, filter, zone))
        return usage_error(*problem);
    const auto store = existing_store(inv.settings.db);
    if (!store)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    admin::OrderQuery q;
    if (inv.cli.isSet(QLatin1String(kStatusOption))) {
        q.status = inv.cli.value(QLatin1String(kStatusOption));
        if (!admin::is_status(q.status))
            return usage_error(
                QStringLiteral("status \"%1\" is none of new, contacted, done, rejected")
                    .arg(q.status));
    }
    q.assigned = inv.cli.value(QLatin1String(kAssignedOption));
    // Every order, the hidden ones too: their column says so.
    q.with_hidden = true;
    q.limit = std::numeric_limits<qint64>::max();
    const admin::OrderPage page = admin::open_console_store(inv.settings.db)->find_orders(q);
    // Oldest first, as the whole list is printed.
    std::vector<admin::WorkedOrder> orders(page.rows.rbegin(), page.rows.rend());
    orders = filtered(std::move(orders), filter);
    print(stdout, inv.cli.isSet(QLatin1String(kCsvOption)) ? orders_csv(orders, zone)
                                                           : orders_table(orders, zone));
    return 0;
}

int show_stats(Invocation& inv)
{
    const auto store = existing_store(inv.settings.db);
    if (!store)
        return usage_error(QStringLiteral("no database at %1").arg(inv.settings.db));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    print(stdout, stats_text(store->stats(now)));
    // The last two weeks' store failures, as the servers wrote them once it worked again.
    std::vector<DayCount> failures;
    for (DayCount& c : store->daily_counts(iso_day(now - 13LL * 24 * 3600 * 1000), iso_day(now)))
        if (c.kind == QLatin1String(kDayStoreFailures))
            failures.push_back(std::move(c));
    print(stdout, store_failures_text(failures));
    return 0;
}

int migrate(Invocation& inv)
{
    const auto [from, to] = Store::migrate(inv.settings.db);
    print(stdout, from == to ? QStringLiteral("schema version %1: up to date\n").arg(to)
                             : QStringLiteral("schema version %1 -> %2\n").arg(from).arg(to));
    // The step that made the texts text columns counted the NULs it had to replace.
    if (from < 4 && to >= 4 && from > 0) {
        const qint64 n = admin::open_console_store(inv.settings.db)->replaced_nul_characters();
        print(stdout, QStringLiteral("texts: %1 NUL character%2 replaced by U+FFFD\n")
                          .arg(n)
                          .arg(n == 1 ? "" : "s"));
    }
    return 0;
}

} // namespace velmora::server
