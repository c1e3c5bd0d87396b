#include "store/pg_schema.h"

#include "store/migrations.h"

namespace velmora::server {

namespace {

// Ordered migrations; entry i brings the schema from version i to i + 1.
const char* const kPgMigrations[] = {
    // 0 -> 1
    "CREATE TABLE installs (install_id BYTEA PRIMARY KEY, first_seen BYTEA NOT NULL,"
    " last_seen BYTEA NOT NULL, count BIGINT NOT NULL, peer BYTEA NOT NULL);"
    "CREATE TABLE codes (install_id BYTEA PRIMARY KEY, code BYTEA NOT NULL,"
    " issued_at BYTEA NOT NULL, expires_ms BIGINT NOT NULL);"
    "CREATE TABLE orders (id BIGSERIAL PRIMARY KEY, created_at BYTEA NOT NULL,"
    " keyword BYTEA NOT NULL, site BYTEA NOT NULL, mail BYTEA NOT NULL,"
    " install_id BYTEA NOT NULL, peer BYTEA NOT NULL, server_name BYTEA NOT NULL);",
    // 1 -> 2: several live codes per install id; an order remembers the code it used and
    // the one it issued; abuse counters.
    "ALTER TABLE codes DROP CONSTRAINT codes_pkey;"
    "ALTER TABLE codes ADD COLUMN id BIGSERIAL PRIMARY KEY;"
    "CREATE INDEX codes_by_install ON codes (install_id, id);"
    "CREATE INDEX codes_by_expiry ON codes (expires_ms);"
    "ALTER TABLE orders ADD COLUMN used_code BYTEA NOT NULL DEFAULT '',"
    " ADD COLUMN next_code BYTEA NOT NULL DEFAULT '';"
    "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
    "CREATE TABLE limits (key BYTEA PRIMARY KEY, window_start BIGINT NOT NULL,"
    " count BIGINT NOT NULL);",
    // 2 -> 3: the embedded store's layout changed; this one's did not.
    "SELECT 1;",
    // 3 -> 4: the texts become text columns (UTF-8), readable by the operator's own SQL; a
    // NUL that an old row holds (no request brings one any more) becomes U+FFFD, counted in
    // text_migration. Orders are worked: status, note, who changed them last and when, and a
    // history; the console's password.
    "CREATE OR REPLACE FUNCTION pg_temp.velmora_text(b bytea, OUT t text, OUT nuls int)"
    " LANGUAGE plpgsql IMMUTABLE AS $f$ DECLARE p int; BEGIN nuls := 0; LOOP"
    " p := position('\\x00'::bytea IN b); EXIT WHEN p = 0;"
    " b := overlay(b PLACING '\\xefbfbd'::bytea FROM p FOR 1); nuls := nuls + 1; END LOOP;"
    " t := convert_from(b, 'UTF8'); END $f$;"
    "CREATE TABLE text_migration (nul_characters BIGINT NOT NULL);"
    "INSERT INTO text_migration SELECT 0"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(install_id)).nuls), 0) FROM installs)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(first_seen)).nuls), 0) FROM installs)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(last_seen)).nuls), 0) FROM installs)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(peer)).nuls), 0) FROM installs)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(install_id)).nuls), 0) FROM codes)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(code)).nuls), 0) FROM codes)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(issued_at)).nuls), 0) FROM codes)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(created_at)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(keyword)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(site)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(mail)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(install_id)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(peer)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(server_name)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(used_code)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(next_code)).nuls), 0) FROM orders)"
    " + (SELECT coalesce(sum((pg_temp.velmora_text(key)).nuls), 0) FROM limits)"
    ";"
    "ALTER TABLE orders ALTER COLUMN used_code DROP DEFAULT,"
    " ALTER COLUMN next_code DROP DEFAULT;"
    "ALTER TABLE installs"
    " ALTER COLUMN install_id TYPE text USING (pg_temp.velmora_text(install_id)).t,"
    " ALTER COLUMN first_seen TYPE text USING (pg_temp.velmora_text(first_seen)).t,"
    " ALTER COLUMN last_seen TYPE text USING (pg_temp.velmora_text(last_seen)).t,"
    " ALTER COLUMN peer TYPE text USING (pg_temp.velmora_text(peer)).t;"
    "ALTER TABLE codes"
    " ALTER COLUMN install_id TYPE text USING (pg_temp.velmora_text(install_id)).t,"
    " ALTER COLUMN code TYPE text USING (pg_temp.velmora_text(code)).t,"
    " ALTER COLUMN issued_at TYPE text USING (pg_temp.velmora_text(issued_at)).t;"
    "ALTER TABLE orders"
    " ALTER COLUMN created_at TYPE text USING (pg_temp.velmora_text(created_at)).t,"
    " ALTER COLUMN keyword TYPE text USING (pg_temp.velmora_text(keyword)).t,"
    " ALTER COLUMN site TYPE text USING (pg_temp.velmora_text(site)).t,"
    " ALTER COLUMN mail TYPE text USING (pg_temp.velmora_text(mail)).t,"
    " ALTER COLUMN install_id TYPE text USING (pg_temp.velmora_text(install_id)).t,"
    " ALTER COLUMN peer TYPE text USING (pg_temp.velmora_text(peer)).t,"
    " ALTER COLUMN server_name TYPE text USING (pg_temp.velmora_text(server_name)).t,"
    " ALTER COLUMN used_code TYPE text USING (pg_temp.velmora_text(used_code)).t,"
    " ALTER COLUMN next_code TYPE text USING (pg_temp.velmora_text(next_code)).t;"
    "ALTER TABLE limits"
    " ALTER COLUMN key TYPE text USING (pg_temp.velmora_text(key)).t;"
    "ALTER TABLE orders ALTER COLUMN used_code SET DEFAULT '',"
    " ALTER COLUMN next_code SET DEFAULT '',"
    " ADD COLUMN status text NOT NULL DEFAULT 'new', ADD COLUMN note text NOT NULL DEFAULT '',"
    " ADD COLUMN changed_by text NOT NULL DEFAULT '', ADD COLUMN changed_at text NOT NULL"
    " DEFAULT '';"
    "CREATE INDEX orders_by_created ON orders (created_at);"
    "CREATE TABLE order_history (id BIGSERIAL PRIMARY KEY,"
    " order_id BIGINT NOT NULL REFERENCES orders (id), at text NOT NULL, by text NOT NULL,"
    " status text NOT NULL, note text NOT NULL);"
    "CREATE INDEX order_history_by_order ON order_history (order_id, id);"
    "CREATE TABLE console_login (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " password_hash text NOT NULL, set_at text NOT NULL, set_by text NOT NULL);",
    // 4 -> 5: a code belongs to the address group that asked for it. (In parentheses: two
    // pieces alone read to clang as a missing comma.)
    ("ALTER TABLE codes ADD COLUMN peer text NOT NULL DEFAULT '';"
     "CREATE INDEX codes_by_owner ON codes (install_id, peer, id);"),
    // 5 -> 6: what happened each day, by kind.
    ("CREATE TABLE daily_counts (day text NOT NULL, kind text NOT NULL,"
     " count BIGINT NOT NULL, PRIMARY KEY (day, kind));"),
    // 6 -> 7: nothing here; the embedded store changed how it finds a resubmission.
    "SELECT 1;",
    // 7 -> 8: every accepted change of a content file, by file and server, to go back to.
    ("CREATE TABLE content_versions (id BIGSERIAL PRIMARY KEY, file text NOT NULL,"
     " server_name text NOT NULL, author text NOT NULL, created_at text NOT NULL,"
     " bytes bytea NOT NULL);"
     "CREATE INDEX content_versions_by_file ON content_versions (server_name, file, id);"),
    // 8 -> 9: named staff accounts (the one console password becomes the account admin),
    // their sessions by the hash of the token, and the operation log, shared by every
    // server on the database.
    ("CREATE TABLE console_accounts (name text PRIMARY KEY, role text NOT NULL,"
     " password_hash text NOT NULL, disabled BIGINT NOT NULL, created_at text NOT NULL,"
     " last_login_at text NOT NULL, last_login_peer text NOT NULL);"
     "INSERT INTO console_accounts SELECT 'admin', 'admin', password_hash, 0, set_at, '', ''"
     " FROM console_login WHERE id = 1;"
     "CREATE TABLE console_sessions (token_hash text PRIMARY KEY, account text NOT NULL,"
     " peer text NOT NULL, created_ms BIGINT NOT NULL, last_used_ms BIGINT NOT NULL);"
     "CREATE INDEX console_sessions_by_account ON console_sessions (account);"
     "CREATE TABLE audit_log (id BIGSERIAL PRIMARY KEY, at text NOT NULL, account text NOT NULL,"
     " peer text NOT NULL, kind text NOT NULL, subject text NOT NULL, detail text NOT NULL);"
     "CREATE INDEX audit_log_by_at ON audit_log (at);"),
    // 9 -> 10: how far each notification channel has got through the orders.
    ("CREATE TABLE notify_progress (channel text PRIMARY KEY, last_id BIGINT NOT NULL,"
     " updated_at text NOT NULL);"),
    // 10 -> 11: the blacklist of install ids and address groups, each change with its actor.
    ("CREATE TABLE blocks (id BIGSERIAL PRIMARY KEY, kind text NOT NULL, target text NOT NULL,"
     " reason text NOT NULL, ends_at text NOT NULL, order_id BIGINT NOT NULL,"
     " created_by text NOT NULL, created_at text NOT NULL,"
     " ended_by text NOT NULL DEFAULT '', ended_at text NOT NULL DEFAULT '');"
     "CREATE INDEX blocks_unended ON blocks (kind, target) WHERE ended_at = '';"),
    // 11 -> 12: an order, a code request, in one statement each, and the day's counts spread
    // over rows (one per connection, summed on read) so that concurrent requests do not queue
    // on one row. velmora_redeem answers 0 accepted, 1 the same order again, 2 wrong code,
    // 3 refused by a counter (nothing written), with the code the customer gets.
    ("ALTER TABLE daily_counts RENAME TO daily_count_parts;"
     "ALTER TABLE daily_count_parts ADD COLUMN part integer NOT NULL DEFAULT 0;"
     "ALTER TABLE daily_count_parts DROP CONSTRAINT daily_counts_pkey,"
     " ADD PRIMARY KEY (day, kind, part);"
     "CREATE VIEW daily_counts AS SELECT day, kind, sum(count)::bigint AS count"
     " FROM daily_count_parts GROUP BY day, kind;"
     // The connection's own row of the day's count. (PL/pgSQL, as the others: its plans are
     // kept for the session, where an SQL function's would be made on every call.)
     "CREATE FUNCTION velmora_count_day(p_day text, p_kind text, p_n bigint) RETURNS void"
     " LANGUAGE plpgsql AS $f$ BEGIN INSERT INTO daily_count_parts (day, kind, part, count)"
     " VALUES (p_day, p_kind, pg_backend_pid() % 1024, p_n) ON CONFLICT (day, kind, part)"
     " DO UPDATE SET count = daily_count_parts.count + p_n; END $f$;"
     // Whether a rule has no room; a rule of no events at all never has.
     "CREATE FUNCTION velmora_full(p_now bigint, p_keys text[], p_windows bigint[],"
     " p_maxes bigint[]) RETURNS boolean LANGUAGE plpgsql STABLE AS $f$ BEGIN"
     " RETURN EXISTS (SELECT 1 FROM unnest(p_keys, p_windows, p_maxes) AS r (k, w, m)"
     " WHERE r.m <= 0 OR EXISTS (SELECT 1 FROM limits l WHERE l.key = r.k"
     " AND l.window_start + r.w > p_now AND l.count >= r.m)); END $f$;"
     // Charges each rule, in their order. Seen with room by velmora_full: one that another
     // request filled since fails the statement (VL429), which undoes everything.
     "CREATE FUNCTION velmora_charge(p_now bigint, p_keys text[], p_windows bigint[],"
     " p_maxes bigint[]) RETURNS void LANGUAGE plpgsql AS $f$ BEGIN"
     " FOR i IN 1 .. coalesce(array_length(p_keys, 1), 0) LOOP"
     " INSERT INTO limits AS l (key, window_start, count) VALUES (p_keys[i], p_now, 1)"
     " ON CONFLICT (key) DO UPDATE SET"
     " count = CASE WHEN l.window_start + p_windows[i] <= p_now THEN 1 ELSE l.count + 1 END,"
     " window_start = CASE WHEN l.window_start + p_windows[i] <= p_now THEN p_now"
     " ELSE l.window_start END"
     " WHERE l.window_start + p_windows[i] <= p_now OR l.count < p_maxes[i];"
     " IF NOT FOUND THEN RAISE EXCEPTION 'no room' USING ERRCODE = 'VL429'; END IF;"
     " END LOOP; END $f$;"
     // A new live code. The latest `keep` of its peer stay, older ones of its own and
     // expired ones of this install id go; and at most `keep_all` over all peers, which go
     // as codes_beyond in store.cpp picks them: the oldest code of the peer holding the
     // most, or once each holds one, the newest other one. One count tells whether any of
     // that is to do (it rarely is).
     "CREATE FUNCTION velmora_add_code(p_install_id text, p_peer text, p_code text,"
     " p_issued_at text, p_now bigint, p_expires bigint, p_keep integer, p_keep_all integer)"
     " RETURNS void LANGUAGE plpgsql AS $f$"
     " DECLARE added bigint; gone bigint; total bigint; own bigint; expired bigint; BEGIN"
     " INSERT INTO codes (install_id, code, issued_at, expires_ms, peer)"
     " VALUES (p_install_id, p_code, p_issued_at, p_expires, p_peer) RETURNING id INTO added;"
     " SELECT count(*), count(*) FILTER (WHERE peer = p_peer),"
     " count(*) FILTER (WHERE expires_ms <= p_now) INTO total, own, expired"
     " FROM codes WHERE install_id = p_install_id;"
     " IF own > greatest(p_keep, 1) OR expired > 0 THEN"
     " DELETE FROM codes WHERE install_id = p_install_id AND (expires_ms <= p_now OR"
     " (peer = p_peer AND id < (SELECT id FROM codes WHERE install_id = p_install_id"
     " AND peer = p_peer ORDER BY id DESC LIMIT 1 OFFSET greatest(p_keep, 1) - 1)));"
     " SELECT count(*) INTO total FROM codes WHERE install_id = p_install_id;"
     " END IF;"
     " WHILE total > greatest(p_keep_all, 1) LOOP"
     " SELECT h.id INTO gone FROM (SELECT id, count(*) OVER (PARTITION BY peer) AS n"
     " FROM codes WHERE install_id = p_install_id) h WHERE h.id <> added"
     " ORDER BY CASE WHEN h.n > 1 THEN h.n ELSE 0 END DESC,"
     " CASE WHEN h.n > 1 THEN h.id ELSE -h.id END LIMIT 1;"
     " EXIT WHEN gone IS NULL;"
     " DELETE FROM codes WHERE id = gone;"
     " total := total - 1;"
     " END LOOP; END $f$;"
     // Every lookup of codes_by_install is served by codes_by_owner (install_id, peer, id)
     // as well; one index fewer to write for every code.
     "DROP INDEX codes_by_install;"
     // A code request: false when a counter refused it, and then nothing is written.
     "CREATE FUNCTION velmora_issue_code(p_now bigint, p_keys text[], p_windows bigint[],"
     " p_maxes bigint[], p_install_id text, p_peer text, p_code text, p_issued_at text,"
     " p_expires bigint, p_keep integer, p_keep_all integer, p_day text, p_kind text)"
     " RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN"
     " IF velmora_full(p_now, p_keys, p_windows, p_maxes) THEN RETURN false; END IF;"
     " PERFORM velmora_add_code(p_install_id, p_peer, p_code, p_issued_at, p_now, p_expires,"
     " p_keep, p_keep_all);"
     // The rows many requests share, last: locked for the least time before the commit.
     " PERFORM velmora_charge(p_now, p_keys, p_windows, p_maxes);"
     " PERFORM velmora_count_day(p_day, p_kind, 1);"
     " RETURN true; END $f$;"
     // An order. Every counter (the order's and the wrong code's) must have room; the
     // order's are charged when it is taken, the wrong code's when the code is wrong.
     "CREATE FUNCTION velmora_redeem(p_now bigint, p_order_keys text[],"
     " p_order_windows bigint[], p_order_maxes bigint[], p_wrong_keys text[],"
     " p_wrong_windows bigint[], p_wrong_maxes bigint[], p_install_id text, p_code text,"
     " p_next_code text, p_code_peer text, p_expires bigint, p_keep integer,"
     " p_keep_all integer, p_created_at text, p_day text, p_kind text, p_keyword text,"
     " p_site text, p_mail text, p_peer text, p_server_name text,"
     " OUT outcome integer, OUT answer text) LANGUAGE plpgsql AS $f$ BEGIN"
     " IF velmora_full(p_now, p_order_keys || p_wrong_keys, p_order_windows || p_wrong_windows,"
     " p_order_maxes || p_wrong_maxes) THEN outcome := 3; RETURN; END IF;"
     // The row lock of the DELETE makes a second taker wait for the first one's commit,
     // then find the code gone.
     " DELETE FROM codes WHERE install_id = p_install_id AND code = p_code"
     " AND expires_ms > p_now;"
     " IF FOUND THEN"
     " INSERT INTO orders (created_at, keyword, site, mail, install_id, peer, server_name,"
     " used_code, next_code) VALUES (p_created_at, p_keyword, p_site, p_mail, p_install_id,"
     " p_peer, p_server_name, p_code, p_next_code);"
     " PERFORM velmora_add_code(p_install_id, p_code_peer, p_next_code, p_created_at, p_now,"
     " p_expires, p_keep, p_keep_all);"
     " PERFORM velmora_charge(p_now, p_order_keys, p_order_windows, p_order_maxes);"
     " PERFORM velmora_count_day(p_day, p_kind, 1);"
     " outcome := 0; answer := p_next_code; RETURN; END IF;"
     // The same order again: its reply was lost, or it failed. Its row is written once
     // more, unchanged: the order may stand on this primary alone (a commit whose wait for
     // the synchronous standby was cut short), and this commit then waits for the standby
     // too. (A commit that wrote nothing would not wait.)
     " UPDATE orders SET next_code = next_code WHERE id = (SELECT id FROM orders"
     " WHERE install_id = p_install_id AND used_code = p_code AND keyword = p_keyword"
     " AND site = p_site AND mail = p_mail ORDER BY id DESC LIMIT 1) RETURNING next_code"
     " INTO answer;"
     " IF FOUND THEN outcome := 1; RETURN; END IF;"
     " PERFORM velmora_charge(p_now, p_wrong_keys, p_wrong_windows, p_wrong_maxes);"
     " outcome := 2; END $f$;"),
    // 12 -> 13: the day's row of a kind holds only what has no hour: the refusals' hours
    // were counted in it too and come out of it (a row of its own, the parts summed).
    ("CREATE TEMPORARY TABLE refusals_left ON COMMIT DROP AS SELECT d.day,"
     " d.n - coalesce(h.n, 0) AS n FROM (SELECT day, sum(count) AS n FROM daily_count_parts"
     " WHERE kind = 'refusals' GROUP BY day) d LEFT JOIN (SELECT day, sum(count) AS n"
     " FROM daily_count_parts WHERE kind ~ '^refusals at [0-2][0-9]$' GROUP BY day) h"
     " USING (day);"
     "DELETE FROM daily_count_parts WHERE kind = 'refusals';"
     "INSERT INTO daily_count_parts (day, kind, part, count)"
     " SELECT day, 'refusals', 0, n FROM refusals_left WHERE n > 0;"),
    // 13 -> 14: an order is assigned to a staff account (empty: nobody) and may be hidden as
    // junk, never deleted; a history row says what else than status and note it changed.
    ("ALTER TABLE orders ADD COLUMN assigned_to text NOT NULL DEFAULT '',"
     " ADD COLUMN hidden integer NOT NULL DEFAULT 0;"
     "ALTER TABLE order_history ADD COLUMN detail text NOT NULL DEFAULT '';"),
    // 14 -> 15: the index of codes by expiry goes: the planner joined it to the install id's
    // index for an order's code (every live code in one bitmap, on every order), and the pass
    // once a minute reads the codes whole as fast. The order and code functions read through
    // plain index scans only: a bitmap scan never marks the dead entries it meets, so every
    // code an install id ever had was read again on each of its orders until a VACUUM, and an
    // install id's orders slowed down by the minute. An order whose code was its own address
    // group's swaps one live code for another: the counts it would check stay the same.
    ("DROP INDEX IF EXISTS codes_by_expiry;"
     "ALTER FUNCTION velmora_issue_code SET enable_bitmapscan = off;"
     "CREATE OR REPLACE FUNCTION velmora_redeem(p_now bigint, p_order_keys text[],"
     " p_order_windows bigint[], p_order_maxes bigint[], p_wrong_keys text[],"
     " p_wrong_windows bigint[], p_wrong_maxes bigint[], p_install_id text, p_code text,"
     " p_next_code text, p_code_peer text, p_expires bigint, p_keep integer,"
     " p_keep_all integer, p_created_at text, p_day text, p_kind text, p_keyword text,"
     " p_site text, p_mail text, p_peer text, p_server_name text,"
     " OUT outcome integer, OUT answer text) LANGUAGE plpgsql SET enable_bitmapscan = off"
     " AS $f$ DECLARE owner text; BEGIN"
     " IF velmora_full(p_now, p_order_keys || p_wrong_keys, p_order_windows || p_wrong_windows,"
     " p_order_maxes || p_wrong_maxes) THEN outcome := 3; RETURN; END IF;"
     " DELETE FROM codes WHERE install_id = p_install_id AND code = p_code"
     " AND expires_ms > p_now RETURNING peer INTO owner;"
     " IF FOUND THEN"
     " INSERT INTO orders (created_at, keyword, site, mail, install_id, peer, server_name,"
     " used_code, next_code) VALUES (p_created_at, p_keyword, p_site, p_mail, p_install_id,"
     " p_peer, p_server_name, p_code, p_next_code);"
     " IF owner = p_code_peer THEN"
     " INSERT INTO codes (install_id, code, issued_at, expires_ms, peer)"
     " VALUES (p_install_id, p_next_code, p_created_at, p_expires, p_code_peer);"
     " ELSE"
     " PERFORM velmora_add_code(p_install_id, p_code_peer, p_next_code, p_created_at, p_now,"
     " p_expires, p_keep, p_keep_all);"
     " END IF;"
     " PERFORM velmora_charge(p_now, p_order_keys, p_order_windows, p_order_maxes);"
     " PERFORM velmora_count_day(p_day, p_kind, 1);"
     " outcome := 0; answer := p_next_code; RETURN; END IF;"
     " UPDATE orders SET next_code = next_code WHERE id = (SELECT id FROM orders"
     " WHERE install_id = p_install_id AND used_code = p_code AND keyword = p_keyword"
     " AND site = p_site AND mail = p_mail ORDER BY id DESC LIMIT 1) RETURNING next_code"
     " INTO answer;"
     " IF FOUND THEN outcome := 1; RETURN; END IF;"
     " PERFORM velmora_charge(p_now, p_wrong_keys, p_wrong_windows, p_wrong_maxes);"
     " outcome := 2; END $f$;"),
};
// Six entries, so kSchemaVersion must be 6; a new step needs both a new entry at the end and a
// raised constant, or the build stops. This also catches a comma lost between two entries, which
// would join their strings into one step and leave the array one short.
static_assert(std::size(kPgMigrations) == kSchemaVersion);

