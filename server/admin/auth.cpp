/*
 * Hashes and checks console passwords with libsodium, and opens, finds and closes login sessions.
 * Opening a session returns a random token to the caller but stores only its SHA-256 hash; finding
 * or closing one hashes the presented token again to reach the row. The form token is derived from
 * the session token whenever a Session is built. Times are milliseconds supplied by the caller.
 */
#include "admin/auth.h"

#include <QCryptographicHash>

#include <sodium.h>

#include <algorithm>

#include <stdexcept>

namespace velmora::server::admin {

namespace {

void init_sodium()
{
    // sodium_init returns 1 when the library is already running, so only a negative value is a
    // failure. The static keeps the first outcome for all later calls.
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
    // The string carries its own salt and cost settings, so equal passwords give different strings
    // and only verify_password can compare them.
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
    // sodium_memcmp needs equal lengths, so the sizes are compared first. Two empty tokens do not
    // match, so a missing one is never accepted.
    return !a.isEmpty() && a.size() == b.size() &&
           sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

namespace {

// The form token from the session token: a keyed hash, so that neither is stored and the
// stored hash of the token does not give the form token away. The key only separates the
// two uses; the secret is the token.
QByteArray form_token(const QByteArray& token)
{
    init_sodium();
    static const unsigned char key[] = "velmora console form token key";
    unsigned char out[32];
    // The key length leaves out the terminating zero. Changing the key changes the form token of
    // sessions already open.
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.constData()),
                       quint64(token.size()), key, sizeof key - 1);
    return QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex();
}

} // namespace

QByteArray session_token_hash(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

Session SessionStore::open(const QString& account, const QString& role, const QString& peer,
                           qint64 now_ms)
{
    Session s;
    s.id = random_token();
    s.csrf = form_token(s.id);
    s.account = account;
    s.role = role;
    s.peer = peer;
    s.created_ms = s.last_used_ms = now_ms;
    // Full: the least recently used go, so that a flood of logins cannot lock the operators
    // out for longer than it lasts.
    m_store.drop_sessions(now_ms - m_limits.idle_ms, now_ms - m_limits.lifetime_ms,
                          std::max(m_limits.max_sessions - 1, 0));
    // Added after the drop, which was given max_sessions - 1 to leave room for this one: a limit
    // of 50 passes 49.
    m_store.add_session({session_token_hash(s.id), account, role, peer, now_ms, now_ms});
    return s;
}

std::optional<Session> SessionStore::find(const QByteArray& id, qint64 now_ms)
{
    if (id.isEmpty())
        return std::nullopt;
    const QByteArray hash = session_token_hash(id);
    const std::optional<StoredSession> st = m_store.session(hash);
    if (!st)
        return std::nullopt;
    if (now_ms - st->last_used_ms >= m_limits.idle_ms ||
        now_ms - st->created_ms >= m_limits.lifetime_ms) {
        m_store.end_session(hash);
        return std::nullopt;
    }
    // Writes the last use only now and then, not on each request. With an idle limit of 30 minutes
    // the step is at most 3, so the stored time lags by less than a tenth of the limit.
    if (now_ms - st->last_used_ms >= std::min(m_limits.touch_ms, m_limits.idle_ms / 10))
        m_store.touch_session(hash, now_ms);
    return Session{id, form_token(id), st->account, st->role, st->peer, st->created_ms, now_ms};
}

void SessionStore::close(const QByteArray& id)
{
    if (!id.isEmpty())
        m_store.end_session(session_token_hash(id));
}

} // namespace velmora::server::admin
