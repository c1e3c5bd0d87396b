// The blacklist in the embedded store, on a connection of its own: a change waits for the
// file's lock like any second writer (WAL, busy time-out), and blocks change rarely.
#include "store/blocks.h"
#include "store/blocks_sql.h"
#include "store/sqlite_conn.h"

#include <mutex>
#include <type_traits>

namespace velmora::server {

namespace {

// A view of the row the statement stands on, with the two readers read_block needs. It keeps only
// a reference, so it must be used before the next step() and while the statement lives.
class Row {
public:
    explicit Row(const Statement& st) : m_st(st) {}
    QString text(int col) const { return m_st.text(col); }
    qint64 integer(int col) const { return m_st.integer(col); }

private:
    const Statement& m_st;
};

class SqliteBlocks : public BlockStore {
public:
    SqliteBlocks(const QString& path, const StoreLimits& limits)
        : m_db(SqliteConn::open(path, int(limits.lock_timeout_ms)))
    {}

    BlockAdded add(const Block& b, qint64 now_ms) override
    {
        return in_transaction([&] {
            Statement same(*m_db, kBlocksOfTarget);
            same.bind(1, b.kind).bind(2, b.target);
            // A block whose end has passed still has an empty ended_at and so comes up here;
            // in_force sorts it out. With ends_ms 1000, a call at 999 returns the held block, a
            // call at 1000 goes on to insert.
            while (same.step()) {
                const Block held = read_block(Row(same));
                if (held.in_force(now_ms))
                    return BlockAdded{false, held};
            }
            Statement ins(*m_db, kBlocksInsert);
            ins.bind(1, b.kind).bind(2, b.target).bind(3, b.reason).bind(4, stored_end(b));
            ins.bind(5, b.order_id).bind(6, b.created_by).bind(7, iso_time(now_ms));
            if (!ins.step())
                throw StoreError("blocks: the new block was not returned");
            return BlockAdded{true, read_block(Row(ins))};
        });
    }

    std::optional<Block> end(qint64 id, const QString& by, qint64 now_ms) override
    {
        return in_transaction([&]() -> std::optional<Block> {
            Statement st(*m_db, kBlocksEnd);
            st.bind(1, by).bind(2, iso_time(now_ms)).bind(3, id);
            // The update matches only a row with this id and an empty ended_at, so a second call
            // keeps the first ended_by and ended_at.
            if (!st.step())
                return std::nullopt;
            return read_block(Row(st));
        });
    }

    std::vector<Block> unended() override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kBlocksUnended);
        return rows(st);
    }

    std::vector<Block> latest(qint64 limit) override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kBlocksLatest);
        st.bind(1, limit);
        return rows(st);
    }

private:
    template <class F> std::invoke_result_t<F> in_transaction(F f)
    {
        std::lock_guard l(m_mutex);
        // Takes the write lock before add() looks for a held block; otherwise another connection
        // could insert the same target between the look and the insert.
        m_db->exec("BEGIN IMMEDIATE");
        try {
            // The statements are locals of f, so they are gone before COMMIT runs. An early return
            // from f, as for a target already blocked, commits too, with nothing changed.
            auto out = f();
            m_db->exec("COMMIT");
            return out;
        } catch (...) {
            // Quietly, so that a failing rollback does not replace the error being thrown on.
            m_db->exec_quietly("ROLLBACK");
            throw;
        }
    }
    // Steps the statement to its end; the caller holds m_mutex, since the connection is shared.
    static std::vector<Block> rows(Statement& st)
    {
        std::vector<Block> out;
        while (st.step())
            out.push_back(read_block(Row(st)));
        return out;
    }
    std::mutex m_mutex;
    std::unique_ptr<SqliteConn> m_db;
};

} // namespace

std::unique_ptr<BlockStore> open_sqlite_blocks(const QString& path, const StoreLimits& limits)
{
    return std::make_unique<SqliteBlocks>(path, limits);
}

} // namespace velmora::server
