#pragma once
// The PostgreSQL store's schema: its migrations and its version.
#include "store/pg_conn.h"
#include "store/store.h"

namespace velmora::server {

// Brings the schema up to date (or refuses it, see schema_mismatch), one server at a time;
// returns the version found. Throws StoreError.
int migrate_pg(PGconn* c, Store::Schema schema);
int pg_schema_version(PGconn* c);

} // namespace velmora::server
