// Fail-over of the shared store under load, as the deployment notes tell it: a primary with a
// synchronous standby made by pg_basebackup, two servers on a two-host address with
// target_session_attrs=read-write; the primary is killed (-9, all its processes) and the
// standby promoted; or the primary fenced at the network (still running, every packet to it
// dropped). Every order acknowledged before, during and after is on the promoted database,
// and the servers carry on by themselves.
#include "fault_env.h"
#include "fault_load.h"
#include "ordering_client.h"
#include "pg_cluster.h"
#include "server_process.h"

using fault_load::Load;
using fault_load::Summary;

namespace {

QStringList store_time_limits()
{
    return {u"--db-statement-timeout"_qs, u"1500"_qs, u"--db-lock-timeout"_qs, u"1000"_qs};
}
// The time-out is the whole of a request's wait, a new connection's attempt included: the
// answer follows it within moments (room here for a busy machine).
constexpr qint64 kBoundMs = 2300;

QString db_name(const QString& uri)
{
    return uri.section(u'/', -1).section(u'?', 0, 0);
}

bool wait_for(const std::function<bool()>& ready, int limit_ms)
{
    for (int waited = 0; waited < limit_ms; waited += 100) {
        if (ready())
            return true;
        QTest::qWait(100);
    }
    return ready();
}

// A primary whose every commit waits for the synchronous standby "db2"; the database name.
struct Pair {
    PgCluster primary;
    std::unique_ptr<PgCluster> standby;
    QString name;
    QString error;
    // `cleared`: the standby's copy of synchronous_standby_names cleared, as the notes say.
    explicit Pair(bool cleared)
    {
        if (!primary.running) {
            error = primary.error;
            return;
        }
        name = db_name(primary.fresh_database());
        PgCluster::exec(primary.local_uri(name),
                        "ALTER SYSTEM SET synchronous_standby_names = 'FIRST 1 (db2)'");
        PgCluster::exec(primary.local_uri(name), "SELECT pg_reload_conf()");
        PgCluster::Options so;
        so.standby_of_dir = primary.dir.path();
        so.standby_of_port = primary.port;
        so.settings = QStringList{u"cluster_name=db2"_qs};
        standby = std::make_unique<PgCluster>(so);
        if (!standby->running) {
            error = standby->error;
            return;
        }
        if (cleared) {
            PgCluster::exec(standby->local_uri(name),
                            "ALTER SYSTEM SET synchronous_standby_names = ''");
            PgCluster::exec(standby->local_uri(name), "SELECT pg_reload_conf()");
        }
        if (!synchronous())
            error = QStringLiteral("the standby never became synchronous");
    }
    bool synchronous()
    {
        return wait_for(
            [&] {
                return PgCluster::strings(primary.local_uri(name),
                                          "SELECT sync_state FROM pg_stat_replication") ==
                       QStringList{u"sync"_qs};
            },
            15000);
    }
    // The servers' address: both hosts, whichever takes writes.
    QString uri() const
    {
        return QStringLiteral("postgresql://velmora@127.0.0.1:%1,127.0.0.1:%2/%3"
                              "?target_session_attrs=read-write")
            .arg(primary.port)
            .arg(standby->port)
            .arg(name);
    }
};

QString reply_text(const test_http::Result& r)
{
    return r ? mycode::from_codepage(QByteArray::fromStdString(r->body)) : QString();
}

} // namespace

class TestPgFailover : public QObject {
    Q_OBJECT
    QString m_no_network; // why this program has no network namespace of its own

private slots:
    void initTestCase() { m_no_network = fault_env::private_network(); }

