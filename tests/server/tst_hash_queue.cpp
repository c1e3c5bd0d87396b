// The password checks' queue: what fits in each lane is taken and the rest refused at once,
// kept jobs go before the others, and every job taken runs, even when the queue goes.
#include "admin/hash_queue.h"

#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using namespace velmora::server::admin;

namespace {

// Jobs that wait for the gate to open; the count of those running.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    std::vector<int> order; // the jobs' tags, as they ran

    std::function<void()> job(int tag)
    {
        return [this, tag] {
            std::unique_lock l(mutex);
            order.push_back(tag);
            ++running;
            changed.notify_all();
            changed.wait(l, [this] { return open; });
            --running;
        };
    }
    bool wait_running(int n)
    {
        std::unique_lock l(mutex);
        return changed.wait_for(l, std::chrono::seconds(5), [&] { return running == n; });
    }
    void release()
    {
        std::lock_guard l(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

class TestHashQueue : public QObject {
    Q_OBJECT

private slots:
    void each_lane_takes_what_fits_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("ordinary_sent");
        QTest::addColumn<int>("kept_sent");
        QTest::addColumn<int>("ordinary_taken");
        QTest::addColumn<int>("kept_taken");
        // Every thread busy first: the counts are the waiting places alone.
        QTest::newRow("a flood leaves the kept places") << 2 << 8 << 4 << 32 << 4 << 8 << 4;
        QTest::newRow("kept jobs use free ordinary places") << 2 << 8 << 2 << 0 << 12 << 0 << 10;
        QTest::newRow("kept places after the flood") << 2 << 8 << 2 << 12 << 3 << 8 << 2;
        QTest::newRow("no kept places") << 1 << 3 << 0 << 5 << 2 << 3 << 0;
    }

    void each_lane_takes_what_fits()
    {
        QFETCH(int, threads);
        QFETCH(int, waiting);
        QFETCH(int, kept);
        QFETCH(int, ordinary_sent);
        QFETCH(int, kept_sent);
        QFETCH(int, ordinary_taken);
        QFETCH(int, kept_taken);
        Gate gate;
        auto q = std::make_unique<HashQueue>(HashQueueLimits{threads, waiting, kept});
        for (int i = 0; i < threads; ++i)
            QVERIFY(q->submit(HashQueue::Lane::ordinary, gate.job(0)));
        QVERIFY(gate.wait_running(threads));
        int ordinary = 0;
        for (int i = 0; i < ordinary_sent; ++i)
            ordinary += q->submit(HashQueue::Lane::ordinary, gate.job(1));
        int kept_in = 0;
        for (int i = 0; i < kept_sent; ++i)
            kept_in += q->submit(HashQueue::Lane::kept, gate.job(2));
        QCOMPARE(ordinary, ordinary_taken);
        QCOMPARE(kept_in, kept_taken);
        // Every job taken runs, the queue's end waiting for them.
        gate.release();
        q.reset();
        QCOMPARE(int(gate.order.size()), threads + ordinary + kept_in);
    }

    void kept_jobs_go_first()
    {
        Gate gate;
        HashQueue q(HashQueueLimits{1, 8, 2});
        QVERIFY(q.submit(HashQueue::Lane::ordinary, gate.job(0)));
        QVERIFY(gate.wait_running(1));
        for (int tag : {1, 2})
            QVERIFY(q.submit(HashQueue::Lane::ordinary, gate.job(tag)));
        QVERIFY(q.submit(HashQueue::Lane::kept, gate.job(3)));
        gate.release();
        QVERIFY(gate.wait_running(0));
        // The queue ends with its jobs done.
        std::unique_lock l(gate.mutex);
        QVERIFY(gate.changed.wait_for(l, std::chrono::seconds(5),
                                      [&] { return gate.order.size() == 4; }));
        QCOMPARE(gate.order, (std::vector<int>{0, 3, 1, 2}));
    }

    // A job that throws ends neither its thread nor the queue.
    void a_failing_job_leaves_the_queue_working()
    {
        HashQueue q(HashQueueLimits{1, 4, 0});
        QVERIFY(q.submit(HashQueue::Lane::ordinary, [] { throw std::runtime_error("boom"); }));
        std::mutex m;
        std::condition_variable cv;
        bool ran = false;
        QVERIFY(q.submit(HashQueue::Lane::ordinary, [&] {
            std::lock_guard l(m);
            ran = true;
            cv.notify_all();
        }));
        std::unique_lock l(m);
        QVERIFY(cv.wait_for(l, std::chrono::seconds(5), [&] { return ran; }));
    }
};

QTEST_GUILESS_MAIN(TestHashQueue)
#include "tst_hash_queue.moc"
