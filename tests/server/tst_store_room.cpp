// A store short of room: new orders, reports and codes get 503 while the list and the page
// are served, with a log line when it starts, at most one a minute while it lasts and one
// when it ends. SQLite on a small tmpfs in a mount namespace of the test's own (skipped
// without the right to make one); PostgreSQL against a database size limit.
#include "pg_cluster.h"
#include "server_fixture.h"

#include <QFile>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace {

int status(const test_http::Result& r)
{
    return r ? r->status : 0;
}

// The answers to a report, a code request, an order, the list and the page.
QList<int> answers(const TestServer& s)
{
    const QString id = u"2017-8-26 10:11:12*48213"_qs;
    const auto c = s.client();
    const char* form = "application/x-www-form-urlencoded";
    return {
        status(c.Post("/m/gjc2/ip.asp", form_body(id), form)),
        status(c.Post("/m/gjc2/tijiao.asp", form_body(code_request(id)), form)),
        status(c.Post("/m/gjc2/tijiao.asp",
                      form_body(submission(u"ABCDEF"_qs, u"k"_qs, u"s"_qs, u"m"_qs, id)), form)),
        status(c.Get("/m/gjc2/list.txt")), status(c.Get("/m/gjc2/pic_show.html"))};
}

int report(const TestServer& s)
{
    return status(s.client().Post("/m/gjc2/ip.asp", form_body(u"2017-8-26 10:11:12*48213"_qs),
                                  "application/x-www-form-urlencoded"));
}

qint64 free_bytes(const QString& dir)
{
    struct statvfs st {};
    return ::statvfs(dir.toLocal8Bit().constData(), &st) == 0
               ? qint64(st.f_bavail) * qint64(st.f_frsize)
               : -1;
}

// A small tmpfs at `dir` in a mount namespace of the test's own.
bool small_filesystem(const QTemporaryDir& dir)
{
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.path().toLocal8Bit().constData(), "tmpfs", 0, "size=16m") == 0;
}

// Code requests until one is not answered with 200 (at most `most`): how many were, and the
// status of the one that was not (200 when none).
std::pair<int, int> flood(const TestServer& s, int most)
{
    const auto c = s.client();
    const std::string ask = form_body(code_request(u"2017-8-26 10:11:12*48213"_qs));
    for (int taken = 0; taken < most; ++taken) {
        const int last =
            status(c.Post("/m/gjc2/tijiao.asp", ask, "application/x-www-form-urlencoded"));
        if (last != 200)
            return {taken, last};
    }
    return {most, 200};
}

int lines_with(TestServer& s, const char* text)
{
    std::lock_guard l(s.log_mutex);
    int n = 0;
    for (const std::string& line : s.log)
        n += line.find(text) != std::string::npos;
    return n;
}

} // namespace

