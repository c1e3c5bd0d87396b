#include "store/pg_conn.h"

#include <endian.h>
#include <poll.h>

#include <QList>

#include <cstring>
#include <string>

namespace velmora::server {

namespace {

constexpr Oid kText = 25;
constexpr Oid kInt8 = 20;
constexpr Oid kTextArray = 1009;
constexpr Oid kInt8Array = 1016;

void put32(QByteArray& out, quint32 v)
{
    const quint32 be = htobe32(v);
    out.append(reinterpret_cast<const char*>(&be), 4);
}

// The binary form of a one-dimensional array without NULLs: its header, then each
// element's length and bytes.
template <class T, class F>
QByteArray array_bytes(const std::vector<T>& items, Oid element, F bytes)
{
    QByteArray out;
    put32(out, items.empty() ? 0 : 1);
    put32(out, 0);
    put32(out, element);
    if (!items.empty()) {
        put32(out, quint32(items.size()));
        put32(out, 1);
    }
    for (const T& item : items) {
        const QByteArray b = bytes(item);
        put32(out, quint32(b.size()));
        out += b;
    }
    return out;
}

} // namespace

Arg::Arg(const QString& s) : bytes(s.toUtf8()), type(kText) {}

Arg::Arg(qint64 v) : type(kInt8)
{
    const quint64 be = htobe64(quint64(v));
    bytes = QByteArray(reinterpret_cast<const char*>(&be), 8);
}

Arg::Arg(const std::vector<QString>& texts)
    : bytes(array_bytes(texts, kText, [](const QString& t) { return t.toUtf8(); })),
      type(kTextArray)
{}

Arg::Arg(const std::vector<qint64>& values)
    : bytes(array_bytes(values, kInt8, [](qint64 v) { return Arg(v).bytes; })), type(kInt8Array)
{}

QString Result::text(int row, int col) const
{
    return QString::fromUtf8(PQgetvalue(m_r.get(), row, col), PQgetlength(m_r.get(), row, col));
}

qint64 Result::integer(int row, int col) const
{
    const char* p = PQgetvalue(m_r.get(), row, col);
    switch (PQgetlength(m_r.get(), row, col)) {
    case 8: {
        quint64 v;
        std::memcpy(&v, p, 8);
        return qint64(be64toh(v));
    }
    case 4: {
        quint32 v;
        std::memcpy(&v, p, 4);
        return qint32(be32toh(v));
    }
    default: return 0;
    }
}

namespace {

thread_local const PgClock::time_point* t_deadline = nullptr;
// The last warning the server sent on this thread's connection, and how many.
thread_local int t_warnings = 0;
thread_local std::string t_warning;

// Notices are not printed (libpq would write each to stderr); a warning is remembered,
// for commit() to look at.
void on_notice(void*, const PGresult* r)
{
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::strcmp(severity, "WARNING") == 0) {
        ++t_warnings;
        const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        t_warning = text ? text : "";
    }
}

// Waits until `c` has its whole answer, or the deadline; false when time ran out.
bool await(PGconn* c, PgClock::time_point until)
{
    while (PQisBusy(c)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - PgClock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{PQsocket(c), POLLIN, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 1'000'000)));
        if (n < 0 && errno != EINTR)
            return true; // PQconsumeInput below reports it
        if (n > 0 && !PQconsumeInput(c))
            return true; // broken: the result says so
    }
    return true;
}

PgError failure(PGconn* c, PGresult* r)
{
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const bool broken = PQstatus(c) != CONNECTION_OK;
    return PgError(std::string("postgresql: ") + PQerrorMessage(c), state ? state : "",
                   broken ? PgError::Kind::Broken : PgError::Kind::Statement);
}

// The results of what was sent, within the thread's deadline: the first error, else the
// last result.
PGresult* collect(PGconn* c)
{
    PGresult* kept = nullptr;
    for (;;) {
        if (!await(c, *t_deadline)) {
            PQclear(kept);
            throw PgError("postgresql: no answer within the time limit", "",
                          PgError::Kind::TimedOut);
        }
        PGresult* r = PQgetResult(c);
        if (!r)
            return kept;
        if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
            PQclear(r);
        } else {
            PQclear(kept);
            kept = r;
        }
    }
}

