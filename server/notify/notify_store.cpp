/*
 * Keeps each channel's place among the orders, in SQLite or in PostgreSQL as the form of the
 * database string decides. Both classes follow the same course: progress makes the channel's row
 * if it is missing and reads it, orders_after lists what lies beyond, and claim moves the row on
 * only if it still stands where the caller last saw it. That condition sits in the UPDATE itself,
 * so servers sharing a database need no other lock between them.
 */
#include "notify/notify_store.h"

#include "store/pg_conn.h"
#include "store/sqlite_conn.h"

#include <QDateTime>

#include <mutex>

namespace velmora::server::notify {

namespace {

QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// The same words for both engines ($n: SQLite binds it by position).
constexpr const char* kOrdersAfter =
    "SELECT id, created_at, keyword, site, mail, install_id, peer, server_name FROM orders"
    " WHERE id > $1 ORDER BY id LIMIT $2";
// An aggregate without GROUP BY gives one row even on an empty table, and coalesce turns its null
// into 0.
constexpr const char* kNewest = "SELECT coalesce(max(id), 0) FROM orders";
constexpr const char* kProgress = "SELECT last_id FROM notify_progress WHERE channel = $1";
// SQLite numbers "$n" by where it first appears, so its copy names the places itself.
constexpr const char* kSqliteClaim = "UPDATE notify_progress SET last_id = ?3, updated_at = ?4"
                                     " WHERE channel = ?1 AND last_id = ?2";
// The old value in the WHERE makes this a compare and swap: once one server has moved the row from
// 41 to 42, another's move from 41 matches no row.
constexpr const char* kPgClaim = "UPDATE notify_progress SET last_id = $3, updated_at = $4"
                                 " WHERE channel = $1 AND last_id = $2";

// One connection for the object's life, with the mutex held through each call, so statements of
// two threads never mix on it.
class SqliteNotifyStore : public NotifyStore {
public:
    explicit SqliteNotifyStore(const QString& path) : m_db(SqliteConn::open(path)) {}

    std::vector<Order> orders_after(qint64 id, int limit) override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kOrdersAfter);
        st.bind(1, id).bind(2, qint64(limit));
        // Order is filled by position, here and in the PostgreSQL class: the columns of
        // kOrdersAfter must keep the order of its fields.
        std::vector<Order> out;
        while (st.step())
            out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4),
                           st.text(5), st.text(6), st.text(7)});
        return out;
    }

    qint64 newest_id() override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kNewest);
        return st.step() ? st.integer(0) : 0;
    }

    qint64 progress(const QString& channel, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        {
            // An existing row is left as it is, so a restart goes on from the old place. With no
            // orders at all the new row starts at 0, and the very first order will be sent.
            Statement st(*m_db, "INSERT OR IGNORE INTO notify_progress (channel, last_id, "
                                "updated_at) SELECT $1, coalesce(max(id), 0), $2 FROM orders");
            st.bind(1, channel).bind(2, iso(now_ms));
            st.step();
        }
        Statement st(*m_db, kProgress);
        st.bind(1, channel);
        return st.step() ? st.integer(0) : 0;
    }

    bool claim(const QString& channel, qint64 from, qint64 to, qint64 now_ms) override
    {
        std::lock_guard l(m_mutex);
        Statement st(*m_db, kSqliteClaim);
        // Bound by place. With kPgClaim's text SQLite would give $3 the first place, and the
        // channel's name would land in last_id.
        st.bind(1, channel).bind(2, from).bind(3, to).bind(4, iso(now_ms));
        st.step();
        // The count belongs to the connection's last change, so it must be read before the mutex
        // is let go.
        return sqlite3_changes(m_db->handle()) == 1;
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<SqliteConn> m_db;
};

class PgNotifyStore : public NotifyStore {
public:
    explicit PgNotifyStore(const QByteArray& conninfo) : m_pool(conninfo, 1, StoreLimits{}) {}

    // A broken connection is dropped, so that the next call opens another one.
    template <class F> auto with_conn(F f)
    {
        // Made before acquire, so that the ten seconds span taking the connection as well as the
        // statements.
        const PgDeadline deadline(PgClock::now() + std::chrono::seconds(10));
        PgConn c = m_pool.acquire();
        try {
            // The result is complete before the connection goes back, so f must return a value of
            // its own and nothing that points into the connection.
            auto value = f(c.get());
            m_pool.release(std::move(c));
            return value;
        } catch (const PgError& e) {
            // An error of the statement alone leaves the connection usable, so it goes back as it
            // is. After other kinds it is reset first; release is called either way.
            if (e.kind != PgError::Kind::Statement)
                c.reset();
            m_pool.release(std::move(c));
            throw;
        }
    }

    std::vector<Order> orders_after(qint64 id, int limit) override
    {
        return with_conn([&](PGconn* c) {
            Result r = run(c, kOrdersAfter, {Arg(id), Arg(qint64(limit))});
            std::vector<Order> out;
            for (int i = 0; i < r.rows(); ++i)
                out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                               r.text(i, 4), r.text(i, 5), r.text(i, 6), r.text(i, 7)});
            return out;
        });
    }

    qint64 newest_id() override
    {
        return with_conn([](PGconn* c) { return run(c, kNewest).integer(0, 0); });
    }

    qint64 progress(const QString& channel, qint64 now_ms) override
    {
        return with_conn([&](PGconn* c) {
            // Two servers starting together may both try this insert; the loser does nothing, and
            // both then read the same row.
            run(c,
                "INSERT INTO notify_progress (channel, last_id, updated_at)"
                " SELECT $1, coalesce(max(id), 0), $2 FROM orders ON CONFLICT (channel) DO NOTHING",
                {Arg(channel), Arg(iso(now_ms))});
            Result r = run(c, kProgress, {Arg(channel)});
            return r.rows() ? r.integer(0, 0) : qint64(0);
        });
    }

    bool claim(const QString& channel, qint64 from, qint64 to, qint64 now_ms) override
    {
        return with_conn([&](PGconn* c) {
            Result r = run(c, kPgClaim, {Arg(channel), Arg(from), Arg(to), Arg(iso(now_ms))});
            // libpq gives the number of rows changed as text: "1" when the row moved, "0" when it
            // stood elsewhere.
            return QByteArray(PQcmdTuples(r.get())) == "1";
        });
    }

    PgPool m_pool;
};

} // namespace

std::unique_ptr<NotifyStore> open_notify_store(const QString& db)
{
    // A bare scheme holds no settings, so it becomes an empty conninfo, which leaves libpq its
    // defaults and its environment variables.
    if (Store::is_postgres(db))
        return std::make_unique<PgNotifyStore>(
            db == u"postgresql:" || db == u"postgres:" ? QByteArray() : db.toUtf8());
    return std::make_unique<SqliteNotifyStore>(db);
}

} // namespace velmora::server::notify
