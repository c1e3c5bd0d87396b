#pragma once
// The pieces of SQL both engines' console queries share: the filter of the orders list.
#include "admin/console_data.h"

#include <QString>
#include <QTimeZone>
#include <QVariant>

#include <vector>

namespace velmora::server::admin {

// "WHERE ..." (or "") for `q`, with its values in order. `placeholder(n)` writes the n-th
// (1-based) parameter as the engine wants it; `like` is the engine's case-blind match of
// ASCII letters.
struct OrderFilterSql {
    QString where;
    std::vector<QVariant> values;
    // Adds a value; its placeholder.
    QString add(const QVariant& v, QString (*placeholder)(int))
    {
        values.push_back(v);
        return placeholder(int(values.size()));
    }
};
OrderFilterSql order_filter_sql(const OrderQuery& q, QString (*placeholder)(int), const char* like);
// " ORDER BY ..." for the sort of `q`, from a fixed list: the key's text never reaches the SQL.
// `binary` makes the engine compare texts by their bytes, so that both engines agree.
QString order_by_sql(const OrderQuery& q, const char* binary);
// What a batch sets, $4 the value, $2 by and $3 at, from a fixed list.
QString batch_set_sql(BatchAction action);
// Which orders a batch changes besides those it names: a note is added only where the
// note stays within kMaxNote.
QString batch_condition_sql(BatchAction action);
// The statements of a batch, for each order: $1 the order, $2 by, $3 at, $4 the value.
QString batch_update_sql(BatchAction action);
// The history row copies the order as the update left it; $4 is the row's detail.
inline constexpr const char* kBatchHistoryQuery =
    "INSERT INTO order_history (order_id, at, by, status, note, detail)"
    " SELECT id, $3, $2, status, note, $4 FROM orders WHERE id = $1";
// What a batch's rows say: the history's detail and the operation log's, and the value $4
// of its update.
QString batch_history_detail(const OrderBatch& b);
QString batch_audit_detail(const OrderBatch& b);
QVariant batch_value(const OrderBatch& b);
// A row of daily_counts: a UTC day, a kind, a count.
struct DayCountRow {
    QString day, kind;
    qint64 count = 0;
};
// Adds the rows of daily_counts to `days`, the days of `zone`: a row of an hour to the day of
// `zone` that hour starts in, a row of a day without hours (stored before the hours were) to
// the day of the same date. A zone whose offset is not whole hours puts the hour its
// midnight falls in on one side. The orders are counted from the orders themselves and are
// not taken here.
void add_day_counts(std::vector<DayCounts>& days, const std::vector<DayCountRow>& rows,
                    const QTimeZone& zone);
// The UTC days whose rows may fall on the days `first` to `last` of any zone.
inline constexpr const char* kDayCountsQuery =
    "SELECT day, kind, count FROM daily_counts WHERE day >= $1 AND day <= $2";
QString first_utc_day(QDate first);
QString last_utc_day(QDate last);
// The figures both engines read with the same words.
inline constexpr const char* kOrdersByStatusQuery =
    "SELECT status, count(*) FROM orders GROUP BY status ORDER BY status";
inline constexpr const char* kOrdersByServerQuery =
    "SELECT server_name, count(*) FROM orders GROUP BY server_name ORDER BY server_name";
inline constexpr const char* kReplacedNulQuery =
    "SELECT coalesce(sum(nul_characters), 0) FROM text_migration";
// The content versions, in words both engines read alike ($n: Query makes it ?n for SQLite).
inline constexpr const char* kNewestVersionQuery =
    "SELECT bytes FROM content_versions WHERE server_name = $1 AND file = $2"
    " ORDER BY id DESC LIMIT 1";
inline constexpr const char* kPruneVersionsQuery =
    "DELETE FROM content_versions WHERE server_name = $1 AND file = $2 AND id NOT IN"
    " (SELECT id FROM content_versions WHERE server_name = $1 AND file = $2"
    " ORDER BY id DESC LIMIT $3)";
inline constexpr const char* kVersionsQuery =
    "SELECT id, file, server_name, author, created_at, length(bytes) FROM content_versions"
    " WHERE server_name = $1 AND file = $2 ORDER BY id DESC";
// The accounts, their sessions and the operation log, in words both engines read alike.
inline constexpr const char* kAccountColumns =
    "name, role, password_hash, disabled, created_at, last_login_at, last_login_peer";
inline constexpr const char* kAddAccountQuery =
    "INSERT INTO console_accounts (name, role, password_hash, disabled, created_at,"
    " last_login_at, last_login_peer) VALUES ($1, $2, $3, 0, $4, '', '')"
    " ON CONFLICT (name) DO NOTHING";
inline constexpr const char* kSetPasswordQuery =
    "UPDATE console_accounts SET password_hash = $2 WHERE name = $1";
inline constexpr const char* kSetDisabledQuery =
    "UPDATE console_accounts SET disabled = $2 WHERE name = $1";
inline constexpr const char* kEndAccountSessionsQuery =
    "DELETE FROM console_sessions WHERE account = $1";
inline constexpr const char* kNoteLoginQuery =
    "UPDATE console_accounts SET last_login_at = $2, last_login_peer = $3 WHERE name = $1";
inline constexpr const char* kAddSessionQuery =
    "INSERT INTO console_sessions (token_hash, account, peer, created_ms, last_used_ms)"
    " VALUES ($1, $2, $3, $4, $5)";
// Through the account: a disabled one has no session that counts, whatever is left.
inline constexpr const char* kSessionColumns =
    "SELECT s.token_hash, s.account, a.role, s.peer, s.created_ms, s.last_used_ms"
    " FROM console_sessions s JOIN console_accounts a ON a.name = s.account";
inline constexpr const char* kTouchSessionQuery =
    "UPDATE console_sessions SET last_used_ms = $2 WHERE token_hash = $1 AND last_used_ms < $2";
inline constexpr const char* kEndSessionQuery =
    "DELETE FROM console_sessions WHERE token_hash = $1";
inline constexpr const char* kDropSessionsQuery =
    "DELETE FROM console_sessions WHERE last_used_ms < $1 OR created_ms < $2 OR token_hash NOT IN"
    " (SELECT token_hash FROM console_sessions ORDER BY last_used_ms DESC LIMIT $3)";
inline constexpr const char* kAddAuditQuery =
    "INSERT INTO audit_log (at, account, peer, kind, subject, detail)"
    " VALUES ($1, $2, $3, $4, $5, $6)";
// "SELECT ... FROM audit_log WHERE ... ORDER BY id DESC LIMIT .. OFFSET .." for `q`, with
// its values in order.
OrderFilterSql audit_query_sql(const AuditQuery& q, QString (*placeholder)(int));

// `text` as a LIKE pattern that matches it anywhere, "\" escaping its own wildcards.
QString like_anywhere(const QString& text);

} // namespace velmora::server::admin
