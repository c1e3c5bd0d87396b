// Counters that lock out only whoever trips them: the install id's counters count per
// (install id, address group), a refused request charges and writes nothing, a stranger's
// code requests leave the customer's code live, a code is good from any address, and on
// PostgreSQL a limit holds exactly under concurrent requests. Orders and new install ids
// are limited too, and each day's requests are counted. Each on both engines.
#include "pg_cluster.h"
#include "server_fixture.h"
#include "store_engines.h"

#include "core/codepage.h"
#include "core/text_rules.h"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <thread>

using velmora::server::peer_group;

namespace {

const QString kId = u"2017-8-26 10:11:12*48213"_qs;
const char* const kCustomer = "127.0.0.1";
const char* const kStranger = "127.0.0.7";

QString text_of(const test_http::Result& r)
{
    return r ? mycode::from_codepage(QByteArray::fromStdString(r->body)) : QString();
}

test_http::Result post(const TestServer& s, const char* from, const QString& payload)
{
    return test_http::Client(s.port, from)
        .Post("/m/gjc2/tijiao.asp", form_body(payload), "application/x-www-form-urlencoded");
}

QString ask_code(const TestServer& s, const char* from, const QString& id)
{
    const QString t = text_of(post(s, from, code_request(id)));
    return t.contains(u"login_ok") ? mycode::split_text(t, u"[*]"_qs).value(2) : QString();
}

// The reply to an order: "ok" with its next code, "wrong", "429", or the status.
QString order(const TestServer& s, const char* from, const QString& code, QString* next = nullptr,
              const QString& id = kId)
{
    auto r = post(s, from, submission(code, u"上海搬家"_qs, u"www.a.cn"_qs, u"1@qq.com"_qs, id));
    if (!r)
        return u"none"_qs;
    if (r->status == 429)
        return u"429"_qs;
    const QString t = text_of(r);
    if (t.contains(u"login_ok")) {
        if (next)
            *next = mycode::split_text(t, u"[*]"_qs).value(2);
        return u"ok"_qs;
    }
    return t.contains(u"login_err") ? u"wrong"_qs : QString::number(r->status);
}

} // namespace

class TestLockout : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> m_pg;

    // A server on the engine of the current row, with `cfg`.
    std::unique_ptr<TestServer> server(velmora::server::ServiceConfig cfg, QString* db = nullptr)
    {
        QFETCH(QString, engine);
        QString where;
        if (engine == u"postgresql")
            where = m_pg->fresh_database();
        if (db)
            *db = where;
        return std::make_unique<TestServer>(where, cfg);
    }
    // A count straight from the store of `s`.
    qint64 count(TestServer& s, const QString& db, const char* table)
    {
        if (db.isEmpty())
            return s.count(table);
        return PgCluster::value(db, std::string("SELECT count(*) FROM ") + table);
    }
    void engines() { StoreEngines::rows(); }

