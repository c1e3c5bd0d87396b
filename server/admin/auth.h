#pragma once
// Who may use the console: the password hash, sessions (kept in the store) with their CSRF
// token, and the limits on wrong passwords that admin/login_guard.h counts.
#include "admin/console_data.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::server::admin {

// Argon2id through libsodium's crypto_pwhash_str: the salt and the cost travel in the text.
QString hash_password(const QString& password);
bool verify_password(const QString& hash, const QString& password);
// The shortest password an account takes.
inline constexpr int kMinPasswordLength = 10;

// Hex of `bytes` bytes from the system's secure random source.
QByteArray random_token(int bytes = 32);
// Equal texts, in a time that does not depend on where they first differ.
bool same_token(const QByteArray& a, const QByteArray& b);

struct Session {
    QByteArray id;   // the token the cookie carries; only its hash is stored
    QByteArray csrf; // derived from the token: the forms' own token
    QString account;
    QString role;
    QString peer;
    qint64 created_ms = 0;
    qint64 last_used_ms = 0;
    bool is_admin() const { return role == QLatin1String(kAdminRole); }
};

struct SessionLimits {
    qint64 idle_ms = 30LL * 60 * 1000;
    qint64 lifetime_ms = 12LL * 3600 * 1000;
    int max_sessions = 256;
    // The last use is written at most this often (or a tenth of idle_ms, if less), so that
    // a page load seldom writes.
    qint64 touch_ms = 60'000;
};

// The store's name of a session token: its SHA-256, in hex.
QByteArray session_token_hash(const QByteArray& token);

// The console's sessions, kept in its store: they outlive a restart and are shared by the
// servers on one PostgreSQL.
class SessionStore {
public:
    explicit SessionStore(ConsoleStore& store, SessionLimits limits = {})
        : m_store(store), m_limits(limits)
    {}
    Session open(const QString& account, const QString& role, const QString& peer, qint64 now_ms);
    // The live session of a cookie value; using it moves its idle time on.
    std::optional<Session> find(const QByteArray& id, qint64 now_ms);
    void close(const QByteArray& id);
    const SessionLimits& limits() const { return m_limits; }

private:
    ConsoleStore& m_store;
    SessionLimits m_limits;
};

// Wrong passwords of one account from one address group, in the window (admin/login_guard).
struct LoginLimits {
    int wrong_per_window = 5;
    qint64 window_ms = 15LL * 60 * 1000;
};

} // namespace velmora::server::admin
