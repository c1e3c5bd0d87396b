#pragma once
// The one thread that changes a SQLite store. It commits all waiting changes in one
// transaction (group commit), each in a savepoint of its own, and answers each change once
// the transaction holding it is on disk. A commit counts only while the file it went to is
// still the store's file: removed or replaced under the server, every change is refused from
// then on (never a new, empty store in its place).
#include "store/sqlite_conn.h"

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::server {

// What the writer's owner keeps in memory for the open transaction: it is told where each
// job begins and whether the job's changes were undone, writes what it keeps into the
// transaction before the commit, and forgets what it kept when the transaction is undone.
class TransactionState {
public:
    virtual ~TransactionState() = default;
    virtual void begun(SqliteConn& db) = 0;
    virtual void job_begun() = 0;
    virtual void job_undone() = 0;
    virtual void before_commit(SqliteConn& db) = 0;
    virtual void committed() = 0;
    virtual void rolled_back() = 0;
    // How long what is kept has waited to be written; -1 when nothing waits.
    virtual qint64 unwritten_for_ms() const { return -1; }
    // Whatever is kept goes into the next transaction.
    virtual void write_now() {}
    // How long what is kept may wait while the writer is idle.
    virtual qint64 write_every_ms() const { return 0; }
};

class SqliteWriter {
public:
    using Body = std::function<void(SqliteConn&)>;
    using Done = std::function<void(std::exception_ptr)>;

    // Starts the thread; it owns `db`, opened on `path`, from then on. `state`, when given,
    // outlives the writer.
    SqliteWriter(std::unique_ptr<SqliteConn> db, QString path, TransactionState* state = nullptr);
    // Commits what is queued, answers it, writes what the state keeps, and ends the thread.
    ~SqliteWriter();
    SqliteWriter(const SqliteWriter&) = delete;
    SqliteWriter& operator=(const SqliteWriter&) = delete;

    // Queues `body`; `done` runs on the writer after the commit (or the failure). No thread
    // waits meanwhile, so a batch can hold any number of changes.
    void submit(Body body, Done done);
    // The same, waiting for the commit; rethrows the change's failure.
    void run(Body body);

private:
    struct Job {
        Body body;
        Done done;
        std::exception_ptr error;
    };
    using Batch = std::deque<std::unique_ptr<Job>>;
    // Answers batches the writer hands over, in their order: while changes wait, the
    // writer goes on to the next commit instead of answering.
    class Replier {
    public:
        Replier();
        // Answers what is handed over, then ends the thread.
        ~Replier();
        void give(Batch batch);

    private:
        void loop();
        std::mutex m_mutex;
        std::condition_variable m_work;
        std::deque<Batch> m_batches;
        bool m_stop = false;
        std::thread m_thread;
    };
    static void answer(Batch& batch);
    void loop();
    bool wait_for_work(std::unique_lock<std::mutex>& lock);
    void write_kept();
    void commit(Batch& batch);
    bool begin(Batch& batch);
    bool run_all(Batch& batch);
    bool run_each(Batch& batch);
    void roll_back() noexcept;
    // Why the files at the path are no longer the ones written to; empty while they are.
    std::string lost();

    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
    };
    std::unique_ptr<SqliteConn> m_db;
    QString m_path;
    TransactionState* m_state;
    // Touched by the writer thread only.
    FileId m_file, m_wal;
    std::string m_gone;
    std::mutex m_mutex;
    std::condition_variable m_work;
    Batch m_queue;
    bool m_stop = false;
    Replier m_replier;
    // Last: it starts once everything above exists.
    std::thread m_thread;
};

} // namespace velmora::server
