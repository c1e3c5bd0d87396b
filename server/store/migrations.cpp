/*
 * Moves a database from the schema version it has to kSchemaVersion, knowing the engine only
 * through SchemaAccess and the scripts passed in. The version is read after the begin script, and
 * schema_mismatch judges it before a step runs; its text becomes the StoreError. A failure from
 * there on rolls back and is thrown on, so steps and version record are kept together or not at
 * all.
 */
#include "store/migrations.h"

namespace velmora::server {

std::string schema_mismatch(int found, Store::Schema schema)
{
    if (found > kSchemaVersion)
        return "the database has schema version " + std::to_string(found) +
               ", newer than this server's " + std::to_string(kSchemaVersion) +
               "; run a newer velmora_server";
    if (schema == Store::Schema::Current && found < kSchemaVersion)
        return "the database has schema version " + std::to_string(found) + ", older than " +
               std::to_string(kSchemaVersion) + "; run \"velmora_server migrate\" first";
    return {};
}

int migrate_schema(SchemaAccess& db, const char* begin, std::span<const char* const> steps,
                   Store::Schema schema)
{
    // Checked before the transaction opens; it also keeps steps[v] below within the list.
    if (steps.size() != size_t(kSchemaVersion))
        throw StoreError("the migrations do not reach schema version " +
                         std::to_string(kSchemaVersion));
    db.run_script(begin);
    try {
        const int found = db.read_version();
        const std::string refusal = schema_mismatch(found, schema);
        if (!refusal.empty())
            throw StoreError(refusal);
        // A database at version 2 starts with steps[2], which brings it to 3.
        for (int v = found; v < kSchemaVersion; ++v)
            db.run_script(steps[size_t(v)]);
        if (found < kSchemaVersion) {
            // The version is this build's own number, not outside input.
            const std::string record =
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
                "DELETE FROM schema_version;"
                "INSERT INTO schema_version (version) VALUES (" +
                std::to_string(kSchemaVersion) + ");";
            db.run_script(record.c_str());
        }
        db.run_script("COMMIT");
        return found;
    } catch (...) {
        db.roll_back();
        throw;
    }
}

} // namespace velmora::server
