#include "admin/auth.h"

#include <sodium.h>

#include <stdexcept>

namespace velmora::server::admin {

namespace {

void init_sodium()
{
    static const bool ok = sodium_init() >= 0;
    if (!ok)
        throw std::runtime_error("libsodium did not start");
}

} // namespace

QString hash_password(const QString& password)
{
    init_sodium();
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory hashing the password");
    return QString::fromLatin1(out);
}

bool verify_password(const QString& hash, const QString& password)
{
    init_sodium();
    if (hash.isEmpty())
        return false;
    const QByteArray h = hash.toLatin1();
    const QByteArray pw = password.toUtf8();
    return crypto_pwhash_str_verify(h.constData(), pw.constData(), quint64(pw.size())) == 0;
}

QByteArray random_token(int bytes)
{
    init_sodium();
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    return raw.toHex();
}

bool same_token(const QByteArray& a, const QByteArray& b)
{
    return !a.isEmpty() && a.size() == b.size() &&
           sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

Session SessionStore::open(const QString& peer, qint64 now_ms)
{
    Session s;
    s.id = random_token();
    s.csrf = random_token();
    s.peer = peer;
    s.created_ms = s.last_used_ms = now_ms;
    std::lock_guard l(m_mutex);
    drop_expired(now_ms);
    // Full: the least recently used goes, so that a flood of logins cannot lock the
    // operator out for longer than it lasts.
    while (m_sessions.size() >= m_limits.max_sessions) {
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->last_used_ms < oldest->last_used_ms)
                oldest = it;
        m_sessions.erase(oldest);
    }
    m_sessions.insert(s.id, s);
    return s;
}

std::optional<Session> SessionStore::find(const QByteArray& id, qint64 now_ms)
{
    if (id.isEmpty())
        return std::nullopt;
    std::lock_guard l(m_mutex);
    drop_expired(now_ms);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return std::nullopt;
    it->last_used_ms = now_ms;
    return *it;
}

void SessionStore::close(const QByteArray& id)
{
    std::lock_guard l(m_mutex);
    m_sessions.remove(id);
}

void SessionStore::drop_expired(qint64 now_ms)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now_ms - it->last_used_ms >= m_limits.idle_ms ||
            now_ms - it->created_ms >= m_limits.lifetime_ms)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

bool LoginLimiter::allowed(const QString& peer, qint64 now_ms)
{
    std::lock_guard l(m_mutex);
    auto it = m_counts.find(peer);
    if (it == m_counts.end())
        return true;
    if (now_ms - it->window_start >= m_limits.window_ms) {
        m_counts.erase(it);
        return true;
    }
    return it->wrong < m_limits.wrong_per_window;
}

void LoginLimiter::failed(const QString& peer, qint64 now_ms)
{
    std::lock_guard l(m_mutex);
    // Bounded: with many peers, the counts whose window has passed go first.
    if (m_counts.size() > 100'000) {
        for (auto it = m_counts.begin(); it != m_counts.end();)
            it = now_ms - it->window_start >= m_limits.window_ms ? m_counts.erase(it) : ++it;
    }
    Count& c = m_counts[peer];
    if (c.wrong == 0 || now_ms - c.window_start >= m_limits.window_ms) {
        c.window_start = now_ms;
        c.wrong = 0;
    }
    ++c.wrong;
}

void LoginLimiter::succeeded(const QString& peer)
{
    std::lock_guard l(m_mutex);
    m_counts.remove(peer);
}

} // namespace velmora::server::admin
