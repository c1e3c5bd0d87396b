#pragma once
// The abuse counters and the counts of the day, as the SQLite writer keeps them: read from
// the file once, checked and charged in memory, and written once per transaction, in it,
// however many changes of the transaction touched them. What an undone job charged is
// given back; an undone transaction, or another connection's commit, makes them be read
// from the file again. Touched by the writer thread only.
#include "store/sqlite_writer.h"
#include "store/store.h"

#include <QHash>

#include <map>
#include <utility>
#include <vector>

namespace velmora::server {

class SqliteTallies : public TransactionState {
public:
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
    void forget();

    QHash<QString, Counter> m_counters;
    // The counters marked dirty, each once.
    std::vector<QString> m_dirty;
    std::map<std::pair<QString, QString>, qint64> m_days;
    // The open job's changes, to give back if it is undone: each counter as it was before.
    std::vector<std::pair<QString, Counter>> m_job_counters;
    std::vector<std::pair<std::pair<QString, QString>, qint64>> m_job_days;
    qint64 m_data_version = -1;
};

} // namespace velmora::server
