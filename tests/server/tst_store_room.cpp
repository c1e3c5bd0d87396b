// A store short of room: new orders, reports and codes get 503 while the list and the page
// are served, with a log line when it starts, at most one a minute while it lasts and one
// when it ends. SQLite on a small tmpfs in a mount namespace of the test's own (skipped
// without the right to make one); PostgreSQL against a database size limit.
#include "pg_cluster.h"
#include "server_fixture.h"

#include <QFile>

#include <sched.h>
#include <sys/mount.h>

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
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().toLocal8Bit().constData(), "tmpfs", 0, "size=16m") != 0)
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
