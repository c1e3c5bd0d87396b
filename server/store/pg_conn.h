#pragma once
// PostgreSQL connections through libpq: statements with bound binary parameters, their
// results, and the pool of connections an engine shares among its threads. Every wait is
// bounded: connections carry connect and TCP time-outs and keepalives, sessions a statement
// and a lock time-out, and a statement run under a PgDeadline gives up at that moment even
// when the database says nothing at all (stopped, or behind a silent network).
#include "store/store.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velmora::server {

struct PgError : StoreError {
    enum class Kind {
        Statement,   // the database refused it; the connection is good
        Broken,      // the connection broke: another one may do
        Unreachable, // no connection could be made (in time): trying again at once won't
        TimedOut,    // no answer in time: the connection is dropped, and not tried again
        Unconfirmed, // committed on the primary, not confirmed by its synchronous standby
    };
    PgError(const std::string& what, std::string state, Kind k = Kind::Statement)
        : StoreError(what), sqlstate(std::move(state)), kind(k)
    {}
    std::string sqlstate;
    Kind kind;
};

using PgClock = std::chrono::steady_clock;

// While it lives, every statement this thread runs must be answered by `until`.
class PgDeadline {
public:
    explicit PgDeadline(PgClock::time_point until);
    ~PgDeadline();
    PgDeadline(const PgDeadline&) = delete;
    PgDeadline& operator=(const PgDeadline&) = delete;
    // The deadline of this thread, or none.
    static const PgClock::time_point* current();

private:
    const PgClock::time_point* m_outer;
    PgClock::time_point m_until;
};

struct PgFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;

// A bound parameter: a text (UTF-8), an 8-byte integer, or an array of either.
struct Arg {
    Arg(const QString& s);
    Arg(qint64 v);
    explicit Arg(const std::vector<QString>& texts);
    explicit Arg(const std::vector<qint64>& values);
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
Result run(PGconn* c, const char* sql, std::span<const Arg> args);
// One statement in a transaction of its own, committed as it ends; PgError (Unconfirmed) as
// commit() below.
Result run_committed(PGconn* c, const char* sql, std::span<const Arg> args);
// A statement a connection prepares once, by its name, and then only binds and runs: the
// parse and plan of a call with twenty parameters take longer than the call itself.
struct Prepared {
    const char* name;
    const char* sql;
};
// As above, prepared; outside a transaction block only (a first run on a connection fails
// before it is prepared).
Result run_committed(PGconn* c, const Prepared& st, std::span<const Arg> args);
// Several statements, no parameters: the migrations. Throws StoreError.
void run_script(PGconn* c, const char* sql);
// For the paths that already handle an error: whether it worked (within the deadline).
bool run_quietly(PGconn* c, const char* sql) noexcept;
// COMMIT, and PgError (Unconfirmed) when the server warned instead of confirming: a wait
// for the synchronous standby that was cut short (by the statement time-out, or a shutdown)
// leaves the transaction committed on the primary only.
void commit(PGconn* c);

// At most `size` connections, opened as they are needed and kept for the next caller.
class PgPool {
public:
    PgPool(QByteArray conninfo, int size, const StoreLimits& limits);
    // A new connection that commits durably, with the time limits set. Throws StoreError.
    PgConn connect() const;
    // An idle connection, or a new one while there are fewer than `size`; waits otherwise,
    // until the thread's deadline at most.
    PgConn acquire();
    // Back to the pool; an empty one (a broken connection, closed) makes room for a new one.
    void release(PgConn c);
    // A connection made by connect(), counted from now on.
    void adopt(PgConn c);
    // `c` gave no answer in time: of several hosts, new connections try another one first.
    void timed_out(PGconn* c);

private:
    QByteArray m_conninfo;
    int m_size;
    StoreLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<PgConn> m_idle;
    int m_open = 0;
    // The address's hosts and ports, when it names several; the one tried first.
    std::vector<std::pair<std::string, std::string>> m_hosts;
    mutable std::atomic<size_t> m_last_host{0};
};

// A PostgreSQL address for a log line: without its password.
QString pg_display_name(const QString& db);

} // namespace velmora::server
