// Many clients at once, and servers killed under load: every order the server acknowledged
// is in the database, once, and the file stays sound.
#include "ordering_client.h"
#include "server_process.h"

#include <QSet>

#include <thread>

namespace {

QString reply_text(const test_http::Result& r)
{
    return mycode::from_codepage(QByteArray::fromStdString(r->body));
}

QString integrity(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    QString out;
    while (st && sqlite3_step(st) == SQLITE_ROW)
        out += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

class TestConcurrency : public QObject {
    Q_OBJECT

private slots:
    void no_acknowledged_order_is_missing()
    {
        TestServer s(QString(), TestServer::unlimited());
        constexpr int kThreads = 16;
        constexpr int kSteps = 16;
        std::mutex m;
        QSet<QString> acknowledged;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                OrderingClient client{QStringLiteral("2017-8-26 9:00:%1*0000%1").arg(t), {s.port}};
                for (int i = 0; i < kSteps; ++i) {
                    const QString kw = client.step();
                    std::lock_guard l(m);
                    if (!kw.isEmpty())
                        acknowledged.insert(kw);
                }
            });
        }
        for (auto& th : threads)
            th.join();
        // One code request per client, then an order at every step.
        QCOMPARE(acknowledged.size(), kThreads * (kSteps - 1));

        // Read back through a fresh connection to the file, as after a restart.
        QCOMPARE(s.count("orders"), qint64(acknowledged.size()));
        velmora::server::Store reopened(s.db_path());
        QSet<QString> found;
        for (const auto& o : reopened.orders())
            found.insert(o.keyword);
        QCOMPARE(found, acknowledged);
    }

    void one_code_raced_by_many_gives_one_order_data()
    {
        QTest::addColumn<bool>("same");
        QTest::newRow("different orders") << false;
        QTest::newRow("the same order") << true;
    }
    void one_code_raced_by_many_gives_one_order()
    {
        QFETCH(bool, same);
        TestServer s(QString(), TestServer::unlimited());
        const QString id = u"racer"_qs;
        auto r = s.client().Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        const QString code = mycode::split_text(reply_text(r), u"[*]"_qs)[2];
        std::mutex m;
        QStringList oks;
        std::atomic<int> err{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&, t] {
                const QString kw = same ? u"kw"_qs : QString::number(t);
                auto o = s.client().Post("/m/gjc2/tijiao.asp",
                                         form_body(submission(code, kw, u"s"_qs, u"m"_qs, id)),
                                         "application/x-www-form-urlencoded");
                if (o && o->body.find("login_ok") != std::string::npos) {
                    std::lock_guard l(m);
                    oks << reply_text(o);
                } else if (o && o->body.find("login_err") != std::string::npos) {
                    ++err;
                }
            });
        for (auto& th : threads)
            th.join();
        // The same order resent is answered alike every time; others lose.
        QCOMPARE(oks.size(), same ? 12 : 1);
        QCOMPARE(err.load(), same ? 0 : 11);
        oks.removeDuplicates();
        QCOMPARE(oks.size(), 1);
        QCOMPARE(s.count("orders"), 1);
    }

    // A write that waits for the disk holds no worker thread, and its reply waits for the
    // commit: with one worker and the database locked by another program, an order stays
    // unanswered while other requests are served; it is answered once its commit is in.
    void waiting_order_holds_no_thread()
    {
        velmora::server::FrontLimits one;
        one.threads = 1;
        TestServer s(60'000, VELMORA_SERVER_CONTENT, one);
        const QString id = u"waiter"_qs;
        auto r = s.client().Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        const QString code = mycode::split_text(reply_text(r), u"[*]"_qs).value(2);

        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(s.db_path().toUtf8().constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::atomic<bool> answered{false};
        QString answer;
        std::thread order([&] {
            auto o = s.client().Post("/m/gjc2/tijiao.asp",
                                     form_body(submission(code, u"k"_qs, u"s"_qs, u"m"_qs, id)),
                                     "application/x-www-form-urlencoded");
            if (o)
                answer = reply_text(o);
            answered = true;
        });
        // Time for the order to reach the writer, which then waits for the lock.
        QTest::qWait(150);
        auto list = s.client().Get("/m/gjc2/list.txt");
        QVERIFY(list && list->status == 200);
        QVERIFY(!answered);
        QCOMPARE(s.count("orders"), 0);

        QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        order.join();
        QVERIFY2(answer.contains(u"login_ok"), qPrintable(answer));
        QCOMPARE(s.count("orders"), 1);
    }

    void kill_9_under_load_loses_nothing()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        QSet<QString> acknowledged;
        for (int round = 0; round < 5; ++round) {
            ServerProcess server{ServerProcess::Later{}};
            QVERIFY(server.start(QStringList{u"--db"_qs, db} + no_limits()));
            std::atomic<bool> stop{false};
            std::mutex m;
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    OrderingClient client{QStringLiteral("round %1 client %2").arg(round).arg(t),
                                          {server.port}};
                    while (!stop) {
                        const QString kw = client.step();
                        std::lock_guard l(m);
                        if (!kw.isEmpty())
                            acknowledged.insert(kw);
                    }
                });
            QTest::qWait(150 + 50 * round);
            server.kill9();
            stop = true;
            for (auto& th : threads)
                th.join();
            QCOMPARE(integrity(db), u"ok"_qs);
        }
        qInfo("%lld orders acknowledged across five kills", qint64(acknowledged.size()));
        QVERIFY(acknowledged.size() > 20);
        velmora::server::Store store(db);
        QSet<QString> found;
        for (const auto& o : store.orders()) {
            QVERIFY2(!found.contains(o.keyword), qPrintable(o.keyword));
            found.insert(o.keyword);
        }
        // Orders whose reply was lost in the kill may be there too; none acknowledged is gone.
        QVERIFY(found.contains(acknowledged));
    }
};

QTEST_GUILESS_MAIN(TestConcurrency)
#include "tst_concurrency.moc"