class TestStoreRoom : public QObject {
    Q_OBJECT

private slots:
    void a_full_disk_refuses_new_data_only()
    {
        QTemporaryDir dir;
        if (!small_filesystem(dir))
            QSKIP("no mount namespace of its own (needs CAP_SYS_ADMIN)");
        auto cfg = TestServer::unlimited();
        cfg.min_free_bytes = 8 << 20;
        cfg.space_check_ms = 0;
        TestServer s(dir.path() + u"/server.sqlite"_qs, cfg);
        QCOMPARE(answers(s).mid(3), (QList<int>{200, 200}));
        QCOMPARE(answers(s)[0], 200);
        // Something else fills the filesystem.
        QFile filler(dir.path() + u"/filler"_qs);
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.write(QByteArray(10 << 20, 'x')) == 10 << 20);
        filler.close();
        const qint64 orders = s.count("orders");
        const qint64 installs = s.count("installs");
        QCOMPARE(answers(s), (QList<int>{503, 503, 503, 200, 200}));
        QCOMPARE(answers(s), (QList<int>{503, 503, 503, 200, 200}));
        QCOMPARE(s.count("orders"), orders);
        QCOMPARE(s.count("installs"), installs);
        QCOMPARE(lines_with(s, "new orders, reports and codes are refused (503)"), 1);
        s.now += 59'000;
        answers(s);
        QCOMPARE(lines_with(s, "store: still"), 0);
        s.now += 1'000; // a minute on: one line more
        answers(s);
        answers(s);
        QCOMPARE(lines_with(s, "store: still"), 1);
        QVERIFY(filler.remove());
        QCOMPARE(answers(s)[0], 200);
        QCOMPARE(lines_with(s, "store: room again"), 1);
    }

    // A flood of code requests on a filesystem near its floor, the clock standing still:
    // the writes stop at the floor, not past it by more than a change; once there is room
    // again, the service takes changes within a second.
    void a_flood_stops_at_the_floor()
    {
        QTemporaryDir dir;
        if (!small_filesystem(dir))
            QSKIP("no mount namespace of its own (needs CAP_SYS_ADMIN)");
        auto cfg = TestServer::unlimited();
        cfg.min_free_bytes = 1 << 20;
        TestServer s(dir.path() + u"/server.sqlite"_qs, cfg);
        QCOMPARE(report(s), 200);
        QFile filler(dir.path() + u"/filler"_qs);
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.write(QByteArray(2 << 20, 'x')) == 2 << 20);
        filler.close();
        cfg.min_free_bytes = free_bytes(dir.path()) - (1 << 20);
        s.service->update_config(cfg);
        const auto [taken, last] = flood(s, 3000);
        QCOMPARE(last, 503);
        const qint64 free = free_bytes(dir.path());
        QVERIFY2(
            free >= cfg.min_free_bytes - (256 << 10),
            qPrintable(u"%1 bytes under the floor after %2 codes"_qs.arg(cfg.min_free_bytes - free)
                           .arg(taken)));
        QVERIFY(filler.remove());
        s.now += 999;
        QCOMPARE(report(s), 503);
        s.now += 1;
        QCOMPARE(report(s), 200);
    }

    // The same against PostgreSQL's size limit: the flood stops at it, not past it by more
    // than a change.
    void a_flood_stops_at_the_size_limit()
    {
        PgCluster pg;
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        const QString db = pg.fresh_database();
        auto cfg = TestServer::unlimited();
        cfg.max_database_bytes = qint64(1) << 40;
        TestServer s(db, cfg);
        QCOMPARE(report(s), 200);
        cfg.max_database_bytes = s.store->database_bytes() + (256 << 10);
        s.service->update_config(cfg);
        const auto [taken, last] = flood(s, 20000);
        QCOMPARE(last, 503);
        const qint64 over = s.store->database_bytes() - cfg.max_database_bytes;
        QVERIFY2(over <= 128 << 10,
                 qPrintable(u"%1 bytes over the limit after %2 codes"_qs.arg(over).arg(taken)));
    }

    // Dead rows of a flood count as long as VACUUM has not made their room reusable; after
    // it, the database counts what is in use, and the service is under its limit again
    // without a restart.
    void vacuumed_room_counts_as_free()
    {
        PgCluster pg;
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        const QString db = pg.fresh_database();
        {
            velmora::server::Store created(db);
        } // the schema
        QVERIFY(PgCluster::exec(db, "ALTER TABLE limits SET (autovacuum_enabled = false)"));
        // A flood's counters, every hundredth still live: no page at the end is left empty
        // for VACUUM to cut off.
        QVERIFY(PgCluster::exec(db, "INSERT INTO limits SELECT 'flood:' || g || repeat('x', 60),"
                                    " g, 1 FROM generate_series(1, 40000) g"));
        QVERIFY(PgCluster::exec(db, "DELETE FROM limits WHERE window_start % 100 <> 0"));
        QVERIFY(PgCluster::exec(db, "ANALYZE limits"));
        const qint64 size = PgCluster::value(db, "SELECT pg_database_size(current_database())");
        const qint64 table = PgCluster::value(db, "SELECT pg_total_relation_size('limits')");
        auto cfg = TestServer::unlimited();
        cfg.max_database_bytes = size - 1;
        TestServer s(db, cfg);
        QCOMPARE(report(s), 503);
        QVERIFY(PgCluster::exec(db, "VACUUM (ANALYZE) limits"));
        QVERIFY(PgCluster::value(db, "SELECT pg_total_relation_size('limits')") >= table);
        const qint64 counted = s.store->database_bytes();
        QVERIFY2(
            counted < size - table * 8 / 10,
            qPrintable(u"%1 of %2 bytes counted, the table holds %3"_qs.arg(counted).arg(size).arg(
                table)));
        // At the limit, and one over.
        cfg.max_database_bytes = counted - 1;
        s.service->update_config(cfg);
        QCOMPARE(report(s), 503);
        cfg.max_database_bytes = counted;
        s.service->update_config(cfg);
        QCOMPARE(report(s), 200);
    }

    void a_large_database_refuses_new_data_only_data()
    {
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("report");
        QTest::newRow("no limit") << qint64(0) << 200;
        QTest::newRow("far above its size") << (qint64(1) << 40) << 200;
        QTest::newRow("below its size") << qint64(1) << 503;
    }
    void a_large_database_refuses_new_data_only()
    {
        QFETCH(qint64, max);
        QFETCH(int, report);
        PgCluster pg;
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        auto cfg = TestServer::unlimited();
        cfg.max_database_bytes = max;
        TestServer s(pg.fresh_database(), cfg);
        const QList<int> got = answers(s);
        QCOMPARE(got[0], report);
        QCOMPARE(got.mid(3), (QList<int>{200, 200}));
    }
};

QTEST_GUILESS_MAIN(TestStoreRoom)
#include "tst_store_room.moc"
