// The blacklist on PostgreSQL, shared by every server on the database, on a connection of
// its own: the order path's connections and statements stay as they are.
#include "store/blocks.h"
#include "store/blocks_sql.h"
#include "store/pg_conn.h"

#include <chrono>
#include <mutex>
#include <type_traits>

namespace velmora::server {

namespace {

class Row {
public:
    Row(const Result& r, int row) : m_r(r), m_row(row) {}
    QString text(int col) const { return m_r.text(m_row, col); }
    qint64 integer(int col) const { return m_r.integer(m_row, col); }

private:
    const Result& m_r;
    int m_row;
};

// Two servers blocking the same target at once: one waits for the other's commit and then
// finds its block. Blocks change rarely; the service only reads them.
const char* const kLockForAdd = "LOCK TABLE blocks IN SHARE ROW EXCLUSIVE MODE";

std::vector<Block> rows(const Result& r)
{
    std::vector<Block> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(read_block(Row(r, i)));
    return out;
}

class PgBlocks : public BlockStore {
public:
    PgBlocks(const QString& conninfo, const StoreLimits& limits)
        : m_pool(conninfo.toUtf8(), 1, limits), m_limits(limits)
    {
        m_pool.release(m_pool.acquire()); // an address that does not work fails here
    }

    BlockAdded add(const Block& b, qint64 now_ms) override
    {
        return with_conn([&](PGconn* c) {
            run(c, "BEGIN");
            run(c, kLockForAdd);
            for (const Block& held : rows(run(c, kBlocksOfTarget, {b.kind, b.target})))
                if (held.in_force(now_ms)) {
                    run(c, "ROLLBACK");
                    return BlockAdded{false, held};
                }
            const Result r = run(c, kBlocksInsert,
                                 {b.kind, b.target, b.reason, stored_end(b), b.order_id,
                                  b.created_by, iso_time(now_ms)});
            commit(c);
            return BlockAdded{true, read_block(Row(r, 0))};
        });
    }

    std::optional<Block> end(qint64 id, const QString& by, qint64 now_ms) override
    {
        return with_conn([&](PGconn* c) -> std::optional<Block> {
            const Result r = run(c, kBlocksEnd, {by, iso_time(now_ms), id});
            if (r.rows() == 0)
                return std::nullopt;
            return read_block(Row(r, 0));
        });
    }

    std::vector<Block> unended() override
    {
        return with_conn([&](PGconn* c) { return rows(run(c, kBlocksUnended)); });
    }

    std::vector<Block> latest(qint64 limit) override
    {
        return with_conn([&](PGconn* c) { return rows(run(c, kBlocksLatest, {limit})); });
    }

private:
    // One connection, kept while it works; a broken or silent one is dropped for a new one.
    template <class F> std::invoke_result_t<F, PGconn*> with_conn(F f)
    {
        std::lock_guard l(m_mutex);
        const PgDeadline deadline(PgClock::now() +
                                  std::chrono::milliseconds(m_limits.statement_timeout_ms + 1000));
        PgConn c = m_pool.acquire();
        try {
            auto out = f(c.get());
            m_pool.release(std::move(c));
            return out;
        } catch (const PgError& e) {
            if (e.kind == PgError::Kind::Statement && run_quietly(c.get(), "ROLLBACK"))
                m_pool.release(std::move(c));
            else
                m_pool.release(PgConn());
            throw;
        } catch (...) {
            m_pool.release(PgConn());
            throw;
        }
    }

    std::mutex m_mutex;
    PgPool m_pool;
    StoreLimits m_limits;
};

} // namespace

std::unique_ptr<BlockStore> open_pg_blocks(const QString& conninfo, const StoreLimits& limits)
{
    return std::make_unique<PgBlocks>(conninfo, limits);
}

} // namespace velmora::server