private slots:
    void initTestCase()
    {
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    void a_stranger_locks_out_only_the_stranger_data() { engines(); }
    void a_stranger_locks_out_only_the_stranger()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.code_requests_per_install = 3;
        cfg.abuse.wrong_codes_per_install = 3;
        cfg.abuse.codes_per_install = 2;
        auto s = server(cfg);
        const QString code = ask_code(*s, kCustomer, kId);
        QVERIFY(!code.isEmpty());
        // The stranger knows the install id: three code requests, then refused; the
        // customer's code is not among the two the stranger's requests keep.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!ask_code(*s, kStranger, kId).isEmpty());
        QCOMPARE(post(*s, kStranger, code_request(kId))->status, 429);
        // Three wrong codes, then refused, even the stranger's own right one.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(order(*s, kStranger, u"WRONG2"_qs), u"wrong"_qs);
        QCOMPARE(order(*s, kStranger, u"WRONG3"_qs), u"429"_qs);
        // The customer's code is good, and so are the customer's own counters.
        QString next;
        QCOMPARE(order(*s, kCustomer, code, &next), u"ok"_qs);
        QVERIFY(!ask_code(*s, kCustomer, kId).isEmpty());
        // The next code is good from another address: the customer's may change.
        QCOMPARE(order(*s, "127.0.0.9", next), u"ok"_qs);
    }

    void the_customers_own_counters_stop_the_customer_data() { engines(); }
    void the_customers_own_counters_stop_the_customer()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.wrong_codes_per_install = 3;
        cfg.code_ttl_ms = 2 * cfg.abuse.window_ms;
        auto s = server(cfg);
        const QString code = ask_code(*s, kCustomer, kId);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(order(*s, kCustomer, u"WRONG2"_qs), u"wrong"_qs);
        QCOMPARE(order(*s, kCustomer, code), u"429"_qs);
        s->now += cfg.abuse.window_ms;
        QCOMPARE(order(*s, kCustomer, code), u"ok"_qs);
    }

    void a_refused_request_writes_nothing_data() { engines(); }
    void a_refused_request_writes_nothing()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.code_requests_per_peer = 2;
        cfg.abuse.wrong_codes_per_peer = 2;
        QString db;
        auto s = server(cfg, &db);
        // Each request with an install id of its own, as a flood would send them.
        for (int i = 0; i < 2; ++i)
            QVERIFY(!ask_code(*s, kStranger, kId + QString::number(i)).isEmpty());
        const qint64 limits = count(*s, db, "limits");
        QCOMPARE(limits, 3); // the peer's counter and one per install id
        for (int i = 2; i < 40; ++i)
            QCOMPARE(post(*s, kStranger, code_request(kId + QString::number(i)))->status, 429);
        QCOMPARE(count(*s, db, "limits"), limits);
        QCOMPARE(count(*s, db, "codes"), 2);
        // Wrong codes: two, then refusals that add no counter either.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(order(*s, kStranger, u"WRONG2"_qs, nullptr, kId + QString::number(i)),
                     u"wrong"_qs);
        const qint64 with_wrong = count(*s, db, "limits");
        for (int i = 2; i < 40; ++i)
            QCOMPARE(order(*s, kStranger, u"WRONG2"_qs, nullptr, kId + QString::number(i)),
                     u"429"_qs);
        QCOMPARE(count(*s, db, "limits"), with_wrong);
        QCOMPARE(count(*s, db, "orders"), 0);
    }

    void orders_are_limited_data() { engines(); }
    void orders_are_limited()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.orders_per_install = 3;
        cfg.abuse.orders_per_peer = 5;
        cfg.code_ttl_ms = 2 * cfg.abuse.window_ms;
        QString db;
        auto s = server(cfg, &db);
        // Each accepted order's next code buys the next one: the chain stops at the limit.
        QString code = ask_code(*s, kCustomer, kId);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(order(*s, kCustomer, code, &code), u"ok"_qs);
        QCOMPARE(order(*s, kCustomer, code), u"429"_qs);
        QCOMPARE(count(*s, db, "orders"), 3);
        // The code is still good once the window is over.
        const QString other = kId + u"9"_qs;
        QString code2 = ask_code(*s, kCustomer, other);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(order(*s, kCustomer, code2, &code2, other), u"ok"_qs);
        QCOMPARE(order(*s, kCustomer, code2, nullptr, other), u"429"_qs); // the peer's sixth
        // Another address orders on.
        QString code3 = ask_code(*s, kStranger, kId);
        QCOMPARE(order(*s, kStranger, code3), u"ok"_qs);
        QCOMPARE(count(*s, db, "orders"), 6);
        s->now += cfg.abuse.window_ms;
        QCOMPARE(order(*s, kCustomer, code), u"ok"_qs);
    }

    void new_install_ids_per_peer_are_limited_data() { engines(); }
    void new_install_ids_per_peer_are_limited()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.new_installs_per_peer = 3;
        QString db;
        auto s = server(cfg, &db);
        auto report = [&](const char* from, const QString& id) {
            auto r =
                test_http::Client(s->port, from)
                    .Post("/m/gjc2/ip.asp", form_body(id), "application/x-www-form-urlencoded");
            return r ? r->status : 0;
        };
        for (int i = 0; i < 3; ++i)
            QCOMPARE(report(kStranger, kId + QString::number(i)), 200);
        for (int i = 3; i < 20; ++i)
            QCOMPARE(report(kStranger, kId + QString::number(i)), 429);
        QCOMPARE(count(*s, db, "installs"), 3);
        // A known install id is counted as before, from anywhere.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(report(kStranger, kId + u"0"_qs), 200);
        QCOMPARE(report(kCustomer, kId + u"1"_qs), 200);
        QCOMPARE(report(kCustomer, kId), 200); // another address has its own allowance
        QCOMPARE(count(*s, db, "installs"), 4);
    }

    void the_days_are_counted_data() { engines(); }
    void the_days_are_counted()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.code_requests_per_peer = 2;
        QString db;
        auto s = server(cfg, &db);
        const QString day = velmora::server::iso_day(s->now);
        auto r = test_http::Client(s->port).Post("/m/gjc2/ip.asp", form_body(kId),
                                                 "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        QString code = ask_code(*s, kCustomer, kId);
        QCOMPARE(order(*s, kCustomer, code, &code), u"ok"_qs);
        QCOMPARE(order(*s, kCustomer, u"WRONG2"_qs), u"wrong"_qs);
        QVERIFY(!ask_code(*s, kCustomer, kId).isEmpty());
        for (int i = 0; i < 3; ++i) // the first refusal is counted at once, the rest later
            QCOMPARE(post(*s, kCustomer, code_request(kId))->status, 429);
        std::vector<velmora::server::DayCount> days;
        for (int i = 0; i < 100; ++i) { // the refusals' count is written after the reply
            days = s->store->daily_counts(day, day);
            if (days.size() == 4)
                break;
            QTest::qWait(10);
        }
        QString got;
        for (const auto& d : days)
            got += d.day + u' ' + d.kind + u' ' + QString::number(d.count) + u';';
        QCOMPARE(got, day + u" code requests 2;"_qs + day + u" orders 1;"_qs + day +
                          u" refusals 1;"_qs + day + u" usage reports 1;"_qs);
        // Stored by their UTC hour, for a console in another zone; the orders count from
        // their own times.
        const std::string hour = QDateTime::fromMSecsSinceEpoch(s->now, QTimeZone::utc())
                                     .toString(u"HH"_qs)
                                     .toStdString();
        const std::string by_hour = "daily_counts WHERE kind IN ('code requests at " + hour +
                                    "', 'refusals at " + hour + "', 'usage reports at " + hour +
                                    "', 'orders')";
        QCOMPARE(count(*s, db, by_hour.c_str()), 4);
        QCOMPARE(count(*s, db, "daily_counts"), 4);
        QVERIFY(s->store->daily_counts(u"2000-01-01"_qs, u"2000-01-02"_qs).empty());
    }

    // Refusals write nothing each; their count reaches the store within the interval after
    // the last write, though no later refusal comes, or when the service ends.
    void refusals_are_never_lost_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<qint64>("write_ms");
        QTest::addColumn<bool>("stop");
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            QTest::addRow("%s, by the interval", engine) << e << qint64(100) << false;
            QTest::addRow("%s, at the stop", engine) << e << qint64(3'600'000) << true;
        }
    }
    void refusals_are_never_lost()
    {
        QFETCH(qint64, write_ms);
        QFETCH(bool, stop);
        auto cfg = TestServer::unlimited();
        cfg.abuse.code_requests_per_peer = 1;
        cfg.refusals_write_ms = write_ms;
        auto s = server(cfg);
        const QString day = velmora::server::iso_day(s->now);
        QVERIFY(!ask_code(*s, kCustomer, kId).isEmpty());
        for (int i = 0; i < 3; ++i)
            QCOMPARE(post(*s, kCustomer, code_request(kId))->status, 429);
        auto refusals = [&] {
            qint64 n = 0;
            for (const auto& d : s->store->daily_counts(day, day))
                if (d.kind == QLatin1String(velmora::server::kDayRefusals))
                    n += d.count;
            return n;
        };
        if (stop) {
            QTRY_COMPARE_WITH_TIMEOUT(refusals(), 1, 5000); // the first at once, the rest wait
            s->http->stop();
            s->service.reset();
        }
        QTRY_COMPARE_WITH_TIMEOUT(refusals(), 3, 5000);
    }

    // On PostgreSQL each guess is checked and charged in one statement: 60 at once from one
    // address find exactly the limit's worth looked at.
    void concurrent_guesses_meet_the_limit_exactly()
    {
        const QString db = m_pg->fresh_database();
        auto cfg = TestServer::unlimited(u"A"_qs);
        cfg.abuse.wrong_codes_per_peer = 10;
        TestServer a(db, cfg);
        cfg.server_name = u"B"_qs;
        TestServer b(db, cfg);
        std::atomic<int> wrong{0}, limited{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 60; ++i)
            threads.emplace_back([&, i] {
                const QString r = order(i % 2 ? a : b, kStranger, u"WRONG2"_qs, nullptr,
                                        kId + QString::number(i));
                if (r == u"wrong")
                    ++wrong;
                else if (r == u"429")
                    ++limited;
            });
        for (auto& t : threads)
            t.join();
        QCOMPARE(wrong.load(), 10);
        QCOMPARE(limited.load(), 50);
    }

    void ipv6_peers_are_grouped_by_their_64_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("group");
        QTest::newRow("IPv4") << u"192.0.2.7"_qs << u"192.0.2.7"_qs;
        QTest::newRow("IPv6") << u"2001:db8:1:2:3:4:5:6"_qs << u"2001:db8:1:2::/64"_qs;
        QTest::newRow("IPv6, same /64") << u"2001:db8:1:2:ffff::9"_qs << u"2001:db8:1:2::/64"_qs;
        QTest::newRow("IPv6, next /64") << u"2001:db8:1:3::1"_qs << u"2001:db8:1:3::/64"_qs;
        QTest::newRow("IPv4 in IPv6") << u"::ffff:192.0.2.7"_qs << u"192.0.2.7"_qs;
        QTest::newRow("loopback") << u"::1"_qs << u"::/64"_qs;
        QTest::newRow("not an address") << u"x:y"_qs << u"x:y"_qs;
    }
    void ipv6_peers_are_grouped_by_their_64()
    {
        QFETCH(QString, peer);
        QFETCH(QString, group);
        QCOMPARE(peer_group(peer), group);
    }
};

QTEST_GUILESS_MAIN(TestLockout)
#include "tst_lockout.moc"
