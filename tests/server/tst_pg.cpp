// Several servers on one PostgreSQL database: a code from one is good at the other, a code
// raced across both buys one order, the counters are shared, the operator commands read the
// database, a server killed under load loses no acknowledged order, and a database that
// never answers is given up within the statement time-out, connection attempts included.
#include "ordering_client.h"
#include "pg_cluster.h"
#include "server_process.h"

#include <QElapsedTimer>
#include <QSet>

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Dereferences r, so it needs a result that holds a reply. The body is decoded from the code page,
// so that it can be compared with Unicode literals.
QString text_of(const test_http::Result& r)
{
    return mycode::from_codepage(QByteArray::fromStdString(r->body));
}

// Fields count from 0, and the tests take the next code from field 2. An index past the last field
// gives an empty string, so a short reply shows up as a refused code further on and not as a crash
// here.
QString piece(const QString& reply, int i)
{
    return mycode::split_text(reply, u"[*]"_qs).value(i);
}

test_http::Result post(const TestServer& s, const QString& payload)
{
    return s.client().Post("/m/gjc2/tijiao.asp", form_body(payload),
                           "application/x-www-form-urlencoded");
}

// One install id can serve all the tests that use it, because each of them, and each data row,
// works on a fresh database where the id has no codes, orders or counts yet.
const QString kId = u"2017-8-26 10:11:12*48213"_qs;

// A port on 127.0.0.1 that takes connections (the kernel completes them) and never says a
// word: a database frozen or behind a silent network, as a connection attempt sees it.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentPort()
    {
        // The start depends on the process id, so that two runs at once seldom begin at the same
        // port: process 12345 starts at 21000 + 345 = 21345. A taken port fails to bind and the
        // next one is tried.
        for (int candidate = 21000 + ::getpid() % 4000; candidate < 32768; ++candidate) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(candidate));
            // No accept() follows. Connections wait in the backlog, which is finite, so the test
            // must not open many more than 64 of them.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(fd, 64) == 0) {
                // Set only once the socket listens. If no candidate works, port stays 0, which the
                // test checks before it builds an address from it.
                port = candidate;
                return;
            }
        }
    }
    ~SilentPort() { ::close(fd); }
};

} // namespace

