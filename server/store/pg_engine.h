#pragma once
// The shared engine: PostgreSQL through libpq, for several servers on one database. Each
// change is one transaction on a pooled connection, run on the calling thread; a code is
// taken by a conditional DELETE inside that transaction, so two servers can never both
// accept it. Texts are stored as their UTF-8 bytes (bytea): a text column cannot hold the
// NUL that a request may carry.
#include "pg_conn.h"
#include "store.h"

#include <mutex>
#include <type_traits>

namespace velmora::server {

class PgEngine : public StoreEngine {
public:
    // Connects and migrates (or checks) the schema. Throws StoreError.
    PgEngine(const QString& conninfo, Store::Schema schema);

    int schema_version() override;
    void record_report(const QString& install_id, const QString& peer, qint64 now_ms) override;
    bool issue_code(const CodeIssue& ci) override;
    RedeemResult redeem(const Redemption& r) override;
    std::vector<QString> live_codes(const QString& install_id, qint64 now_ms) override;
    std::vector<Order> orders() override;
    Stats stats(qint64 now_ms) override;

private:
    static RedeemResult redeem_in(PGconn* c, const Redemption& r);
    static Stats stats_in(PGconn* c, qint64 now_ms);
    // Runs `body` in one transaction, again on a deadlock, a serialization failure or a
    // broken connection. `durable`: the commit waits until it is on disk.
    template <class F> std::invoke_result_t<F, PGconn*> transaction(F body, bool durable = true);
    void prune_now_and_then(qint64 now, const std::vector<LimitRule>& rules);

    PgPool m_pool;
    std::mutex m_prune_mutex;
    qint64 m_last_prune = 0;
    qint64 m_longest_window = 3600'000;
};

} // namespace velmora::server
