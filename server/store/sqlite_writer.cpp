#include "sqlite_writer.h"

#include "store.h"

#include <QFile>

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

SqliteWriter::SqliteWriter(std::unique_ptr<SqliteConn> db, QString path)
    : m_db(std::move(db)), m_path(std::move(path))
{
    m_file.known = identify(m_path, m_file.dev, m_file.ino);
    m_wal.known = identify(m_path + QStringLiteral("-wal"), m_wal.dev, m_wal.ino);
    m_thread = std::thread([this] { loop(); });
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
        m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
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
    if (!m_gone.empty())
        return;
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