// One PostgreSQL cluster is started for the whole run and the tests take separate databases in it,
// so that one test's rows and counters don't reach another. The silent-host test is the exception
// and starts a cluster of its own.
class TestPg : public QObject {
    Q_OBJECT
    std::unique_ptr<PgCluster> m_pg;

private slots:
    void initTestCase()
    {
        // Qt Test runs none of the test functions when initTestCase fails, so they can use m_pg
        // without checking it again.
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    // The reply comes from a database thread; a client that half-closed once its request was
    // out still gets it, and it is logged.
    void a_half_closed_code_request_is_answered()
    {
        TestServer s(m_pg->fresh_database(), TestServer::unlimited());
        const std::string body = form_body(code_request(kId));
        // The request is written out by hand because the helper sends raw bytes. Content-Length
        // must be the size of the encoded form, in bytes; a wrong one would leave the server
        // waiting for more or cutting the body short.
        const std::string wire = "POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        constexpr int kClients = 60;
        int answered = 0;
        // An exchange counts only when the closed flag is set, the status is 200 and the text
        // holds login_ok. Decoding the headers along with the body does no harm, as the text
        // looked for is plain ASCII.
        for (const auto& [bytes, closed] :
             test_http::half_closed_exchanges(s.port, wire, kClients, 5000))
            answered += closed && bytes.starts_with("HTTP/1.1 200 ") &&
                                mycode::from_codepage(QByteArray::fromStdString(bytes))
                                    .contains(u"login_ok")
                            ? 1
                            : 0;
        QCOMPARE(answered, kClients);
        // The log is shared with the server's threads, hence the lock. One entry per request is
        // expected: 60 clients, 60 entries, none missing and none doubled.
        std::lock_guard l(s.log_mutex);
        QCOMPARE(int(s.log.size()), kClients);
    }

    void a_code_from_one_server_is_good_at_the_other()
    {
        const QString db = m_pg->fresh_database();
        TestServer a(db, TestServer::unlimited(u"A"_qs));
        TestServer b(db, TestServer::unlimited(u"B"_qs));
        auto r = post(a, code_request(kId));
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        const QString code = piece(text_of(r), 2);

        // The code was issued by A and is spent at B. The Chinese keyword also takes the trip
        // through the code page and the database, and is compared with the stored row at the end.
        auto o = post(b, submission(code, u"上海搬家"_qs, u"www.a.cn"_qs, u"1@qq.com"_qs, kId));
        QVERIFY(o && text_of(o).contains(u"login_ok"));
        // Its reply lost, the order goes to A this time: the same answer, no second order.
        auto again = post(a, submission(code, u"上海搬家"_qs, u"www.a.cn"_qs, u"1@qq.com"_qs, kId));
        QVERIFY(again);
        // The whole text must match, so the next code in field 2 is the same one too. A customer
        // who got only the second reply can go on ordering with it.
        QCOMPARE(text_of(again), text_of(o));
        // B's next code is good at A.
        auto next = post(
            a, submission(piece(text_of(o), 2), u"second"_qs, u"b.cn"_qs, u"2@qq.com"_qs, kId));
        QVERIFY(next && text_of(next).contains(u"login_ok"));

        const auto orders = a.store->orders();
        // Three submissions succeeded but two rows exist: the repeated one added nothing.
        // server_name tells which server booked the order, so the first row stays B's although A
        // answered its repeat.
        QCOMPARE(orders.size(), size_t(2));
        QCOMPARE(orders[0].keyword, u"上海搬家"_qs);
        QCOMPARE(orders[0].server_name, u"B"_qs);
        QCOMPARE(orders[1].server_name, u"A"_qs);
    }

    void one_code_raced_across_two_servers_data()
    {
        // With sixteen different orders on one code, one wins and fifteen get login_err. With
        // sixteen copies of one order, all of them get the winner's reply, as a lost reply sent
        // again would.
        QTest::addColumn<bool>("same");
        QTest::newRow("different orders") << false;
        QTest::newRow("the same order") << true;
    }
    void one_code_raced_across_two_servers()
    {
        QFETCH(bool, same);
        const QString db = m_pg->fresh_database();
        TestServer a(db, TestServer::unlimited(u"A"_qs));
        TestServer b(db, TestServer::unlimited(u"B"_qs));
        auto r = post(a, code_request(kId));
        QVERIFY(r && r->status == 200);
        const QString code = piece(text_of(r), 2);
        std::mutex m;
        QStringList oks;
        std::atomic<int> errs{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                // t is captured by value, since the loop goes on changing it while the thread
                // runs. In the first row the keywords are "0" to "15", so no two orders are alike.
                const QString kw = same ? u"kw"_qs : QString::number(t);
                auto o = post(t % 2 ? a : b, submission(code, kw, u"s"_qs, u"m"_qs, kId));
                // A failed request, or a reply with neither word, is counted nowhere, so the
                // totals below fall short and the test fails. oks needs the mutex; errs is atomic
                // and doesn't.
                if (o && o->body.find("login_ok") != std::string::npos) {
                    std::lock_guard l(m);
                    oks << text_of(o);
                } else if (o && o->body.find("login_err") != std::string::npos) {
                    ++errs;
                }
            });
        for (auto& th : threads)
            th.join();
        QCOMPARE(oks.size(), same ? 16 : 1);
        QCOMPARE(errs.load(), same ? 0 : 15);
        // Whatever the number of successes, they must be one and the same text. The row count then
        // comes from the database itself, not from what the servers replied.
        oks.removeDuplicates();
        QCOMPARE(oks.size(), 1);
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM orders"), 1);
    }

    void counters_hold_across_servers()
    {
        const QString db = m_pg->fresh_database();
        auto cfg = TestServer::unlimited(u"A"_qs);
        cfg.abuse.wrong_codes_per_install = 4;
        TestServer a(db, cfg);
        cfg.server_name = u"B"_qs;
        TestServer b(db, cfg);
        auto r = post(a, code_request(kId));
        const QString code = piece(text_of(r), 2);
        // The wrong codes go to B, A, B, A: two at each server. Neither reaches the limit of 4 by
        // its own count, so the refusals below can come only from a count they share.
        for (int i = 0; i < 4; ++i) {
            auto w = post(i % 2 ? a : b, submission(u"WRONG2"_qs, u"k"_qs, u"s"_qs, u"m"_qs, kId));
            QVERIFY(w && text_of(w).contains(u"login_err"));
        }
        for (TestServer* s : {&a, &b}) {
            // The code sent here is the good, unspent one. It is refused because the install id
            // has used up its wrong tries, and the order count of 0 below shows that nothing was
            // booked.
            auto refused = post(*s, submission(code, u"k"_qs, u"s"_qs, u"m"_qs, kId));
            QVERIFY(refused);
            QCOMPARE(refused->status, 429);
            // A refusal must carry neither login_ok nor login_err, so that it can't be read as a
            // verdict on the code.
            QVERIFY(refused->body.find("login_") == std::string::npos);
        }
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM orders"), 0);
    }