// Any number, the same in every server ("velmora" in ASCII): migrations run one at a time.
const char* const kBeginMigration = "BEGIN; SELECT pg_advisory_xact_lock(33325563618751073)";

// Lets migrate_schema work on a PostgreSQL connection through the SchemaAccess interface. All
// calls go to the same connection, so a version read during a migration sees what the open
// transaction has changed so far.
class PgSchema : public SchemaAccess {
public:
    explicit PgSchema(PGconn* c) : m_c(c) {}
    // The full qualification is needed: inside the class the plain name finds this one-argument
    // member, which hides the namespace function.
    void run_script(const char* sql) override { velmora::server::run_script(m_c, sql); }
    int read_version() override { return pg_schema_version(m_c); }
    // The result of run_quietly is dropped, so a caller does not learn here whether the ROLLBACK
    // went through.
    void roll_back() noexcept override { run_quietly(m_c, "ROLLBACK"); }

private:
    // Borrowed, never closed here. PgEngine's constructor owns the connection and gives it to the
    // pool only after migrate_pg has returned, when this object is already gone.
    PGconn* m_c;
};

} // namespace

// Works on a database of any age, an empty one included, and changes nothing. The result is also
// the index of the next migration to apply: at 4, entries 4 and 5 are left to reach 6.
int pg_schema_version(PGconn* c)
{
    // to_regclass gives NULL for a table that does not exist, where selecting from it would raise
    // an error and abort the transaction this runs in, be it a migration's or the one
    // PgEngine::schema_version opens.
    if (run(c, "SELECT 1 WHERE to_regclass('schema_version') IS NOT NULL").rows() > 0) {
        // The highest recorded version counts. max over an empty table is NULL, which coalesce
        // turns into 0, so a table without rows reads as version 0 and orders is not looked at.
        Result r = run(c, "SELECT coalesce(max(version), 0)::bigint FROM schema_version");
        return int(r.integer(0, 0));
    }
    // The first migration creates orders but no schema_version, so orders on its own means version
    // 1. With neither table the database is new: 0, and every migration applies.
    return run(c, "SELECT 1 WHERE to_regclass('orders') IS NOT NULL").rows() > 0 ? 1 : 0;
}

// Called by PgEngine's constructor before its worker threads start, so no job runs against a
// half-migrated schema from this process. The engine keeps the returned number as version_at_open.
int migrate_pg(PGconn* c, Store::Schema schema)
{
    PgSchema access(c);
    // The advisory lock in kBeginMigration belongs to the transaction, so commit or rollback frees
    // it without an unlock call, and a server that dies midway does not keep the others waiting
    // once its session ends.
    return migrate_schema(access, kBeginMigration, kPgMigrations, schema);
}

} // namespace velmora::server
