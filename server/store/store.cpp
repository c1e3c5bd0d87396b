/*
 * Selects the SQLite or PostgreSQL engine by the form of the database address, and holds the rules
 * for codes, times and daily counts that both can share. A change made through Store's callback
 * methods reaches the engine with its callback wrapped; the wrapper reports the outcome to
 * m_health, and after a success write_failures turns the failures saved there into daily counts.
 * The StoreEngine defaults run the blocking call on the caller's thread and pass its result
 * through answer.
 */
#include "store/store.h"

#include "store/pg_conn.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstring>
#include <map>

namespace velmora::server {

namespace {

// Years 1970 to 9999, written by hand: every order and code takes a time, and QDateTime's
// formatting was a tenth of the store writer's work. Others go to QDateTime.
constexpr qint64 kLastMs = 253402300799999; // 9999-12-31T23:59:59.999Z

// The civil date of a day count from 1970-01-01 (H. Hinnant's days_from_civil, inverted).
void civil(qint64 days, int& y, int& m, int& d)
{
    // Counting from 0000-03-01 puts a leap day at the end of its year. Day 0 becomes 719468: era
    // 4, day 135080 in it, year 369, day 306, month index 10, hence January 1 of 369 + 1600 + 1 =
    // 1970. The divisions truncate, so the shifted count must not be negative.
    days += 719468;
    const qint64 era = days / 146097;
    const qint64 doe = days - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

// Fills exactly n places from the right, zero-padded (7 in two places is 07), and returns the
// place after them for the next write.
char* digits(char* at, qint64 v, int n)
{
    for (int i = n - 1; i >= 0; --i, v /= 10)
        at[i] = char('0' + v % 10);
    return at + n;
}

} // namespace

std::vector<qint64> codes_beyond(std::vector<HeldCode> held, int bound, qint64 stay_id)
{
    std::vector<qint64> gone;
    // stay_id has to remain, so a bound below one counts as one.
    bound = std::max(bound, 1);
    while (held.size() > size_t(bound)) {
        std::map<QString, int> per_peer;
        for (const HeldCode& h : held)
            ++per_peer[h.peer];
        // Oldest first: the first code of the largest peer is its oldest; between peers of
        // one size, the one whose oldest code is older.
        size_t pick = held.size();
        // Starting at 1 admits only peers with two or more codes, and the strict comparison keeps
        // the oldest on a tie: for peers A, B, B, A with the last as stay_id, the first A goes.
        int most = 1;
        for (size_t i = 0; i < held.size(); ++i) {
            const int n = per_peer[held[i].peer];
            if (held[i].id != stay_id && n > most) {
                most = n;
                pick = i;
            }
        }
        // Runs only when each peer holds one code: from the newest back, it takes the first that
        // is not stay_id. At least two codes are held here, so distinct ids ensure a find.
        for (size_t i = held.size(); pick == held.size() && i-- > 0;)
            if (held[i].id != stay_id)
                pick = i;
        gone.push_back(held[pick].id);
        held.erase(held.begin() + std::ptrdiff_t(pick));
    }
    return gone;
}

QString iso_time(qint64 ms)
{
    if (ms < 0 || ms > kLastMs)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    int y = 0, m = 0, d = 0;
    civil(ms / 86'400'000, y, m, d);
    const qint64 in_day = ms % 86'400'000;
    // Exactly the 24 characters written below, without a terminating zero; the length goes to
    // fromLatin1.
    char out[24];
    char* p = digits(out, y, 4);
    *p++ = '-';
    p = digits(p, m, 2);
    *p++ = '-';
    p = digits(p, d, 2);
    *p++ = 'T';
    p = digits(p, in_day / 3'600'000, 2);
    *p++ = ':';
    p = digits(p, in_day / 60'000 % 60, 2);
    *p++ = ':';
    p = digits(p, in_day / 1000 % 60, 2);
    *p++ = '.';
    p = digits(p, in_day % 1000, 3);
    *p++ = 'Z';
    return QString::fromLatin1(out, p - out);
}

QString iso_day(qint64 ms)
{
    if (ms < 0 || ms > kLastMs)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate);
    return iso_time(ms).left(10);
}

// The hour is padded to two digits because kind_and_hour accepts no other length.
QString hour_kind(const QString& kind, qint64 ms)
{
    const int hour = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).time().hour();
    return kind + QLatin1String(kAtHour) + QStringLiteral("%1").arg(hour, 2, 10, QChar(u'0'));
}

std::pair<QString, int> kind_and_hour(const QString& kind)
{
    // Splitting at the last separator lets a kind contain one itself. "refusals at 13" gives
    // "refusals" and 13; "refusals at 24" comes back whole with -1.
    const qsizetype at = kind.lastIndexOf(QLatin1String(kAtHour));
    const QString digits = at < 0 ? QString() : kind.mid(at + qsizetype(strlen(kAtHour)));
    bool ok = false;
    const int hour = digits.size() == 2 ? digits.toInt(&ok) : -1;
    if (!ok || hour < 0 || hour > 23)
        return {kind, -1};
    return {kind.left(at), hour};
}

std::vector<DayCount> by_utc_day(const std::vector<DayCount>& rows)
{
    // The map's order gives the result its order. On one day, 2 "refusals" and 3 "refusals at 09"
    // become one row of 5.
    std::map<std::pair<QString, QString>, qint64> days;
    for (const DayCount& r : rows)
        days[{r.day, kind_and_hour(r.kind).first}] += r.count;
    std::vector<DayCount> out;
    for (const auto& [key, n] : days)
        out.push_back({key.first, key.second, n});
    return out;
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
    // False with no exception is a counter's refusal; false with one is a failure.
    answer<bool>(then, [&] { return issue_code(issue); });
}

void StoreEngine::redeem_then(const Redemption& r, Then<RedeemResult> then)
{
    answer<RedeemResult>(then, [&] { return redeem(r); });
}

bool Store::is_postgres(const QString& db)
{
    // The colon is part of the test, so a file named "postgres.db" still opens as SQLite.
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
    if (!m_health.has_unwritten() || m_health.failing())
        return;
    // Each count is stored under the time it was saved with, so it lands in the hour of the
    // failures, not of this write.
    for (const auto& [hour, n] : m_health.take_unwritten()) {
        // Straight to the engine: this write's own outcome is not a request's.
        m_engine->count_day_then(hour_kind(QLatin1String(kDayStoreFailures), hour), n, hour,
                                 [this, hour = hour, n = n](bool, std::exception_ptr e) {
                                     // Returned under the same hour, the count waits for a later
                                     // call.
                                     if (e)
                                         m_health.give_back({{hour, n}});
                                 });
    }
}

std::string Store::describe(const std::exception_ptr& e)
{
    // Rethrowing is how the exception's type is reached; e must not be null.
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
    auto engine = is_postgres(db) ? open_postgres(conninfo_of(db), Schema::Migrate)
                                  : open_sqlite(db, Schema::Migrate);
    return {engine->version_at_open, engine->schema_version()};
}

QString Store::display_name(const QString& db)
{
    return is_postgres(db) ? pg_display_name(db) : db;
}

} // namespace velmora::server