    // The standby stops: a commit's wait for it is cut short by the time limit, and the
    // order stands on the primary alone. Neither that answer nor the customer's second
    // submission of the same order may say login_ok until the standby has it.
    void an_order_the_standby_lacks_is_not_acknowledged()
    {
        Pair pair(true);
        if (!pair.error.isEmpty())
            QFAIL(qPrintable(pair.error));
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(
            server.start(QStringList{u"--db"_qs, pair.uri()} + no_limits() + store_time_limits()));
        const test_http::Client client(server.port);
        const QString id = u"2026-12-24 11:00:00*55555"_qs;
        auto r = client.Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                             "application/x-www-form-urlencoded");
        QVERIFY(reply_text(r).contains(u"login_ok"));
        const QString code = mycode::split_text(reply_text(r), u"[*]"_qs).value(2);
        const std::string order =
            form_body(submission(code, u"kw"_qs, u"www.a.cn"_qs, u"1@qq.com"_qs, id));

        pair.standby->stop(u"fast"_qs);
        r = client.Post("/m/gjc2/tijiao.asp", order, "application/x-www-form-urlencoded");
        QVERIFY(r);
        QVERIFY2(r->status == 500, qPrintable(reply_text(r)));
        // Its commit waits for the standby, unseen. Ended by the operator (or a restart),
        // that wait leaves the order on the primary alone, visible.
        QVERIFY(wait_for(
            [&] {
                return PgCluster::value(pair.primary.local_uri(pair.name),
                                        "SELECT count(pg_terminate_backend(pid)) FROM "
                                        "pg_stat_activity WHERE wait_event = 'SyncRep'") > 0;
            },
            5000));
        QVERIFY(wait_for(
            [&] {
                return PgCluster::value(pair.primary.local_uri(pair.name),
                                        "SELECT count(*) FROM orders") == 1;
            },
            5000));
        // Submitted again, the order is found: still no login_ok while the standby lacks it.
        r = client.Post("/m/gjc2/tijiao.asp", order, "application/x-www-form-urlencoded");
        QVERIFY(r);
        QVERIFY2(r->status == 500, qPrintable(reply_text(r)));
        QVERIFY(pair.standby->start());
        QVERIFY(pair.synchronous());
        r = client.Post("/m/gjc2/tijiao.asp", order, "application/x-www-form-urlencoded");
        QVERIFY2(reply_text(r).contains(u"login_ok"), qPrintable(reply_text(r)));
        QCOMPARE(
            PgCluster::value(pair.standby->local_uri(pair.name), "SELECT count(*) FROM orders"), 1);
    }

    void promoted_standby_has_every_acknowledged_order_data()
    {
        QTest::addColumn<bool>("procedure");
        QTest::addColumn<bool>("fenced");
        // The standby's copy of synchronous_standby_names cleared, as the notes say.
        QTest::newRow("as documented") << true << false;
        // Forgotten: once promoted, every commit waits for a standby that does not exist,
        // until the operator clears it. Meanwhile every answer must still come in time.
        QTest::newRow("standby keeps the primary's setting") << false << false;
        // The old primary is not killed but fenced: it runs on, silent, first in the address.
        QTest::newRow("primary fenced at the network") << true << true;
    }
    void promoted_standby_has_every_acknowledged_order()
    {
        QFETCH(bool, procedure);
        QFETCH(bool, fenced);
        if (fenced && !m_no_network.isEmpty())
            QSKIP(qPrintable(m_no_network));
        // Fenced: the primary in a network namespace of its own, across a link the test can
        // silence; the standby follows it over its socket folder.
        std::unique_ptr<fault_env::NetNamespace> far;
        std::unique_ptr<fault_env::Link> link;
        PgCluster::Options po;
        if (fenced) {
            far = std::make_unique<fault_env::NetNamespace>();
            link = std::make_unique<fault_env::Link>(*far, u"10.213.9.1"_qs, u"10.213.9.2"_qs);
            po.host = link->far;
            po.wrap = QStringList{u"nsenter"_qs, u"-t"_qs, QString::number(far->holder), u"-n"_qs};
        }
        PgCluster primary(po);
        if (!primary.running)
            QFAIL(qPrintable(primary.error));
        const QString first = primary.fresh_database();
        const QString name = db_name(first);
        // The primary waits for the standby "db2" at every commit.
        QVERIFY(PgCluster::exec(primary.local_uri(name), "ALTER SYSTEM SET "
                                                         "synchronous_standby_names = 'FIRST 1 "
                                                         "(db2)'"));
        QVERIFY(PgCluster::exec(primary.local_uri(name), "SELECT pg_reload_conf()"));
        PgCluster::Options so;
        so.standby_of_dir = primary.dir.path();
        so.standby_of_port = primary.port;
        so.settings = QStringList{u"cluster_name=db2"_qs};
        PgCluster standby(so);
        if (!standby.running)
            QFAIL(qPrintable(standby.error));
        if (procedure) {
            QVERIFY(PgCluster::exec(standby.local_uri(name),
                                    "ALTER SYSTEM SET synchronous_standby_names = ''"));
            QVERIFY(PgCluster::exec(standby.local_uri(name), "SELECT pg_reload_conf()"));
        }
        QVERIFY2(wait_for(
                     [&] {
                         return PgCluster::strings(primary.local_uri(name),
                                                   "SELECT sync_state FROM pg_stat_replication") ==
                                QStringList{u"sync"_qs};
                     },
                     15000),
                 "the standby never became synchronous");

        const QString db = QStringLiteral("postgresql://velmora@%1:%2,127.0.0.1:%3/%4"
                                          "?target_session_attrs=read-write")
                               .arg(primary.options.host)
                               .arg(primary.port)
                               .arg(standby.port)
                               .arg(name);
        ServerProcess a{ServerProcess::Later{}}, b{ServerProcess::Later{}};
        QVERIFY(a.start(QStringList{u"--db"_qs, db, u"--name"_qs, u"A"_qs} + no_limits() +
                        store_time_limits()));
        QVERIFY(b.start(QStringList{u"--db"_qs, db, u"--name"_qs, u"B"_qs} + no_limits() +
                        store_time_limits()));
        Load load({a.port, b.port}, 16);
        QTest::qWait(1500);

        const qint64 killed = load.now();
        if (fenced)
            QVERIFY(link->partition(true));
        else
            primary.signal_all(SIGKILL);
        // The operator makes sure the old primary stays down, then promotes.
        QTest::qWait(1000);
        QVERIFY(standby.promote());
        const qint64 promoted = load.now();
        qint64 cleared = -1;
        if (!procedure) {
            QTest::qWait(kBoundMs + 1000);
            cleared = load.now();
            QVERIFY(PgCluster::exec(standby.local_uri(name),
                                    "ALTER SYSTEM SET synchronous_standby_names = ''"));
            QVERIFY(PgCluster::exec(standby.local_uri(name), "SELECT pg_reload_conf()"));
        }
        const qint64 back = load.wait_for_order(cleared < 0 ? promoted : cleared, 20000);
        QTest::qWait(1500);
        load.stop();
        a.process.readAllStandardError();
        b.process.readAllStandardError();
        qInfo("before: %s", qPrintable(load.summary(0, killed).text()));
        qInfo("switch: %s", qPrintable(load.summary(killed, promoted + back).text()));
        qInfo("after: %s", qPrintable(load.summary(promoted + back).text()));
        qInfo("outage: %.1f s without an acknowledged order; promoted %.1f s after the kill%s",
              load.longest_gap(killed - 1000) / 1000.0, (promoted - killed) / 1000.0,
              cleared < 0 ? ""
                          : qPrintable(QStringLiteral(", the setting cleared by hand after %1 s")
                                           .arg((cleared - killed) / 1000.0)));

        const QStringList rows =
            PgCluster::strings(standby.local_uri(name), "SELECT keyword FROM orders");
        const fault_load::Audit audit = fault_load::audit(load.acknowledged(), rows);
        QVERIFY2(audit.missing.isEmpty() && audit.doubled.isEmpty(), qPrintable(audit.text()));
        QVERIFY2(back >= 0, "no order taken after the fail-over");
        const Summary all = load.summary();
        QVERIFY2(all.longest_ms < kBoundMs, qPrintable(all.text()));
        QVERIFY2(all.lists_failed == 0 && all.longest_list_ms < 2000, qPrintable(all.text()));
    }
};

QTEST_GUILESS_MAIN(TestPgFailover)
#include "tst_pg_failover.moc"
