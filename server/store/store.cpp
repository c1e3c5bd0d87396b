/*
 * Forwards each store call to the engine that the form of the database address selects: PostgreSQL
 * for a postgres address, a SQLite file otherwise. The default asynchronous calls run their
 * synchronous twin on the caller's thread and hand the outcome to the callback through answer().
 * Failures that the health object has counted go into the daily counts once the store works again,
 * started from the callback of a change that succeeded.
 */
#include "store.h"

#include "pg_conn.h"

#include <QDateTime>

namespace velmora::server {

QString iso_time(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString iso_day(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate);
}

void StoreEngine::record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                                     Then<bool> then, const LimitRule&)
{
    answer<bool>(then, [&] {
        record_report(install_id, peer, now_ms);
        return true;
    });
}

void StoreEngine::issue_code_then(const CodeIssue& issue, Then<bool> then)
{
    answer<bool>(then, [&] { return issue_code(issue); });
}

void StoreEngine::redeem_then(const Redemption& r, Then<RedeemResult> then)
{
    answer<RedeemResult>(then, [&] { return redeem(r); });
}

bool Store::is_postgres(const QString& db)
{
    return db.startsWith(u"postgresql:") || db.startsWith(u"postgres:");
}

namespace {

// "postgresql:" alone leaves everything to the PG* environment.
QString conninfo_of(const QString& db)
{
    if (db == u"postgresql:" || db == u"postgres:")
        return {};
    return db;
}

} // namespace

Store::Store(const QString& db, Schema schema, StoreLimits limits)
    : m_engine(is_postgres(db) ? open_postgres(conninfo_of(db), schema, limits)
                               : open_sqlite(db, schema, limits))
{}

void Store::write_failures()
{
    // While the failing spell lasts the counts stay in memory; a later success gets past this
    // check and writes them.
    if (!m_health.has_unwritten() || m_health.failing())
        return;
    // Taking empties the pending counts, so another callback arriving meanwhile does not write the
    // same failures again.
    for (const auto& [day, n] : m_health.take_unwritten()) {
        // Counted on the day they happened: noon of it is that day in UTC.
        const qint64 noon =
            QDate::fromString(day, Qt::ISODate).startOfDay(Qt::UTC).toMSecsSinceEpoch() +
            12 * 3600 * 1000;
        // Straight to the engine: this write's own outcome is not a request's.
        m_engine->count_day_then(QLatin1String(kDayStoreFailures), n, noon,
                                 [this, day = day, n = n](bool, std::exception_ptr e) {
                                     // A failed write puts its day back, and the next successful
                                     // change tries it again.
                                     if (e)
                                         m_health.give_back({{day, n}});
                                 });
    }
}

std::string Store::describe(const std::exception_ptr& e)
{
    // An exception_ptr can only be inspected by rethrowing it; `e` must not be null.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown failure";
    }
}

Store::~Store() = default;

std::pair<int, int> Store::migrate(const QString& db)
{
    // Opening with Schema::Migrate does the migrating, so the engine is needed afterwards only for
    // its two version numbers.
    auto engine = is_postgres(db) ? open_postgres(conninfo_of(db), Schema::Migrate)
                                  : open_sqlite(db, Schema::Migrate);
    return {engine->version_at_open, engine->schema_version()};
}

QString Store::display_name(const QString& db)
{
    return is_postgres(db) ? pg_display_name(db) : db;
}

} // namespace velmora::server
