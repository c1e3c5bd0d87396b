#include "admin/login_guard.h"

#include "admin/auth.h"
#include "admin/web.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::server::admin {

namespace {

constexpr const char* kDevicePrefix = "velmora_device_";
// Past this many keys, those with no guess left in the window go.
constexpr qsizetype kMaxKeys = 50'000;

QString group_key(const QString& account, const QString& group)
{
    return account + u'\n' + group;
}

} // namespace

LoginGuard::LoginGuard(GuardLimits limits, std::function<QByteArray()> key)
    : m_limits(limits), m_key(std::move(key))
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium did not start");
}

bool LoginGuard::full(const QHash<QString, Times>& counts, const QString& key, int limit,
                      qint64 now_ms, qint64* until) const
{
    const auto it = counts.constFind(key);
    if (it == counts.cend() || int(it->size()) < limit || limit <= 0)
        return limit <= 0;
    // The oldest of the last `limit` guesses: the lock lasts until it leaves the window.
    const qint64 ends = it->front() + m_limits.window_ms;
    if (ends <= now_ms)
        return false;
    *until = std::max(*until, ends);
    return true;
}

void LoginGuard::add(QHash<QString, Times>& counts, const QString& key, int limit, qint64 now_ms)
{
    if (counts.size() > kMaxKeys) {
        for (auto it = counts.begin(); it != counts.end();)
            it = it->empty() || it->back() + m_limits.window_ms <= now_ms ? counts.erase(it) : ++it;
    }
    Times& t = counts[key];
    t.push_back(now_ms);
    while (int(t.size()) > std::max(limit, 1))
        t.pop_front();
}

void LoginGuard::take_back(QHash<QString, Times>& counts, const QString& key, qint64 at_ms)
{
    const auto it = counts.find(key);
    if (it == counts.end())
        return;
    const auto at = std::find(it->begin(), it->end(), at_ms);
    if (at != it->end())
        it->erase(at);
    if (it->empty())
        counts.erase(it);
}

LoginGuard::Attempt LoginGuard::begin(const QString& account, const QString& group,
                                      const QByteArray& cookies, qint64 now_ms)
{
    Attempt a;
    a.account = account;
    a.group = group;
    a.at_ms = now_ms;
    const QByteArray device = valid_device(account, cookies);
    std::lock_guard l(m_mutex);
    qint64 until = 0;
    // A known browser is held by its own count only; over it, it is one like any other.
    if (!device.isEmpty() &&
        !full(m_devices, QString::fromLatin1(device), m_limits.per_device, now_ms, &until)) {
        a.device = device;
        a.allowed = true;
        add(m_devices, QString::fromLatin1(device), m_limits.per_device, now_ms);
        return a;
    }
    const QString gk = group_key(account, group);
    const bool account_full = full(m_accounts, account, m_limits.per_account, now_ms, &until);
    const bool group_full = full(m_groups, gk, m_limits.per_group, now_ms, &until);
    if (account_full || group_full) {
        a.locked_until_ms = until;
        return a;
    }
    a.allowed = true;
    add(m_accounts, account, m_limits.per_account, now_ms);
    add(m_groups, gk, m_limits.per_group, now_ms);
    return a;
}

void LoginGuard::succeeded(const Attempt& a)
{
    if (!a.allowed)
        return;
    std::lock_guard l(m_mutex);
    if (!a.device.isEmpty()) {
        take_back(m_devices, QString::fromLatin1(a.device), a.at_ms);
        return;
    }
    take_back(m_accounts, a.account, a.at_ms);
    take_back(m_groups, group_key(a.account, a.group), a.at_ms);
}

QByteArray LoginGuard::mac(const QByteArray& signed_part) const
{
    const QByteArray key = m_key ? m_key() : QByteArray();
    // No secret, no cookie that anyone could trust.
    if (key.size() < 32)
        return {};
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.constData()),
                                size_t(key.size()));
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  quint64(signed_part.size()));
    crypto_auth_hmacsha256_final(&st, out);
    return QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex();
}

QByteArray LoginGuard::device_cookie_name(const QString& account)
{
    return QByteArray(kDevicePrefix) + account.toUtf8().toHex();
}

// Dots where the classic form has commas: a comma is no cookie-octet (RFC 6265).
QByteArray LoginGuard::device_cookie_value(const QString& account) const
{
    const QByteArray signed_part = account.toUtf8().toHex() + '.' + random_token(16);
    const QByteArray m = mac(signed_part);
    return m.isEmpty() ? QByteArray() : signed_part + '.' + m;
}

bool LoginGuard::check_value(const QByteArray& value, QByteArray* name, QByteArray* nonce) const
{
    const QList<QByteArray> parts = value.split('.');
    if (parts.size() != 3 || parts[1].isEmpty())
        return false;
    const QByteArray m = mac(parts[0] + '.' + parts[1]);
    if (m.isEmpty() || !same_token(m, parts[2]))
        return false;
    *name = parts[0];
    *nonce = parts[1];
    return true;
}

QByteArray LoginGuard::valid_device(const QString& account, const QByteArray& cookies) const
{
    const QByteArray value = cookie_value(cookies, device_cookie_name(account));
    QByteArray name;
    QByteArray nonce;
    if (value.isEmpty() || !check_value(value, &name, &nonce) || name != account.toUtf8().toHex())
        return {};
    return nonce;
}

bool LoginGuard::any_valid_device(const QByteArray& cookies) const
{
    for (const QByteArray& pair : cookies.split(';')) {
        const QByteArray p = pair.trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq < 0 || !p.startsWith(kDevicePrefix))
            continue;
        QByteArray name;
        QByteArray nonce;
        if (check_value(p.mid(eq + 1), &name, &nonce) &&
            p.left(eq) == QByteArray(kDevicePrefix) + name)
            return true;
    }
    return false;
}

} // namespace velmora::server::admin