// The statement's result, within the thread's deadline when there is one.
PGresult* exec(PGconn* c, const char* sql, int n, const Oid* types, const char* const* values,
               const int* lengths, const int* formats)
{
    if (!t_deadline)
        return PQexecParams(c, sql, n, types, values, lengths, formats, 1);
    if (!PQsendQueryParams(c, sql, n, types, values, lengths, formats, 1))
        throw failure(c, nullptr);
    return collect(c);
}

// The parameters as libpq takes them, all in binary form.
struct Bound {
    explicit Bound(std::span<const Arg> args)
    {
        for (const Arg& a : args) {
            types.push_back(a.type);
            values.push_back(a.bytes.constData());
            lengths.push_back(int(a.bytes.size()));
            formats.push_back(1);
        }
    }
    int size() const { return int(values.size()); }
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};

// A commit the synchronous standby did not confirm (see commit()).
void check_confirmed()
{
    if (t_warnings > 0)
        throw PgError("postgresql: the commit was not confirmed (" + t_warning +
                          "); it may stand on the primary alone, without its synchronous standby",
                      "", PgError::Kind::Unconfirmed);
}

// A prepared statement's result, the same way.
PGresult* exec_prepared(PGconn* c, const char* name, const Bound& b)
{
    if (!t_deadline)
        return PQexecPrepared(c, name, b.size(), b.values.data(), b.lengths.data(),
                              b.formats.data(), 1);
    if (!PQsendQueryPrepared(c, name, b.size(), b.values.data(), b.lengths.data(), b.formats.data(),
                             1))
        throw failure(c, nullptr);
    return collect(c);
}

PGresult* prepare(PGconn* c, const Prepared& st, const Bound& b)
{
    if (!t_deadline)
        return PQprepare(c, st.name, st.sql, b.size(), b.types.data());
    if (!PQsendPrepare(c, st.name, st.sql, b.size(), b.types.data()))
        throw failure(c, nullptr);
    return collect(c);
}

// Statements without parameters, the same way.
PGresult* exec_simple(PGconn* c, const char* sql)
{
    if (!t_deadline)
        return PQexec(c, sql);
    if (!PQsendQuery(c, sql))
        throw failure(c, nullptr);
    return collect(c);
}

} // namespace

PgDeadline::PgDeadline(PgClock::time_point until) : m_outer(t_deadline), m_until(until)
{
    // An inner deadline never extends the outer one.
    if (m_outer && *m_outer < m_until)
        m_until = *m_outer;
    t_deadline = &m_until;
}

PgDeadline::~PgDeadline()
{
    t_deadline = m_outer;
}

const PgClock::time_point* PgDeadline::current()
{
    return t_deadline;
}

void commit(PGconn* c)
{
    run_committed(c, "COMMIT", {});
}

Result run_committed(PGconn* c, const char* sql, std::span<const Arg> args)
{
    t_warnings = 0;
    Result r = run(c, sql, args);
    check_confirmed();
    return r;
}

Result run_committed(PGconn* c, const Prepared& st, std::span<const Arg> args)
{
    const Bound b(args);
    t_warnings = 0;
    Result r(exec_prepared(c, st.name, b));
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
        // Not prepared on this connection yet (a new one), or prepared before a migration
        // changed what the statement answers: nothing ran, so it is prepared now and run.
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        const std::string code = state ? state : "";
        if (code != "26000" && code != "0A000")
            throw failure(c, r.get());
        if (code == "0A000")
            run_quietly(c, ("DEALLOCATE " + std::string(st.name)).c_str());
        const Result made(prepare(c, st, b));
        if (PQresultStatus(made.get()) != PGRES_COMMAND_OK)
            throw failure(c, made.get());
        t_warnings = 0;
        r = Result(exec_prepared(c, st.name, b));
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw failure(c, r.get());
    check_confirmed();
    return r;
}

Result run(PGconn* c, const char* sql, std::initializer_list<Arg> args)
{
    return run(c, sql, std::span<const Arg>(args.begin(), args.size()));
}

