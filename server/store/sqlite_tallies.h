#pragma once
// The abuse counters and the counts of the day, as the SQLite writer keeps them: read from
// the file once, checked and charged in memory. The counters are written once per
// transaction, in it, however many changes of the transaction touched them; the counts of
// the day, which only add up, at most every `days_every_ms` (0: in each transaction), in a
// transaction of the writer's, which writes what is left once it has been idle that long
// and before it stops. What an undone job or transaction charged is given back; an undone
// transaction, or another connection's commit, makes the counters be read from the file
// again. Touched by the writer thread only.
#include "store/sqlite_writer.h"
#include "store/store.h"

#include <QHash>

#include <map>
#include <utility>
#include <vector>

namespace velmora::server {

class SqliteTallies : public TransactionState {
public:
    explicit SqliteTallies(qint64 days_every_ms = 0) : m_days_every_ms(days_every_ms) {}

    // The count of `rule` in its current window; 0 once the window has passed.
    qint64 peek(SqliteConn& db, const LimitRule& rule, qint64 now);
    // Whether every rule lets one more event through.
    bool room(SqliteConn& db, const std::vector<LimitRule>& rules, qint64 now);
    // Counts one event.
    void charge(SqliteConn& db, const LimitRule& rule, qint64 now);
    void add_day(const QString& day, const QString& kind, qint64 n);

    void begun(SqliteConn& db) override;
    void job_begun() override;
    void job_undone() override;
    void before_commit(SqliteConn& db) override;
    void committed() override;
    void rolled_back() override;
    qint64 unwritten_for_ms() const override;
    void write_now() override { m_write_now = true; }
    qint64 write_every_ms() const override { return m_days_every_ms; }

    // Counters kept between transactions, at most; past it they are read again as needed.
    static constexpr qsizetype kMaxKept = 65536;

private:
    struct Counter {
        qint64 start = 0;
        qint64 count = 0;
        bool stored = false; // a row of the counter exists, or will with the commit
        bool dirty = false;  // changed in the open transaction, not yet written
    };
    Counter& counter(SqliteConn& db, const QString& key);
    void forget_counters();

    QHash<QString, Counter> m_counters;
    // The counters marked dirty, each once.
    std::vector<QString> m_dirty;
    std::map<std::pair<QString, QString>, qint64> m_days;
    // The open job's changes, to give back if it is undone: each counter as it was before.
    std::vector<std::pair<QString, Counter>> m_job_counters;
    std::vector<std::pair<std::pair<QString, QString>, qint64>> m_job_days;
    // The open transaction's counts of the day, to take back if it is undone.
    std::vector<std::pair<std::pair<QString, QString>, qint64>> m_txn_days;
    qint64 m_data_version = -1;
    qint64 m_days_every_ms;
    bool m_write_now = false;
    bool m_writing_days = false; // the open transaction writes them
    qint64 m_days_since = -1;    // steady ms of the oldest count not written; -1: none
};

} // namespace velmora::server
