#pragma once
// Shortcuts into a store for the tests: a code set or redeemed without the counters, the
// newest live code of an install id.
#include "store/store.h"

#include <optional>

namespace test_store {

// A new code for the install id, keeping the latest `keep`.
inline void set_code(velmora::server::Store& store, const QString& install_id, const QString& code,
                     qint64 now_ms, qint64 expires_ms, int keep = 8)
{
    velmora::server::CodeIssue issue;
    issue.install_id = install_id;
    issue.code = code;
    issue.now_ms = now_ms;
    issue.expires_ms = expires_ms;
    issue.keep = keep;
    store.issue_code(issue);
}

// True when a new order was stored for a live `code`.
inline bool redeem_code(velmora::server::Store& store, const QString& code,
                        const QString& next_code, qint64 expires_ms,
                        const velmora::server::Order& order, qint64 now_ms)
{
    velmora::server::Redemption r;
    r.code = code;
    r.next_code = next_code;
    r.expires_ms = expires_ms;
    r.now_ms = now_ms;
    r.order = order;
    return store.redeem(r).outcome == velmora::server::Outcome::Accepted;
}

// The newest live code of the install id.
inline std::optional<QString> live_code(velmora::server::Store& store, const QString& install_id,
                                        qint64 now_ms)
{
    const std::vector<QString> codes = store.live_codes(install_id, now_ms);
    if (codes.empty())
        return std::nullopt;
    return codes.front();
}

} // namespace test_store
