// One install id asked for by many address groups, on both engines: its codes stay bounded
// without a stranger pushing out the customer's, a customer's resubmission keeps its answer
// whatever strangers order on the same id, counters hold their limit exactly, and on
// PostgreSQL a request a full counter refuses writes nothing to the database's log.
#include "pg_cluster.h"
#include "store/store.h"

#include <QTemporaryDir>
#include <QTest>

#include <future>

using velmora::server::CodeIssue;
using velmora::server::LimitRule;
using velmora::server::Outcome;
using velmora::server::Redemption;
using velmora::server::Store;

namespace {

constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kExpires = kNow + 3'600'000;
const QString kId = u"2017-8-26 10:11:12*48213"_qs;

// A code of `peer` for the install id, under the bounds given.
bool ask(Store& store, const QString& peer, const QString& code, int keep = 8, int keep_all = 64,
         std::vector<LimitRule> limits = {})
{
    CodeIssue c;
    c.limits = std::move(limits);
    c.install_id = kId;
    c.peer = peer;
    c.code = code;
    c.now_ms = kNow;
    c.expires_ms = kExpires;
    c.keep = keep;
    c.keep_all = keep_all;
    return store.issue_code(c);
}

Redemption order_with(const QString& peer, const QString& code, const QString& next, int keep = 8,
                      int keep_all = 64)
{
    Redemption r;
    r.code = code;
    r.next_code = next;
    r.now_ms = kNow;
    r.expires_ms = kExpires;
    r.keep = keep;
    r.keep_all = keep_all;
    r.peer = peer;
    r.order.keyword = u"keyword"_qs;
    r.order.site = u"site"_qs;
    r.order.mail = u"mail"_qs;
    r.order.install_id = kId;
    r.order.peer = peer;
    r.order.server_name = u"test"_qs;
    return r;
}

QString code_number(int n)
{
    return u"C%1"_qs.arg(n, 5, 10, QChar(u'0'));
}

} // namespace

class TestStoreCodes : public QObject {
    Q_OBJECT
    std::unique_ptr<PgCluster> m_pg;
    QTemporaryDir m_dir;
    int m_files = 0;

