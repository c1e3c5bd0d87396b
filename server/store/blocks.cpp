#include "store/blocks.h"

#include "store/blocks_sql.h"

#include <QDateTime>

namespace velmora::server {

qint64 block_end_ms(const QString& stored)
{
    if (stored.isEmpty())
        return 0;
    const QDateTime t = QDateTime::fromString(stored, Qt::ISODateWithMs);
    // A text that is no time (written by hand) ends nothing: the block holds until ended.
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

QString stored_end(const Block& b)
{
    return b.ends_ms > 0 ? iso_time(b.ends_ms) : QString();
}

std::unique_ptr<BlockStore> open_block_store(const QString& db, const StoreLimits& limits)
{
    if (!Store::is_postgres(db))
        return open_sqlite_blocks(db, limits);
    // "postgresql:" alone leaves everything to the PG* environment.
    return open_pg_blocks(db == u"postgresql:" || db == u"postgres:" ? QString() : db, limits);
}

} // namespace velmora::server
