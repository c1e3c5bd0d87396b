#pragma once
// The SQLite store's schema: its migrations and its version.
#include "store/sqlite_conn.h"
#include "store/store.h"

namespace velmora::server {

// Brings the schema of `db` up to date (or refuses it, see schema_mismatch); returns the
// version found. Throws StoreError.
int migrate_sqlite(SqliteConn& db, Store::Schema schema);
int sqlite_schema_version(SqliteConn& db);

} // namespace velmora::server