    QString fresh(const QString& engine)
    {
        if (engine == u"postgresql")
            return m_pg->fresh_database();
        return m_dir.path() + QStringLiteral("/db%1.sqlite").arg(++m_files);
    }

private slots:
    void initTestCase()
    {
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    // Strangers from `groups` address groups ask `each` codes for the customer's install id
    // after the customer asked one: at most `keep_all` stay live, the customer's among them.
    void codes_stay_bounded_over_groups_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("each");
        QTest::addColumn<int>("live");
        // keep 3 per group, 6 in all.
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            QTest::addRow("%s: at the bound", engine) << e << 5 << 1 << 6;
            QTest::addRow("%s: one over", engine) << e << 6 << 1 << 6;
            QTest::addRow("%s: one group past its own bound", engine) << e << 1 << 4 << 4;
            QTest::addRow("%s: many groups, many codes", engine) << e << 40 << 3 << 6;
        }
    }
    void codes_stay_bounded_over_groups()
    {
        QFETCH(QString, engine);
        QFETCH(int, groups);
        QFETCH(int, each);
        QFETCH(int, live);
        Store store(fresh(engine));
        QVERIFY(ask(store, u"customer"_qs, u"MINE"_qs, 3, 6));
        int n = 0;
        for (int g = 0; g < groups; ++g)
            for (int i = 0; i < each; ++i)
                QVERIFY(ask(store, u"stranger%1"_qs.arg(g), code_number(++n), 3, 6));
        const std::vector<QString> codes = store.live_codes(kId, kNow);
        QCOMPARE(int(codes.size()), live);
        QVERIFY(std::find(codes.begin(), codes.end(), u"MINE"_qs) != codes.end());
        QCOMPARE(store.redeem(order_with(u"customer"_qs, u"MINE"_qs, u"NEXT"_qs, 3, 6)).outcome,
                 Outcome::Accepted);
        // The newest code of the last stranger is good too: it is never the one that goes.
        QCOMPARE(
            store.redeem(order_with(u"strangerX"_qs, code_number(n), u"NEXT2"_qs, 3, 6)).outcome,
            Outcome::Accepted);
    }

    // The customer's order was stored but its reply lost; strangers then order on the same
    // install id with codes of their own; the customer sends the order again and gets the
    // same answer.
    void a_resubmission_keeps_its_answer_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("each");
        // keep 8 per group, 4 in all.
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            QTest::addRow("%s: one stranger, its own bound of orders", engine) << e << 1 << 8;
            QTest::addRow("%s: one stranger, one order over", engine) << e << 1 << 9;
            QTest::addRow("%s: strangers up to the bound", engine) << e << 3 << 1;
            QTest::addRow("%s: strangers one over", engine) << e << 4 << 1;
            QTest::addRow("%s: many strangers", engine) << e << 20 << 2;
        }
    }
    void a_resubmission_keeps_its_answer()
    {
        QFETCH(QString, engine);
        QFETCH(int, groups);
        QFETCH(int, each);
        Store store(fresh(engine));
        QVERIFY(ask(store, u"customer"_qs, u"MINE"_qs, 8, 4));
        const Redemption mine = order_with(u"customer"_qs, u"MINE"_qs, u"NEXT"_qs, 8, 4);
        QCOMPARE(store.redeem(mine).outcome, Outcome::Accepted);
        int n = 0;
        for (int g = 0; g < groups; ++g)
            for (int i = 0; i < each; ++i) {
                const QString peer = u"stranger%1"_qs.arg(g);
                const QString code = code_number(++n);
                QVERIFY(ask(store, peer, code, 8, 4));
                QCOMPARE(store.redeem(order_with(peer, code, code + u'N', 8, 4)).outcome,
                         Outcome::Accepted);
            }
        Redemption again = mine;
        again.next_code = u"OTHER"_qs;
        const velmora::server::RedeemResult result = store.redeem(again);
        QCOMPARE(result.outcome, Outcome::Replayed);
        QCOMPARE(result.next_code, u"NEXT"_qs);
        QCOMPARE(int(store.orders().size()), 1 + groups * each);
    }

    // Concurrent requests against one counter: exactly its limit gets through.
    void a_counter_holds_its_limit_exactly_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << u"sqlite"_qs;
        QTest::newRow("postgresql") << u"postgresql"_qs;
    }
    void a_counter_holds_its_limit_exactly()
    {
        QFETCH(QString, engine);
        Store store(fresh(engine));
        const LimitRule rule{u"code-peer:busy"_qs, 600'000, 10};
        std::vector<std::future<bool>> answers;
        std::vector<std::shared_ptr<std::promise<bool>>> promises;
        for (int i = 0; i < 40; ++i) {
            auto p = std::make_shared<std::promise<bool>>();
            answers.push_back(p->get_future());
            CodeIssue c;
            c.limits = {rule, {u"code-id:%1"_qs.arg(i % 3), 600'000, 1000}};
            c.install_id = u"id%1"_qs.arg(i);
            c.peer = u"busy"_qs;
            c.code = code_number(i);
            c.now_ms = kNow;
            c.expires_ms = kExpires;
            store.issue_code_then(
                c, [p](bool allowed, std::exception_ptr e) { p->set_value(allowed && !e); });
        }
        int allowed = 0;
        for (auto& a : answers)
            allowed += a.get();
        QCOMPARE(allowed, 10);
    }

    // A counter at its limit: the request at the limit is let through, the next one and every
    // one after it refused, and those refusals add nothing to the write-ahead log.
    void a_refusal_writes_nothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("code request") << u"code"_qs;
        QTest::newRow("order") << u"order"_qs;
        QTest::newRow("report of a new install id") << u"report"_qs;
    }
    void a_refusal_writes_nothing()
    {
        QFETCH(QString, kind);
        const QString db = m_pg->fresh_database();
        Store store(db);
        const LimitRule rule{u"peer:flood"_qs, 600'000, 3};
        int n = 0;
        // True when the request was let through.
        auto request = [&] {
            ++n;
            if (kind == u"code")
                return ask(store, u"flood"_qs, code_number(n), 8, 64, {rule});
            if (kind == u"order") {
                // A wrong code keeps its charge: the counter fills.
                Redemption r = order_with(u"flood"_qs, u"NONE"_qs, code_number(n));
                r.wrong_code_limits = {rule};
                return store.redeem(r).outcome != Outcome::Limited;
            }
            std::promise<bool> p;
            store.engine().record_report_then(
                u"new%1"_qs.arg(n), u"flood"_qs, kNow,
                [&](bool allowed, std::exception_ptr e) { p.set_value(allowed && !e); }, rule);
            return p.get_future().get();
        };
        for (int i = 0; i < 3; ++i)
            QVERIFY(request());
        QVERIFY(!request());
        QVERIFY(!request()); // the pages read are in memory from here on
        const std::string wal = "SELECT pg_current_wal_insert_lsn() - '0/0'::pg_lsn";
        const qint64 before = PgCluster::value(db, wal);
        for (int i = 0; i < 200; ++i)
            QVERIFY(!request());
        const qint64 written = PgCluster::value(db, wal) - before;
        // What the database does on its own meanwhile, at most; a refusal that wrote a row
        // would write some 100 bytes each.
        QVERIFY2(written < 2048, qPrintable(QString::number(written)));
        QCOMPARE(PgCluster::value(db, "SELECT count FROM limits WHERE key = 'peer:flood'"), 3);
    }
};

QTEST_GUILESS_MAIN(TestStoreCodes)
#include "tst_store_codes.moc"
