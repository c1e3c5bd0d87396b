#include "sqlite_writer.h"

#include "store.h"

#include <semaphore>

namespace velmora::server {

SqliteWriter::SqliteWriter(std::unique_ptr<SqliteConn> db)
    : m_db(std::move(db)), m_thread([this] { loop(); })
{}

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
        m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        Batch batch;
        batch.swap(m_queue);
        lock.unlock();
        commit(batch);
        for (const auto& j : batch) {
            try {
                j->done(j->error);
            } catch (...) {
                // An answer that cannot be given is the caller's loss, not the batch's.
            }
        }
        batch.clear();
        lock.lock();
    }
}

// One transaction for the whole batch.
void SqliteWriter::commit(Batch& batch)
{
    try {
        Statement(*m_db, "BEGIN IMMEDIATE").step();
    } catch (...) {
        for (const auto& j : batch)
            j->error = std::current_exception();
        return;
    }
    run_batch(batch);
    if (batch.size() == 1 && batch.front()->error)
        return; // rolled back already
    try {
        Statement(*m_db, "COMMIT").step();
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        m_db->exec_quietly("ROLLBACK");
        for (const auto& j : batch)
            if (!j->error)
                j->error = e;
    }
}

// Each job in a savepoint of its own, so that a job that fails leaves the others' changes
// in place; a job alone needs none.
void SqliteWriter::run_batch(Batch& batch)
{
    const bool alone = batch.size() == 1;
    for (const auto& j : batch) {
        try {
            if (!alone)
                Statement(*m_db, "SAVEPOINT job").step();
            j->body(*m_db);
            if (!alone)
                Statement(*m_db, "RELEASE job").step();
        } catch (...) {
            j->error = std::current_exception();
            if (alone) {
                m_db->exec_quietly("ROLLBACK");
                return;
            }
            m_db->exec_quietly("ROLLBACK TO job");
            m_db->exec_quietly("RELEASE job");
        }
    }
}

} // namespace velmora::server
