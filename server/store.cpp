/*
 * Puts a blocking and a callback form of the store's work in front of one engine. The database
 * address picks that engine when a Store is built: PostgreSQL for two prefixes, SQLite for
 * everything else. The _then methods here run the blocking method on the calling thread and hand
 * its result or exception to the callback before they return.
 */
#include "store.h"

#include <QDateTime>

namespace velmora::server {

QString iso_time(qint64 ms)
{
    // Zero gives 1970-01-01T00:00:00.000Z. UTC and the fixed three decimals let times with
    // four-digit years sort as text in time order.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

std::string schema_mismatch(int found, Store::Schema schema)
{
    if (found > kSchemaVersion)
        return "the database has schema version " + std::to_string(found) +
               ", newer than this server's " + std::to_string(kSchemaVersion) +
               "; run a newer velmora_server";
    // Under Schema::Migrate an older version passes, as its steps are still to run. If
    // kSchemaVersion were 3, version 2 would be refused for Current and accepted for Migrate, and
    // version 4 refused for both.
    if (schema == Store::Schema::Current && found < kSchemaVersion)
        return "the database has schema version " + std::to_string(found) + ", older than " +
               std::to_string(kSchemaVersion) + "; run \"velmora_server migrate\" first";
    return {};
}

namespace {

template <class T, class F> void answer(const StoreEngine::Then<T>& then, F call)
{
    T value{};
    try {
        value = call();
    } catch (...) {
        then(T{}, std::current_exception());
        return;
    }
    // Outside the try, so that an exception from the callback itself is not caught above and does
    // not call it a second time.
    then(std::move(value), nullptr);
}

} // namespace

void StoreEngine::record_report_then(const QString& install_id, const QString& peer, qint64 now_ms,
                                     Then<bool> then)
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
    // Case matters, and a file path that begins this way is taken for an address.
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

Store::Store(const QString& db, Schema schema)
    : m_engine(is_postgres(db) ? open_postgres(conninfo_of(db), schema) : open_sqlite(db, schema))
{}

Store::~Store() = default;

std::pair<int, int> Store::migrate(const QString& db)
{
    auto engine = is_postgres(db) ? open_postgres(conninfo_of(db), Schema::Migrate)
                                  : open_sqlite(db, Schema::Migrate);
    return {engine->version_at_open, engine->schema_version()};
}

void Store::set_code(const QString& install_id, const QString& code, qint64 now_ms,
                     qint64 expires_ms, int keep)
{
    CodeIssue issue;
    issue.install_id = install_id;
    issue.code = code;
    issue.now_ms = now_ms;
    issue.expires_ms = expires_ms;
    issue.keep = keep;
    m_engine->issue_code(issue);
}

bool Store::redeem_code(const QString& code, const QString& next_code, qint64 expires_ms,
                        const Order& order, qint64 now_ms)
{
    Redemption r;
    r.code = code;
    r.next_code = next_code;
    r.expires_ms = expires_ms;
    r.now_ms = now_ms;
    r.order = order;
    // Every other outcome becomes false; redeem_then hands over the whole RedeemResult.
    return m_engine->redeem(r).outcome == Outcome::Accepted;
}

std::optional<QString> Store::live_code(const QString& install_id, qint64 now_ms)
{
    const std::vector<QString> codes = m_engine->live_codes(install_id, now_ms);
    if (codes.empty())
        return std::nullopt;
    return codes.front();
}

} // namespace velmora::server
