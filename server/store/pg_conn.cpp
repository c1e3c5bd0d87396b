#include "pg_conn.h"

#include <endian.h>

#include <cstring>

namespace velmora::server {

namespace {

constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;

} // namespace

Arg::Arg(const QString& s) : bytes(s.toUtf8()), type(kBytea) {}

Arg::Arg(qint64 v) : type(kInt8)
{
    const quint64 be = htobe64(quint64(v));
    bytes = QByteArray(reinterpret_cast<const char*>(&be), 8);
}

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

Result run(PGconn* c, const char* sql, std::initializer_list<Arg> args)
{
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Arg& a : args) {
        types.push_back(a.type);
        values.push_back(a.bytes.constData());
        lengths.push_back(int(a.bytes.size()));
        formats.push_back(1);
    }
    Result r(PQexecParams(c, sql, int(values.size()), types.data(), values.data(), lengths.data(),
                          formats.data(), 1));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const char* state = r.get() ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        throw PgError(std::string("postgresql: ") + PQerrorMessage(c), state ? state : "");
    }
    return r;
}

void run_script(PGconn* c, const char* sql)
{
    const Result r(PQexec(c, sql));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw StoreError(std::string("postgresql: ") + PQerrorMessage(c));
}

void run_quietly(PGconn* c, const char* sql) noexcept
{
    PQclear(PQexec(c, sql));
}

PgConn PgPool::connect() const
{
    PgConn c(PQconnectdb(m_conninfo.constData()));
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw StoreError("cannot connect to postgresql: " + std::string(PQerrorMessage(c.get())));
    // An acknowledged order must be on disk: never below "on" for this service.
    Result r = run(c.get(), "SELECT current_setting('synchronous_commit')");
    if (r.text(0, 0) == u"off")
        run(c.get(), "SET synchronous_commit TO on");
    return c;
}

PgConn PgPool::acquire()
{
    std::unique_lock lock(m_mutex);
    m_free.wait(lock, [&] { return !m_idle.empty() || m_open < m_size; });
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
