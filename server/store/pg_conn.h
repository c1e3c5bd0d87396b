#pragma once
// PostgreSQL connections through libpq: statements with bound binary parameters, their
// results, and the pool of connections an engine shares among its threads.
#include "store.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::server {

struct PgError : StoreError {
    PgError(const std::string& what, std::string state)
        : StoreError(what), sqlstate(std::move(state))
    {}
    std::string sqlstate;
};

struct PgFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;

// A bound parameter: a text as its UTF-8 bytes (bytea) or an 8-byte integer.
struct Arg {
    Arg(const QString& s);
    Arg(qint64 v);
    QByteArray bytes;
    Oid type;
};

class Result {
public:
    explicit Result(PGresult* r) : m_r(r) {}
    PGresult* get() const { return m_r.get(); }
    int rows() const { return PQntuples(m_r.get()); }
    QString text(int row, int col) const;
    qint64 integer(int row, int col) const;

private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> m_r;
};

// Bound parameters only, sent and read in binary form. Throws PgError.
Result run(PGconn* c, const char* sql, std::initializer_list<Arg> args = {});
// Several statements, no parameters: the migrations. Throws StoreError.
void run_script(PGconn* c, const char* sql);
// For the paths that already handle an error.
void run_quietly(PGconn* c, const char* sql) noexcept;

// At most `size` connections, opened as they are needed and kept for the next caller.
class PgPool {
public:
    PgPool(QByteArray conninfo, int size) : m_conninfo(std::move(conninfo)), m_size(size) {}
    // A new connection that commits durably. Throws StoreError.
    PgConn connect() const;
    // An idle connection, or a new one while there are fewer than `size`; waits otherwise.
    PgConn acquire();
    // Back to the pool; an empty one (a broken connection, closed) makes room for a new one.
    void release(PgConn c);
    // A connection made by connect(), counted from now on.
    void adopt(PgConn c);

private:
    QByteArray m_conninfo;
    int m_size;
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<PgConn> m_idle;
    int m_open = 0;
};

// A PostgreSQL address for a log line: without its password.
QString pg_display_name(const QString& db);

} // namespace velmora::server
