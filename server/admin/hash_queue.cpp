#include "admin/hash_queue.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace velmora::server::admin {

HashQueue::HashQueue(HashQueueLimits limits) : m_limits(limits)
{
    const int n = std::max(1, m_limits.threads);
    for (int i = 0; i < n; ++i)
        m_threads.emplace_back([this] { run(); });
}

HashQueue::~HashQueue()
{
    {
        std::lock_guard l(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

bool HashQueue::submit(Lane lane, std::function<void()> job)
{
    {
        std::lock_guard l(m_mutex);
        // A kept job that finds its own places taken may still wait among the others.
        if (lane == Lane::kept && int(m_kept.size()) < m_limits.kept)
            m_kept.push_back(std::move(job));
        else if (int(m_ordinary.size()) < m_limits.waiting)
            m_ordinary.push_back(std::move(job));
        else
            return false;
    }
    m_wake.notify_one();
    return true;
}

void HashQueue::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock l(m_mutex);
            m_wake.wait(l, [this] { return m_stop || !m_kept.empty() || !m_ordinary.empty(); });
            if (m_kept.empty() && m_ordinary.empty())
                return; // stopping, and nothing left
            std::deque<std::function<void()>>& from = m_kept.empty() ? m_ordinary : m_kept;
            job = std::move(from.front());
            from.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora_server: console: password check failed: %s\n", e.what());
        }
    }
}

} // namespace velmora::server::admin