    void operator_commands_read_the_database()
    {
        const QString db = m_pg->fresh_database();
        {
            // The inner scope ends the server before the commands run, so what they print comes
            // from the database and not from a live server.
            TestServer a(db, TestServer::unlimited(u"A"_qs));
            auto r = post(a, code_request(kId));
            // A spreadsheet would take a keyword that starts with "=" for a formula. The CSV check
            // below expects an apostrophe in front of it, which makes it plain text.
            auto o = post(a, submission(piece(text_of(r), 2), u"=cmd|' /C calc'!A0"_qs,
                                        u"www.a.cn"_qs, u"1@qq.com"_qs, kId));
            QVERIFY(o && text_of(o).contains(u"login_ok"));
        }
        // Starts at -1, so that a first command that never reports an exit code isn't taken for a
        // success.
        int code = -1;
        QString out = run_server({u"migrate"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(out.contains(u"up to date"), qPrintable(out));
        const QString table = run_server({u"orders"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(table.contains(u"1 order(s)") && table.contains(u"www.a.cn"), qPrintable(table));
        const QString csv = run_server({u"orders"_qs, u"--csv"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(csv.contains(u"\"'=cmd|' /C calc'!A0\""), qPrintable(csv));
        const QString stats = run_server({u"stats"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(stats.contains(u"orders on A: 1"), qPrintable(stats));
        // An unreachable database is an error, not an empty list.
        const QString none = run_server(
            {u"orders"_qs, u"--db"_qs, u"postgresql://velmora@127.0.0.1:1/none"_qs}, &code);
        QCOMPARE(code, 1);
        QVERIFY(none.contains(u"cannot connect"));
    }

    void killing_one_server_under_load_loses_nothing()
    {
        const QString db = m_pg->fresh_database();
        // Processes of their own, unlike the TestServer objects elsewhere in this class: SIGKILL
        // has to end one server without touching the test or the other server.
        ServerProcess a{ServerProcess::Later{}}, b{ServerProcess::Later{}};
        QVERIFY(a.start(QStringList{u"--db"_qs, db, u"--name"_qs, u"A"_qs} + no_limits()));
        QVERIFY(b.start(QStringList{u"--db"_qs, db, u"--name"_qs, u"B"_qs} + no_limits()));
        std::atomic<bool> stop{false};
        std::mutex m;
        QSet<QString> acknowledged;
        std::vector<std::thread> threads;
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&, t] {
                // Half start on A, half on B; after a failure each moves on to the other.
                OrderingClient client(QStringLiteral("client %1").arg(t),
                                      t % 2 ? std::vector{a.port, b.port}
                                            : std::vector{b.port, a.port});
                while (!stop) {
                    // step() gives the keyword of an acknowledged order, or an empty string. It
                    // runs before the lock is taken, so the twelve clients' requests overlap;
                    // inside the lock they would go one at a time and there would be little load.
                    const QString kw = client.step();
                    std::lock_guard l(m);
                    if (!kw.isEmpty())
                        acknowledged.insert(kw);
                }
            });
        QTest::qWait(400);
        a.kill9();
        qint64 at_kill = 0;
        {
            // The clients are still inserting, so the size is read under their lock. It is taken
            // after the kill and is the mark that the final count has to pass.
            std::lock_guard l(m);
            at_kill = acknowledged.size();
        }
        QTest::qWait(400);
        stop = true;
        for (auto& th : threads)
            th.join();
        qInfo("%lld orders acknowledged, %lld of them before the kill", qint64(acknowledged.size()),
              at_kill);
        QVERIFY(at_kill > 10);
        QVERIFY(acknowledged.size() > at_kill); // B carried on
        QSet<QString> found;
        velmora::server::Store store(db);
        for (const auto& o : store.orders()) {
            // A client whose reply was lost may send its order again to the other server. A
            // keyword seen twice would mean that the repeat was booked as a second order.
            QVERIFY2(!found.contains(o.keyword), qPrintable(o.keyword));
            found.insert(o.keyword);
        }
        // The check goes one way. The database may hold more than was acknowledged, since an order
        // can be committed just before the kill and its reply lost; an acknowledged order that is
        // absent is the failure.
        QVERIFY(found.contains(acknowledged));
    }

    // The statement time-out bounds the whole wait, a connection attempt's too: a host that
    // never answers is given up within it, and of two hosts, a silent first one leaves the
    // second its share of the time.
    void a_silent_host_is_given_up_within_the_time_out_data()
    {
        QTest::addColumn<bool>("then_the_database");
        QTest::newRow("silent alone") << false;
        QTest::newRow("silent, then the database") << true;
    }
    void a_silent_host_is_given_up_within_the_time_out()
    {
        QFETCH(bool, then_the_database);
        PgCluster pg;
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        const QString name = pg.fresh_database().section(u'/', -1);
        SilentPort silent;
        QVERIFY(silent.port > 0);
        // libpq tries the hosts of a list in the order given, so the silent port comes first and
        // the real database is reached only after it has been given up.
        const QString db =
            then_the_database
                ? QStringLiteral("postgresql://velmora@127.0.0.1:%1,127.0.0.1:%2/%3")
                      .arg(silent.port)
                      .arg(pg.port)
                      .arg(name)
                : QStringLiteral("postgresql://velmora@127.0.0.1:%1/%2").arg(silent.port).arg(name);
        velmora::server::StoreLimits limits;
        limits.statement_timeout_ms = 1000;
        QElapsedTimer clock;
        // Started before the Store is built, so that the checks below, the one in the catch block
        // too, measure the connection attempt from its beginning.
        clock.start();
        try {
            velmora::server::Store store(db, velmora::server::Store::Schema::Migrate, limits);
            QVERIFY2(then_the_database, "a silent host alone was taken for a database");
            // Its connection and the migrations: half a second on the silent host, not
            // libpq's least connect_timeout of 2 s per host.
            QVERIFY2(clock.elapsed() < 1900, qPrintable(QString::number(clock.elapsed())));
            // Each request finds its connection ended by the database, and the fresh one
            // meets the silent host first; the request still fits.
            for (int i = 0; i < 3; ++i) {
                // Sent straight to the real cluster, past the silent port. It ends the sessions on
                // this database except its own, so the store's next request has to connect anew.
                QVERIFY(PgCluster::exec(pg.local_uri(name),
                                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                        " WHERE datname = current_database()"
                                        " AND pid <> pg_backend_pid()"));
                velmora::server::CodeIssue issue;
                issue.install_id = kId;
                // The codes are c0, c1 and c2, so no round collides with an earlier one. The times
                // are made up: issued at 1000 and expiring at 100'000, a code is good for 99 s
                // whatever the real clock says.
                issue.code = QStringLiteral("c%1").arg(i);
                issue.now_ms = 1000;
                issue.expires_ms = 100'000;
                clock.restart();
                bool issued = false;
                std::exception_ptr failure;
                std::mutex m;
                std::condition_variable told;
                bool answered = false;
                // The callback writes to locals of this loop by reference, so the round must not
                // end before it has run; the wait below sees to that. Notifying under the lock
                // keeps the waiter from returning and destroying told while notify_one is still
                // using it.
                store.issue_code_then(issue, [&](bool ok, std::exception_ptr e) {
                    std::lock_guard l(m);
                    issued = ok;
                    failure = e;
                    answered = true;
                    told.notify_one();
                });
                std::unique_lock l(m);
                // The predicate covers an answer that came before the wait began, whose
                // notification would otherwise be missed, and a wake-up without a cause.
                told.wait(l, [&] { return answered; });
                QVERIFY(!failure && issued);
                // The bound is the statement time-out itself: about 500 ms go to the silent host,
                // which leaves the other 500 ms for connecting to the database and storing the
                // code.
                QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            }
        } catch (const velmora::server::StoreError& e) {
            // For the silent port alone this exception is the expected end. With the database
            // second in the list it is a failure, reported with the store's own message.
            QVERIFY2(!then_the_database, e.what());
            // The time-out of 1000 ms plus 300 ms of room for a busy machine.
            QVERIFY2(clock.elapsed() < 1300, qPrintable(QString::number(clock.elapsed())));
        }
    }
};

QTEST_GUILESS_MAIN(TestPg)
#include "tst_pg.moc"
