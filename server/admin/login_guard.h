#pragma once
// Wrong passwords, limited so that guessing stays bounded and the operator stays in: counted
// per account and per (account, address group) for browsers nobody has logged in with, and
// per device cookie for a browser that has logged in to the account before, which neither
// of the other locks stops. A device cookie is "name.nonce.HMAC(key, name.nonce)".
#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>

namespace velmora::server::admin {

struct GuardLimits {
    // Guesses in any `window_ms` from browsers without a device cookie: from one address
    // group, and from all of them together, at one account.
    int per_group = 5;
    int per_account = 20;
    // Guesses in any `window_ms` from one device cookie; over it the browser is one without.
    int per_device = 10;
    qint64 window_ms = 15LL * 60 * 1000;
};

class LoginGuard {
public:
    // `key`: the device cookies' secret (at least 32 bytes), asked for at each use so that it
    // may come from a store shared by several servers.
    LoginGuard(GuardLimits limits, std::function<QByteArray()> key);

    // One login about to have its password looked at. Counted as a wrong guess from now on,
    // so that many at once cannot pass the limit before the first is checked; a success
    // takes the count back.
    struct Attempt {
        bool allowed = false;
        // Refused: when the earliest lock that stopped it ends.
        qint64 locked_until_ms = 0;
        QString account;
        QString group;
        QByteArray device; // the device cookie's nonce it was counted against, or empty
        qint64 at_ms = 0;
    };
    // `group`: the peer's address group (service's peer_group). `cookies`: the Cookie field.
    Attempt begin(const QString& account, const QString& group, const QByteArray& cookies,
                  qint64 now_ms);
    // The password was right: the attempt is not a wrong guess.
    void succeeded(const Attempt& a);

    // The cookie to set for `account` after a login, with a nonce of its own.
    QByteArray device_cookie_value(const QString& account) const;
    static QByteArray device_cookie_name(const QString& account);
    // The nonce of the cookie header's valid device cookie for `account`; empty when none.
    QByteArray valid_device(const QString& account, const QByteArray& cookies) const;
    // Whether the Cookie field holds a valid device cookie of any account.
    bool any_valid_device(const QByteArray& cookies) const;

private:
    // The moments of the guesses still in the window, oldest first, at most the limit.
    using Times = std::deque<qint64>;
    bool full(const QHash<QString, Times>& counts, const QString& key, int limit, qint64 now_ms,
              qint64* until) const;
    void add(QHash<QString, Times>& counts, const QString& key, int limit, qint64 now_ms);
    static void take_back(QHash<QString, Times>& counts, const QString& key, qint64 at_ms);
    QByteArray mac(const QByteArray& signed_part) const;
    bool check_value(const QByteArray& value, QByteArray* name, QByteArray* nonce) const;

    GuardLimits m_limits;
    std::function<QByteArray()> m_key;
    std::mutex m_mutex;
    QHash<QString, Times> m_accounts;
    QHash<QString, Times> m_groups; // account + '\n' + group
    QHash<QString, Times> m_devices;
};

} // namespace velmora::server::admin
