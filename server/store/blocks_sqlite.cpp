// The blacklist in the embedded store, on a connection of its own: a change waits for the
// file's lock like any second writer (WAL, busy time-out), and blocks change rarely.
#include "store/blocks.h"
#include "store/blocks_sql.h"
#include "store/sqlite_conn.h"

#include <mutex>
#include <type_traits>

namespace velmora::server {

namespace {

class Row {
public:
    explicit Row(const Statement& st) : m_st(st) {}
    QString text(int col) const { return m_st.text(col); }
    qint64 integer(int col) const { return m_st.integer(col); }

private:
    const Statement& m_st;
};

const char* const kUnended = "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks WHERE ended_at = ''"
                             " ORDER BY id";
const char* const kLatest = "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks ORDER BY id DESC"
                            " LIMIT ?1";
const char* const kOfTarget = "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks"
                              " WHERE ended_at = '' AND kind = ?1 AND target = ?2";
const char* const kById = "SELECT " VELMORA_BLOCK_COLUMNS " FROM blocks WHERE id = ?1";
const char* const kInsert =
    "INSERT INTO blocks (kind, target, reason, ends_at, order_id, created_by, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
const char* const kEnd =
    "UPDATE blocks SET ended_by = ?2, ended_at = ?3 WHERE id = ?1 AND ended_at = ''";

class SqliteBlocks : public BlockStore {
public:
    SqliteBlocks(const QString& path, const StoreLimits& limits)
        : m_db(SqliteConn::open(path, int(limits.lock_timeout_ms)))
    {}

    BlockAdded add(const Block& b, qint64 now_ms) override
    {
        return in_transaction([&] {
            Statement same(*m_db, kOfTarget);
            same.bind(1, b.kind).bind(2, b.target);
            while (same.step()) {
                const Block held = read_block(Row(same));
                if (held.in_force(now_ms))
                    return BlockAdded{false, held};
            }
            Statement ins(*m_db, kInsert);
            ins.bind(1, b.kind).bind(2, b.target).bind(3, b.reason).bind(4, stored_end(b));
            ins.bind(5, b.order_id).bind(6, b.created_by).bind(7, iso_time(now_ms));
            ins.step();
            return BlockAdded{true, by_id(sqlite3_last_insert_rowid(m_db->handle())).value()};
        });
    }

    std::optional<Block> end(qint64 id, const QString& by, qint64 now_ms) override
    {
        return in_transaction([&]() -> std::optional<Block> {
            Statement st(*m_db, kEnd);
            st.bind(1, id).bind(2, by).bind(3, iso_time(now_ms));
            st.step();
            if (sqlite3_changes(m_db->handle()) == 0)
                return std::nullopt;
            return by_id(id);
        });
    }

    std::vector<Block> unended() override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kUnended);
        return rows(st);
    }

    std::vector<Block> latest(qint64 limit) override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kLatest);
        st.bind(1, limit);
        return rows(st);
    }

private:
    template <class F> std::invoke_result_t<F> in_transaction(F f)
    {
        std::lock_guard l(m_mutex);
        m_db->exec("BEGIN IMMEDIATE");
        try {
            auto out = f();
            m_db->exec("COMMIT");
            return out;
        } catch (...) {
            m_db->exec_quietly("ROLLBACK");
            throw;
        }
    }
    static std::vector<Block> rows(Statement& st)
    {
        std::vector<Block> out;
        while (st.step())
            out.push_back(read_block(Row(st)));
        return out;
    }
    std::optional<Block> by_id(qint64 id)
    {
        Statement st(*m_db, kById);
        st.bind(1, id);
        if (!st.step())
            return std::nullopt;
        return read_block(Row(st));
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
