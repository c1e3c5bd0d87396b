#pragma once
// The schema's migrations, the same way on every engine: each engine keeps its ordered
// list of steps (entry i brings the schema from version i to i + 1) and gives this driver
// its way to run them.
#include "store/store.h"

#include <span>
#include <string>

namespace velmora::server {

// One engine's connection, as the driver needs it.
class SchemaAccess {
public:
    virtual ~SchemaAccess() = default;
    // Several statements without parameters. Throws StoreError.
    virtual void run_script(const char* sql) = 0;
    // The version of the schema as it is; 0 for an empty database.
    virtual int read_version() = 0;
    // Ends the open transaction without its changes; never throws.
    virtual void roll_back() noexcept = 0;
};

// In one transaction, opened by the script `begin`: reads the version, refuses a schema
// this build cannot use (see schema_mismatch), applies the missing steps and records the
// new version. Returns the version found. Throws StoreError.
int migrate_schema(SchemaAccess& db, const char* begin, std::span<const char* const> steps,
                   Store::Schema schema);

// The message for a schema that this build cannot use; empty when it can.
std::string schema_mismatch(int found, Store::Schema schema);

} // namespace velmora::server
