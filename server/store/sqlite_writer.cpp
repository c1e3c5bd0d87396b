#include "store/sqlite_writer.h"

#include "store/store.h"

#include <QFile>

#include <pthread.h>
#include <sys/stat.h>

#include <semaphore>

namespace velmora::server {

namespace {

bool identify(const QString& path, dev_t& dev, ino_t& ino)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

} // namespace

SqliteWriter::SqliteWriter(std::unique_ptr<SqliteConn> db, QString path, TransactionState* state)
    : m_db(std::move(db)), m_path(std::move(path)), m_state(state)
{
    m_file.known = identify(m_path, m_file.dev, m_file.ino);
    m_wal.known = identify(m_path + QStringLiteral("-wal"), m_wal.dev, m_wal.ino);
    m_thread = std::thread([this] {
        // Named for top -H and perf: its CPU is what a batch costs.
        ::pthread_setname_np(::pthread_self(), "sqlite-writer");
        loop();
    });
}

std::string SqliteWriter::lost()
{
    // The write-ahead log holds the newest commits until a checkpoint: it must be the one
    // at the path too. It exists once the first transaction ran.
    struct Check {
        FileId& id;
        QString path;
    } checks[] = {{m_file, m_path}, {m_wal, m_path + QStringLiteral("-wal")}};
    for (Check& c : checks) {
        dev_t dev = 0;
        ino_t ino = 0;
        const bool there = identify(c.path, dev, ino);
        if (!c.id.known) {
            c.id = {dev, ino, there};
            continue;
        }
        if (!there)
            return "the database file " + c.path.toStdString() +
                   " was removed under the running server";
        if (dev != c.id.dev || ino != c.id.ino)
            return "the database file " + c.path.toStdString() +
                   " was replaced under the running server";
    }
    return {};
}

SqliteWriter::~SqliteWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    m_thread.join();
}

void SqliteWriter::submit(Body body, Done done)
{
    auto job = std::make_unique<Job>(Job{std::move(body), std::move(done), nullptr});
    {
        std::lock_guard lock(m_mutex);
        if (!m_stop)
            m_queue.push_back(std::move(job));
    }
    if (job) {
        job->done(std::make_exception_ptr(StoreError("store closed")));
        return;
    }
    m_work.notify_one();
}

void SqliteWriter::run(Body body)
{
    std::binary_semaphore finished{0};
    std::exception_ptr error;
    submit(std::move(body), [&](std::exception_ptr e) {
        error = e;
        finished.release();
    });
    finished.acquire();
    if (error)
        std::rethrow_exception(error);
}

void SqliteWriter::loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!wait_for_work(lock))
            continue; // idle long enough: what was kept is written
        if (m_queue.empty()) {
            lock.unlock();
            write_kept();
            return;
        }
        Batch batch;
        batch.swap(m_queue);
        lock.unlock();
        commit(batch);
        // What went to a file nobody can open again is not durable: refused, this batch
        // and every change after it, until the operator restores the file and restarts.
        if (m_gone.empty()) {
            const std::string why = lost();
            if (!why.empty())
                m_gone = why + "; no change is stored until the file is restored and the "
                               "server restarted";
        }
        if (!m_gone.empty())
            for (const auto& j : batch)
                j->error = std::make_exception_ptr(StoreError(m_gone));
        lock.lock();
        const bool waiting = !m_queue.empty();
        lock.unlock();
        if (waiting)
            m_replier.give(std::move(batch));
        else
            answer(batch); // nothing to commit meanwhile: no hand-over to wait for
        lock.lock();
    }
}

// True once there is work or the stop; false when, idle, it is time to write what the
// transaction state keeps (the lock is then given up while it is written).
bool SqliteWriter::wait_for_work(std::unique_lock<std::mutex>& lock)
{
    const auto ready = [&] { return m_stop || !m_queue.empty(); };
    const qint64 kept = m_state ? m_state->unwritten_for_ms() : -1;
    if (kept < 0) {
        m_work.wait(lock, ready);
        return true;
    }
    const auto left =
        std::chrono::milliseconds(std::max<qint64>(0, m_state->write_every_ms() - kept));
    if (m_work.wait_for(lock, left, ready))
        return true;
    lock.unlock();
    write_kept();
    lock.lock();
    return false;
}

