#include "store/sqlite_schema.h"

#include "store/migrations.h"

namespace velmora::server {

namespace {

// Ordered migrations; entry i brings the schema from version i to i + 1. Version 1 is the
// first release's schema, which had no version table: a file with its tables and no
// version counts as version 1.
const char* const kSqliteMigrations[] = {
    // 0 -> 1
    "CREATE TABLE IF NOT EXISTS installs ("
    " install_id TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " count INTEGER NOT NULL, peer TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS codes ("
    " install_id TEXT PRIMARY KEY, code TEXT NOT NULL, issued_at TEXT NOT NULL,"
    " expires_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS orders ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,"
    " keyword TEXT NOT NULL, site TEXT NOT NULL, mail TEXT NOT NULL,"
    " install_id TEXT NOT NULL, peer TEXT NOT NULL, server_name TEXT NOT NULL);",
    // 1 -> 2: several live codes per install id; an order remembers the code it used and
    // the one it issued, so that a resubmission gets the same answer; abuse counters.
    "CREATE TABLE codes_v2 ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, install_id TEXT NOT NULL, code TEXT NOT NULL,"
    " issued_at TEXT NOT NULL, expires_ms INTEGER NOT NULL);"
    "INSERT INTO codes_v2 (install_id, code, issued_at, expires_ms)"
    " SELECT install_id, code, issued_at, expires_ms FROM codes ORDER BY issued_at;"
    "DROP TABLE codes;"
    "ALTER TABLE codes_v2 RENAME TO codes;"
    "CREATE INDEX codes_by_install ON codes (install_id);"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "ALTER TABLE orders ADD COLUMN used_code TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE orders ADD COLUMN next_code TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits ("
    " key TEXT PRIMARY KEY, window_start INTEGER NOT NULL, count INTEGER NOT NULL);",
    // 2 -> 3: fewer pages per commit. Codes are clustered by install id (no separate index);
    // orders and codes lose AUTOINCREMENT (its counter row was one more page written by
    // every order; orders are never deleted, so an id is never used twice); the keyed
    // tables keep their rows in their key's tree instead of a rowid tree and an index.
    "CREATE TABLE codes_v3 ("
    " install_id TEXT NOT NULL, id INTEGER NOT NULL, code TEXT NOT NULL,"
    " issued_at TEXT NOT NULL, expires_ms INTEGER NOT NULL,"
    " PRIMARY KEY (install_id, id)) WITHOUT ROWID;"
    "INSERT INTO codes_v3 SELECT install_id, id, code, issued_at, expires_ms FROM codes;"
    "DROP TABLE codes;"
    "ALTER TABLE codes_v3 RENAME TO codes;"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "CREATE TABLE orders_v3 ("
    " id INTEGER PRIMARY KEY, created_at TEXT NOT NULL,"
    " keyword TEXT NOT NULL, site TEXT NOT NULL, mail TEXT NOT NULL,"
    " install_id TEXT NOT NULL, peer TEXT NOT NULL, server_name TEXT NOT NULL,"
    " used_code TEXT NOT NULL DEFAULT '', next_code TEXT NOT NULL DEFAULT '');"
    "INSERT INTO orders_v3 SELECT id, created_at, keyword, site, mail, install_id, peer,"
    " server_name, used_code, next_code FROM orders ORDER BY id;"
    "DROP TABLE orders;"
    "ALTER TABLE orders_v3 RENAME TO orders;"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits_v3 ("
    " key TEXT PRIMARY KEY, window_start INTEGER NOT NULL, count INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "INSERT INTO limits_v3 SELECT key, window_start, count FROM limits;"
    "DROP TABLE limits;"
    "ALTER TABLE limits_v3 RENAME TO limits;"
    "CREATE TABLE installs_v3 ("
    " install_id TEXT PRIMARY KEY, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " count INTEGER NOT NULL, peer TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO installs_v3 SELECT install_id, first_seen, last_seen, count, peer"
    " FROM installs;"
    "DROP TABLE installs;"
    "ALTER TABLE installs_v3 RENAME TO installs;",
    // 3 -> 4: orders are worked: a status, a note, who changed them last and when, and
    // every change kept in a history; the console's password; the migration's own count of
    // characters it replaced (none here: SQLite keeps texts as sent).
    "ALTER TABLE orders ADD COLUMN status TEXT NOT NULL DEFAULT 'new';"
    "ALTER TABLE orders ADD COLUMN note TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE orders ADD COLUMN changed_by TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE orders ADD COLUMN changed_at TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX orders_by_created ON orders (created_at);"
    "CREATE TABLE order_history ("
    " id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL, at TEXT NOT NULL, by TEXT NOT NULL,"
    " status TEXT NOT NULL, note TEXT NOT NULL);"
    "CREATE INDEX order_history_by_order ON order_history (order_id, id);"
    "CREATE TABLE console_login ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), password_hash TEXT NOT NULL,"
    " set_at TEXT NOT NULL, set_by TEXT NOT NULL);"
    "CREATE TABLE text_migration (nul_characters INTEGER NOT NULL);"
    "INSERT INTO text_migration VALUES (0);",
    // 4 -> 5: a code belongs to the address group that asked for it.
    "ALTER TABLE codes ADD COLUMN peer TEXT NOT NULL DEFAULT '';",
    // 5 -> 6: what happened each day, by kind. (In parentheses: two pieces alone read to
    // clang as a missing comma.)
    ("CREATE TABLE daily_counts (day TEXT NOT NULL, kind TEXT NOT NULL,"
     " count INTEGER NOT NULL, PRIMARY KEY (day, kind)) WITHOUT ROWID;"),
    // 6 -> 7: one page fewer per order. A used code stays in its row, which names the order
    // it bought, until it would have expired: a resubmission is found there. The index of
    // every order by its code, an insert at a random place for each order, now holds only
    // the orders stored before, which are still found through it.
    ("ALTER TABLE codes ADD COLUMN order_id INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE orders ADD COLUMN found_by_index INTEGER NOT NULL DEFAULT 1;"
     "DROP INDEX orders_by_code;"
     "CREATE INDEX orders_by_code ON orders (install_id, used_code) WHERE found_by_index = 1;"),
    // 7 -> 8: every accepted change of a content file, by file and server, to go back to.
    ("CREATE TABLE content_versions (id INTEGER PRIMARY KEY, file TEXT NOT NULL,"
     " server_name TEXT NOT NULL, author TEXT NOT NULL, created_at TEXT NOT NULL,"
     " bytes BLOB NOT NULL);"
     "CREATE INDEX content_versions_by_file ON content_versions (server_name, file, id);"),
    // 8 -> 9: named staff accounts (the one console password becomes the account admin),
    // their sessions by the hash of the token, and the operation log.
    ("CREATE TABLE console_accounts (name TEXT PRIMARY KEY, role TEXT NOT NULL,"
     " password_hash TEXT NOT NULL, disabled INTEGER NOT NULL, created_at TEXT NOT NULL,"
     " last_login_at TEXT NOT NULL, last_login_peer TEXT NOT NULL) WITHOUT ROWID;"
     "INSERT INTO console_accounts SELECT 'admin', 'admin', password_hash, 0, set_at, '', ''"
     " FROM console_login WHERE id = 1;"
     "CREATE TABLE console_sessions (token_hash TEXT PRIMARY KEY, account TEXT NOT NULL,"
     " peer TEXT NOT NULL, created_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL)"
     " WITHOUT ROWID;"
     "CREATE INDEX console_sessions_by_account ON console_sessions (account);"
     "CREATE TABLE audit_log (id INTEGER PRIMARY KEY, at TEXT NOT NULL, account TEXT NOT NULL,"
     " peer TEXT NOT NULL, kind TEXT NOT NULL, subject TEXT NOT NULL, detail TEXT NOT NULL);"
     "CREATE INDEX audit_log_by_at ON audit_log (at);"),
    // 9 -> 10: how far each notification channel has got through the orders.
    ("CREATE TABLE notify_progress (channel TEXT PRIMARY KEY, last_id INTEGER NOT NULL,"
     " updated_at TEXT NOT NULL);"),
    // 10 -> 11: the blacklist of install ids and address groups, each change with its actor.
    ("CREATE TABLE blocks (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, target TEXT NOT NULL,"
     " reason TEXT NOT NULL, ends_at TEXT NOT NULL, order_id INTEGER NOT NULL,"
     " created_by TEXT NOT NULL, created_at TEXT NOT NULL,"
     " ended_by TEXT NOT NULL DEFAULT '', ended_at TEXT NOT NULL DEFAULT '');"
     "CREATE INDEX blocks_unended ON blocks (kind, target) WHERE ended_at = '';"),
    // 11 -> 12: the index of codes by expiry goes: it cost every order a page of its own, for
    // a pass once a minute that reads the (bounded) codes table whole as fast.
    "DROP INDEX IF EXISTS codes_by_expiry;",
    // 12 -> 13: the day's row of a kind holds only what has no hour: the refusals' hours
    // were counted in it too and come out of it.
    ("UPDATE daily_counts SET count = count - coalesce((SELECT sum(h.count) FROM daily_counts h"
     " WHERE h.day = daily_counts.day AND h.kind GLOB 'refusals at [0-2][0-9]'), 0)"
     " WHERE kind = 'refusals';"
     "DELETE FROM daily_counts WHERE kind = 'refusals' AND count <= 0;"),
    // 13 -> 14: an order is assigned to a staff account (empty: nobody) and may be hidden as
    // junk, never deleted; a history row says what else than status and note it changed.
    ("ALTER TABLE orders ADD COLUMN assigned_to TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE orders ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE order_history ADD COLUMN detail TEXT NOT NULL DEFAULT '';"),
    // 14 -> 15: nothing here; the shared store dropped an index this one no longer has.
    "SELECT 1;",
};
static_assert(std::size(kSqliteMigrations) == kSchemaVersion);

bool has_table(SqliteConn& db, const char* name)
{
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, QString::fromLatin1(name));
    return st.step();
}

class SqliteSchema : public SchemaAccess {
public:
    explicit SqliteSchema(SqliteConn& db) : m_db(db) {}
    void run_script(const char* sql) override { m_db.exec(sql); }
    int read_version() override { return sqlite_schema_version(m_db); }
    void roll_back() noexcept override { m_db.exec_quietly("ROLLBACK"); }

private:
    SqliteConn& m_db;
};

} // namespace

int sqlite_schema_version(SqliteConn& db)
{
    if (has_table(db, "schema_version")) {
        Statement st(db, "SELECT max(version) FROM schema_version");
        return st.step() ? int(st.integer(0)) : 0;
    }
    return has_table(db, "orders") ? 1 : 0;
}

int migrate_sqlite(SqliteConn& db, Store::Schema schema)
{
    SqliteSchema access(db);
    return migrate_schema(access, "BEGIN IMMEDIATE", kSqliteMigrations, schema);
}

} // namespace velmora::server
