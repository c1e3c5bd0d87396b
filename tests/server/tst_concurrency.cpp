// Many clients at once: every order the server acknowledged is in the database, once.
#include "server_fixture.h"

#include "core/codepage.h"
#include "core/text_rules.h"

#include <QSet>

#include <thread>

// Drives a test server from many threads at once and compares what it acknowledged with the rows
// it stored. A client first posts a code request, takes the code from the third [*]-separated part
// of the reply and spends it on an order; a login_ok reply carries the code for the next order in
// the same place. Workers leave their results in atomics or in a set under a mutex, and the checks
// run on the test's own thread after the joins.
class TestConcurrency : public QObject {
    Q_OBJECT

private slots:
    void no_acknowledged_order_is_missing()
    {
        TestServer s;
        constexpr int kThreads = 16;
        constexpr int kInstallsPerThread = 4;
        constexpr int kOrdersPerInstall = 3;
        std::mutex m;
        QSet<QString> acknowledged;
        // Failures are counted, not checked in the workers: QCOMPARE and QVERIFY return from the
        // enclosing function, which there would be just the lambda.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                test_http::Client c = s.client();
                for (int i = 0; i < kInstallsPerThread; ++i) {
                    const QString id = QStringLiteral("2017-8-26 9:00:%1*%2").arg(t).arg(i);
                    auto r = c.Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                                    "application/x-www-form-urlencoded");
                    if (!r || r->status != 200) {
                        qWarning("code request failed: %s",
                                 r ? std::to_string(r->status).c_str() : "no reply");
                        ++failures;
                        continue;
                    }
                    QString code = mycode::split_text(
                        mycode::from_codepage(QByteArray::fromStdString(r->body)), u"[*]"_qs)[2];
                    for (int k = 0; k < kOrdersPerInstall; ++k) {
                        const QString kw = QStringLiteral("关键词 %1-%2-%3").arg(t).arg(i).arg(k);
                        auto o = c.Post(
                            "/m/gjc2/tijiao.asp",
                            form_body(submission(code, kw, u"www.a.cn"_qs, u"1@qq.com"_qs, id)),
                            "application/x-www-form-urlencoded");
                        if (!o || o->status != 200) {
                            qWarning("order failed: %s",
                                     o ? std::to_string(o->status).c_str() : "no reply");
                            ++failures;
                            // Without this reply there is no next code, so the rest of this
                            // install's orders are given up.
                            break;
                        }
                        const QString reply =
                            mycode::from_codepage(QByteArray::fromStdString(o->body));
                        if (!reply.contains(u"login_ok")) {
                            ++failures;
                            break;
                        }
                        code = mycode::split_text(reply, u"[*]"_qs)[2];
                        // Taken after the request and the parsing, so the threads' requests still
                        // overlap; it is released at the end of each pass.
                        std::lock_guard l(m);
                        acknowledged.insert(kw);
                    }
                }
            });
        }
        for (auto& th : threads)
            th.join();
        QCOMPARE(failures.load(), 0);
        // 16 * 4 * 3 = 192 keywords. Thread 3, install 1, order 2 sends "3-1-2", so no two orders
        // share a keyword and the set loses none.
        QCOMPARE(acknowledged.size(), kThreads * kInstallsPerThread * kOrdersPerInstall);

        // Read back through a fresh connection to the file, as after a restart.
        const qint64 stored = s.count("orders");
        velmora::server::Store reopened(s.db_path());
        QSet<QString> found;
        for (const auto& o : reopened.orders())
            found.insert(o.keyword);
        // An order stored twice would collapse in the set, so the row count catches duplicates;
        // the set comparison then catches a missing or altered keyword.
        QCOMPARE(stored, qint64(acknowledged.size()));
        QCOMPARE(found, acknowledged);
    }

    void one_code_raced_by_many_gives_one_order()
    {
        TestServer s;
        const QString id = u"racer"_qs;
        auto r = s.client().Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        const QString code = mycode::split_text(
            mycode::from_codepage(QByteArray::fromStdString(r->body)), u"[*]"_qs)[2];
        std::atomic<int> ok{0}, err{0};
        std::vector<std::thread> threads;
        // All twelve send the same code and id; the keyword differs, so the orders are not copies
        // of one request.
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&, t] {
                auto o = s.client().Post(
                    "/m/gjc2/tijiao.asp",
                    form_body(submission(code, QString::number(t), u"s"_qs, u"m"_qs, id)),
                    "application/x-www-form-urlencoded");
                if (o && o->body.find("login_ok") != std::string::npos)
                    ++ok;
                else if (o && o->body.find("login_err") != std::string::npos)
                    ++err;
            });
        for (auto& th : threads)
            th.join();
        QCOMPARE(ok.load(), 1);
        // 1 + 11 accounts for all twelve threads, so a request that got no reply, or a reply with
        // neither marker, fails here too.
        QCOMPARE(err.load(), 11);
        QCOMPARE(s.count("orders"), 1);
    }
};

QTEST_GUILESS_MAIN(TestConcurrency)
#include "tst_concurrency.moc"