Result run(PGconn* c, const char* sql, std::span<const Arg> args)
{
    const Bound b(args);
    Result r(exec(c, sql, b.size(), b.types.data(), b.values.data(), b.lengths.data(),
                  b.formats.data()));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw failure(c, r.get());
    return r;
}

void run_script(PGconn* c, const char* sql)
{
    const Result r(PQexec(c, sql));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw StoreError(std::string("postgresql: ") + PQerrorMessage(c));
}

bool run_quietly(PGconn* c, const char* sql) noexcept
{
    try {
        const Result r(exec_simple(c, sql));
        return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    } catch (...) {
        return false;
    }
}

namespace {

// The address's hosts, each with its port, when it names several (and no hostaddr): they
// are tried one at a time, so that each gets its share of the time. Otherwise none: the
// address is tried as it is.
std::vector<std::pair<std::string, std::string>> hosts_of(const QByteArray& conninfo)
{
    std::vector<std::pair<std::string, std::string>> out;
    PQconninfoOption* opts = PQconninfoParse(conninfo.constData(), nullptr);
    if (!opts)
        return out;
    QByteArray hosts, ports, hostaddr;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val)
            continue;
        if (!std::strcmp(o->keyword, "host"))
            hosts = o->val;
        else if (!std::strcmp(o->keyword, "port"))
            ports = o->val;
        else if (!std::strcmp(o->keyword, "hostaddr"))
            hostaddr = o->val;
    }
    PQconninfoFree(opts);
    const QList<QByteArray> h = hosts.split(',');
    const QList<QByteArray> p = ports.split(',');
    if (h.size() < 2 || !hostaddr.isEmpty() || (p.size() != 1 && p.size() != h.size()))
        return out;
    for (qsizetype i = 0; i < h.size(); ++i)
        out.emplace_back(h[i].toStdString(), p[p.size() == 1 ? 0 : i].toStdString());
    return out;
}

// Drives an attempt begun by PQconnectStartParams until it is made, fails, or `until`.
bool finish_connecting(PGconn* c, PgClock::time_point until)
{
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK)
            return true;
        if (st == PGRES_POLLING_FAILED)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - PgClock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{PQsocket(c), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, int(std::min<long long>(left, 1'000'000))) < 0 && errno != EINTR)
            return false;
        if (p.revents)
            st = PQconnectPoll(c);
    }
}

} // namespace

PgPool::PgPool(QByteArray conninfo, int size, const StoreLimits& limits)
    : m_conninfo(std::move(conninfo)), m_size(size), m_limits(limits), m_hosts(hosts_of(m_conninfo))
{}

void PgPool::timed_out(PGconn* c)
{
    const char* host = PQhost(c);
    const char* port = PQport(c);
    size_t first = m_last_host.load();
    if (!host || !port || m_hosts.empty())
        return;
    const auto& [h, p] = m_hosts[first % m_hosts.size()];
    // Only once for the host, however many of its connections time out together.
    if (h == host && p == port)
        m_last_host.compare_exchange_strong(first, first % m_hosts.size() + 1);
}