// A transaction of no change that writes what the state keeps; should it fail, it is
// kept for the next one.
void SqliteWriter::write_kept()
{
    if (!m_state || m_state->unwritten_for_ms() < 0)
        return;
    m_state->write_now();
    Batch none;
    commit(none);
}

void SqliteWriter::answer(Batch& batch)
{
    for (const auto& j : batch) {
        try {
            j->done(j->error);
        } catch (...) {
            // An answer that cannot be given is the caller's loss, not the batch's.
        }
    }
    batch.clear();
}

SqliteWriter::Replier::Replier() : m_thread([this] { loop(); }) {}

SqliteWriter::Replier::~Replier()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    m_thread.join();
}

void SqliteWriter::Replier::give(Batch batch)
{
    {
        std::lock_guard lock(m_mutex);
        m_batches.push_back(std::move(batch));
    }
    m_work.notify_one();
}

void SqliteWriter::Replier::loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stop || !m_batches.empty(); });
        if (m_batches.empty())
            return;
        Batch batch = std::move(m_batches.front());
        m_batches.pop_front();
        lock.unlock();
        answer(batch);
        lock.lock();
    }
}

// One transaction for the whole batch. The jobs run one after another in it; should one
// fail, the transaction is undone and run again with each job in a savepoint of its own,
// so that a job that fails leaves the others' changes in place. (A savepoint per job on
// every batch would cost two statements per change for a case that hardly ever comes.)
void SqliteWriter::commit(Batch& batch)
{
    if (!m_gone.empty() || !begin(batch))
        return;
    if (!run_all(batch)) {
        roll_back();
        if (batch.size() == 1)
            return; // its error is set
        for (const auto& j : batch)
            j->error = nullptr;
        if (!begin(batch) || !run_each(batch))
            return;
    }
    try {
        if (m_state)
            m_state->before_commit(*m_db);
        Statement(*m_db, "COMMIT").step();
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        roll_back();
        for (const auto& j : batch)
            if (!j->error)
                j->error = e;
        return;
    }
    if (m_state)
        m_state->committed();
}

bool SqliteWriter::begin(Batch& batch)
{
    try {
        Statement(*m_db, "BEGIN IMMEDIATE").step();
        if (m_state)
            m_state->begun(*m_db);
        return true;
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        roll_back();
        for (const auto& j : batch)
            j->error = e;
        return false;
    }
}

// Every job, no savepoints; false at the first that fails, which keeps its error.
bool SqliteWriter::run_all(Batch& batch)
{
    for (const auto& j : batch) {
        try {
            if (m_state)
                m_state->job_begun();
            j->body(*m_db);
        } catch (...) {
            j->error = std::current_exception();
            return false;
        }
    }
    return true;
}

// Each job in a savepoint; false when a failure took the whole transaction with it (SQLite
// undoes it all on some errors, a full disk among them): then no job stands.
bool SqliteWriter::run_each(Batch& batch)
{
    for (const auto& j : batch) {
        try {
            Statement(*m_db, "SAVEPOINT job").step();
            if (m_state)
                m_state->job_begun();
            j->body(*m_db);
            Statement(*m_db, "RELEASE job").step();
        } catch (...) {
            j->error = std::current_exception();
            if (sqlite3_get_autocommit(m_db->handle())) {
                for (const auto& other : batch)
                    if (!other->error)
                        other->error = j->error;
                roll_back();
                return false;
            }
            m_db->exec_quietly("ROLLBACK TO job");
            m_db->exec_quietly("RELEASE job");
            if (m_state)
                m_state->job_undone();
        }
    }
    return true;
}

void SqliteWriter::roll_back() noexcept
{
    if (!sqlite3_get_autocommit(m_db->handle()))
        m_db->exec_quietly("ROLLBACK");
    if (m_state)
        m_state->rolled_back();
}

} // namespace velmora::server
