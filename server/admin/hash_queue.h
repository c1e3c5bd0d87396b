#pragma once
// Password hashing on threads of its own, so that a login's ~70 ms of Argon2id never holds a
// request thread: a bounded queue with a few places kept for the browsers that have logged
// in before, whose jobs also go first. What does not fit is refused at once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::server::admin {

struct HashQueueLimits {
    int threads = 2;
    // Jobs waiting to start, beside the running ones.
    int waiting = 8;
    // Further waiting places that only kept jobs take.
    int kept = 4;
};

class HashQueue {
public:
    explicit HashQueue(HashQueueLimits limits = {});
    // Runs every job taken, then stops its threads.
    ~HashQueue();
    HashQueue(const HashQueue&) = delete;
    HashQueue& operator=(const HashQueue&) = delete;

    enum class Lane { ordinary, kept };
    // False, the job dropped, when its lane has no free place.
    bool submit(Lane lane, std::function<void()> job);

private:
    void run();

    HashQueueLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_kept;
    std::deque<std::function<void()>> m_ordinary;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace velmora::server::admin