PgConn PgPool::connect() const
{
    // Keepalives unless the address sets its own (it comes later, and wins): a connection
    // that went silent (a partition, a machine gone) is noticed in seconds, not at the
    // kernel's retransmission limit of about 15 minutes. The attempt itself is bounded here,
    // by the thread's deadline (or the statement time-out): each host of several gets an
    // equal share of what is left, so that a silent first host leaves time for the next.
    const qint64 statement = m_limits.statement_timeout_ms;
    const PgClock::time_point until = PgDeadline::current()
                                          ? *PgDeadline::current()
                                          : PgClock::now() + std::chrono::milliseconds(statement);
    const std::string user_timeout = std::to_string(statement + 1000);
    const auto& hosts = m_hosts;
    PgConn c;
    std::string why = "no time left";
    // The host that last took a connection first: after a fail-over, new connections go
    // straight to the new primary instead of waiting out a silent old one each time.
    const size_t tries = std::max<size_t>(hosts.size(), 1); // the address as it is: once
    const size_t first = m_last_host.load() % tries;
    for (size_t i = 0; i < tries; ++i) {
        const size_t h = (first + i) % tries;
        std::vector<const char*> keys{"keepalives",       "keepalives_idle",  "keepalives_interval",
                                      "keepalives_count", "tcp_user_timeout", "dbname"};
        std::vector<const char*> values{
            "1", "5", "2", "3", user_timeout.c_str(), m_conninfo.constData()};
        if (!hosts.empty()) {
            keys.insert(keys.end(), {"host", "port"});
            values.insert(values.end(), {hosts[h].first.c_str(), hosts[h].second.c_str()});
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        const auto now = PgClock::now();
        if (now >= until)
            break;
        const auto share = (until - now) / std::ptrdiff_t(tries - i);
        c.reset(PQconnectStartParams(keys.data(), values.data(), 1));
        if (c && PQstatus(c.get()) != CONNECTION_BAD && finish_connecting(c.get(), now + share)) {
            m_last_host = h;
            break;
        }
        why = c && PQstatus(c.get()) == CONNECTION_BAD ? PQerrorMessage(c.get())
                                                       : "no answer in time";
        c.reset();
    }
    if (!c)
        throw PgError("cannot connect to postgresql: " + why, "", PgError::Kind::Unreachable);
    PQsetNoticeReceiver(c.get(), on_notice, nullptr);
    // The session's own limits: a statement or a lock wait that runs over is cancelled by
    // the server itself; a transaction left open by a client that vanished is ended.
    const std::string limits =
        "SET statement_timeout = " + std::to_string(statement) +
        "; SET lock_timeout = " + std::to_string(m_limits.lock_timeout_ms) +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(statement * 4) +
        "; SELECT current_setting('synchronous_commit')";
    const Result r(exec_simple(c.get(), limits.c_str()));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        throw failure(c.get(), r.get());
    // An acknowledged order must be on disk: never below "on" for this service.
    if (r.text(0, 0) == u"off")
        run(c.get(), "SET synchronous_commit TO on");
    return c;
}

PgConn PgPool::acquire()
{
    std::unique_lock lock(m_mutex);
    auto ready = [&] { return !m_idle.empty() || m_open < m_size; };
    if (const PgClock::time_point* until = PgDeadline::current()) {
        if (!m_free.wait_until(lock, *until, ready))
            throw PgError("postgresql: every connection busy beyond the time limit", "",
                          PgError::Kind::TimedOut);
    } else {
        m_free.wait(lock, ready);
    }
    if (!m_idle.empty()) {
        PgConn c = std::move(m_idle.back());
        m_idle.pop_back();
        return c;
    }
    ++m_open;
    lock.unlock();
    try {
        return connect();
    } catch (...) {
        lock.lock();
        --m_open;
        m_free.notify_one();
        throw;
    }
}

void PgPool::release(PgConn c)
{
    std::lock_guard lock(m_mutex);
    if (c)
        m_idle.push_back(std::move(c));
    else
        --m_open;
    m_free.notify_one();
}

void PgPool::adopt(PgConn c)
{
    std::lock_guard lock(m_mutex);
    ++m_open;
    m_idle.push_back(std::move(c));
}

QString pg_display_name(const QString& db)
{
    const QByteArray info = db == u"postgresql:" || db == u"postgres:" ? QByteArray() : db.toUtf8();
    PQconninfoOption* opts = PQconninfoParse(info.constData(), nullptr);
    if (!opts)
        return QStringLiteral("postgresql (unreadable address)");
    QString user, host, port, name;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        const QString v = o->val ? QString::fromUtf8(o->val) : QString();
        if (!std::strcmp(o->keyword, "user"))
            user = v;
        else if (!std::strcmp(o->keyword, "host"))
            host = v;
        else if (!std::strcmp(o->keyword, "port"))
            port = v;
        else if (!std::strcmp(o->keyword, "dbname"))
            name = v;
    }
    PQconninfoFree(opts);
    QString out = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        out += user + u'@';
    out += host;
    if (!port.isEmpty())
        out += u':' + port;
    return out + u'/' + name;
}

} // namespace velmora::server
