#include "pg_schema.h"

#include "migrations.h"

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
};
static_assert(std::size(kPgMigrations) == kSchemaVersion);

// Any number, the same in every server ("velmora" in ASCII): migrations run one at a time.
const char* const kBeginMigration = "BEGIN; SELECT pg_advisory_xact_lock(33325563618751073)";

class PgSchema : public SchemaAccess {
public:
    explicit PgSchema(PGconn* c) : m_c(c) {}
    void run_script(const char* sql) override { velmora::server::run_script(m_c, sql); }
    int read_version() override { return pg_schema_version(m_c); }
    void roll_back() noexcept override { run_quietly(m_c, "ROLLBACK"); }

private:
    PGconn* m_c;
};

} // namespace

int pg_schema_version(PGconn* c)
{
    if (run(c, "SELECT 1 WHERE to_regclass('schema_version') IS NOT NULL").rows() > 0) {
        Result r = run(c, "SELECT coalesce(max(version), 0)::bigint FROM schema_version");
        return int(r.integer(0, 0));
    }
    return run(c, "SELECT 1 WHERE to_regclass('orders') IS NOT NULL").rows() > 0 ? 1 : 0;
}

int migrate_pg(PGconn* c, Store::Schema schema)
{
    PgSchema access(c);
    return migrate_schema(access, kBeginMigration, kPgMigrations, schema);
}

} // namespace velmora::server
