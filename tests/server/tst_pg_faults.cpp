// The shared store failing under running servers, with customers ordering all along: a lock
// held by another session, a frozen (SIGSTOP) database, a database stopped and started
// again, connections reset, a silent network partition, every connection slot taken. Each
// time: every order answered login_ok is on the database afterwards, every answer comes
// within a bound below the client's phase, list.txt is served throughout, and the server
// takes orders again by itself once the fault is gone.
#include "fault_env.h"
#include "fault_load.h"
#include "ordering_client.h"
#include "pg_cluster.h"
#include "server_process.h"

using fault_load::Load;
using fault_load::Summary;

namespace {

// The server's own limits on a database call, short for the test; and the bound on an
// answer that follows from them (the client gives up at 15 s).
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

QStringList stored_keywords(const PgCluster& pg, const QString& uri)
{
    return PgCluster::strings(pg.local_uri(db_name(uri)), "SELECT keyword FROM orders");
}

QStringList log_lines(ServerProcess& s)
{
    return QString::fromUtf8(s.process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
}

// A session that holds a lock every order needs, as an operator's long statement does.
struct LockHolder {
    PGconn* c = nullptr;
    explicit LockHolder(const QString& uri)
    {
        c = PQconnectdb(uri.toUtf8().constData());
        PQclear(PQexec(c, "BEGIN"));
        PGresult* r = PQexec(c, "LOCK TABLE codes IN ACCESS EXCLUSIVE MODE");
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            qWarning("lock: %s", PQerrorMessage(c));
        PQclear(r);
    }
    ~LockHolder()
    {
        PQclear(PQexec(c, "ROLLBACK"));
        PQfinish(c);
    }
};

enum class Fault { LockHeld, Frozen, Restarted, Reset, SlotsTaken };

// Begins the fault; the returned function ends it.
std::function<void()> begin(Fault f, PgCluster& pg, const QString& uri)
{
    switch (f) {
    case Fault::LockHeld: {
        auto lock = std::make_shared<LockHolder>(pg.local_uri(db_name(uri)));
        return [lock]() mutable { lock.reset(); };
    }
    case Fault::Frozen: pg.signal_all(SIGSTOP); return [&pg] { pg.signal_all(SIGCONT); };
    case Fault::Restarted: pg.stop(u"immediate"_qs); return [&pg] { QVERIFY(pg.start()); };
    case Fault::Reset:
        PgCluster::exec(pg.local_uri(u"postgres"_qs),
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                        " WHERE datname = '" +
                            db_name(uri).toStdString() + "'");
        return [] {};
    case Fault::SlotsTaken: {
        // Every slot, the superuser's reserve included; then the server's own connections
        // are cut, and their slots taken too, so that it must connect again. Meanwhile the
        // database takes no new connection either: the server's sixteen threads connect
        // again faster than this one thread takes the slots they gave up, and would win
        // them back.
        auto held = std::make_shared<std::vector<PGconn*>>();
        auto take_all = [&] {
            for (int i = 0; i < 100; ++i) {
                PGconn* c = PQconnectdb(pg.local_uri(u"postgres"_qs).toUtf8().constData());
                if (PQstatus(c) != CONNECTION_OK) {
                    PQfinish(c);
                    break;
                }
                held->push_back(c);
            }
        };
        take_all();
        if (held->empty())
            return [] {};
        const std::string name = db_name(uri).toStdString();
        PQclear(
            PQexec(held->front(), ("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false").c_str()));
        PGresult* r =
            PQexec(held->front(), ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                   " WHERE datname = '" +
                                   name + "'")
                                      .c_str());
        PQclear(r);
        for (int i = 0; i < 20; ++i) {
            take_all();
            QTest::qWait(20);
        }
        qInfo("%lld connections held", qlonglong(held->size()));
        return [held, name] {
            PQclear(PQexec(held->front(),
                           ("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true").c_str()));
            for (PGconn* c : *held)
                PQfinish(c);
        };
    }
    }
    return [] {};
}

} // namespace

class TestPgFaults : public QObject {
    Q_OBJECT
    QString m_no_network; // why this program has no network namespace of its own

    // Customers order, the fault comes for `fault_ms` and goes; then the checks.
    void run_fault(PgCluster& pg, const std::function<std::function<void()>(const QString&)>& make,
                   int fault_ms, bool every_order_fails, bool some_fail = true)
    {
        const QString db = pg.fresh_database();
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(server.start(QStringList{u"--db"_qs, db} + no_limits() + store_time_limits()));
        QStringList log;
        Load load({server.port}, 32);
        QTest::qWait(1000);
        std::function<void()> end = make(db);
        // From the moment the fault is in place: making it can take a while on a busy
        // machine, and orders taken meanwhile are no fault of the server's.
        const qint64 broken = load.now();
        QTest::qWait(fault_ms);
        log += log_lines(server);
        const qint64 mended = load.now();
        end();
        const qint64 back = load.wait_for_order(mended, 15000);
        QTest::qWait(500);
        load.stop();
        log += log_lines(server);
        const Summary during = load.summary(broken + 300, mended);
        qInfo("before: %s", qPrintable(load.summary(0, broken).text()));
        qInfo("during: %s", qPrintable(during.text()));
        qInfo("after: %s; orders again %lld ms after the fault ended",
              qPrintable(load.summary(mended).text()), back);
        qInfo("server log (%lld lines): %s", qlonglong(log.size()),
              qPrintable(log.mid(0, 4).join(u" | "_qs)));

        const fault_load::Audit a = fault_load::audit(load.acknowledged(), stored_keywords(pg, db));
        QVERIFY2(a.missing.isEmpty() && a.doubled.isEmpty(), qPrintable(a.text()));
        const Summary all = load.summary();
        QVERIFY2(all.longest_ms < kBoundMs, qPrintable(all.text()));
        QVERIFY2(all.lists_failed == 0 && all.longest_list_ms < 2000, qPrintable(all.text()));
        // What began while it lasted failed (an order begun in its last moments may still
        // have been taken once it was over).
        const Summary failed = load.summary(broken + 300, mended - kBoundMs);
        if (every_order_fails)
            QVERIFY2(failed.ok == 0, qPrintable(failed.text()));
        if (some_fail)
            QVERIFY2(during.refused > 0, qPrintable(during.text()));
        QVERIFY2(back >= 0, "no order taken after the fault ended");
        QVERIFY2(log.size() <= 4, qPrintable(log.mid(0, 10).join(u'\n')));
    }

private slots:
    void initTestCase() { m_no_network = fault_env::private_network(); }

    void a_failing_database_is_answered_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("fault_ms");
        QTest::addColumn<bool>("every_order_fails");
        QTest::addColumn<bool>("some_fail");
        QTest::newRow("lock held") << Fault::LockHeld << 8000 << true << true;
        QTest::newRow("database frozen") << Fault::Frozen << 8000 << true << true;
        QTest::newRow("stopped and started") << Fault::Restarted << 3000 << true << true;
        // A broken connection is tried once more on a fresh one: no customer sees it.
        QTest::newRow("connections reset") << Fault::Reset << 500 << false << false;
        QTest::newRow("every slot taken") << Fault::SlotsTaken << 3000 << false << true;
    }
    void a_failing_database_is_answered()
    {
        QFETCH(Fault, fault);
        QFETCH(int, fault_ms);
        QFETCH(bool, every_order_fails);
        QFETCH(bool, some_fail);
        PgCluster::Options o;
        o.max_connections = 40;
        PgCluster pg(o);
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        run_fault(
            pg, [&](const QString& db) { return begin(fault, pg, db); }, fault_ms,
            every_order_fails, some_fail);
    }

    // The database behind a link that drops every packet: no reset, no refusal, only
    // silence, which the kernel alone would notice after about 15 minutes.
    void a_silent_partition_is_noticed_in_seconds()
    {
        if (!m_no_network.isEmpty())
            QSKIP(qPrintable(m_no_network));
        fault_env::NetNamespace far;
        fault_env::Link link(far, u"10.213.7.1"_qs, u"10.213.7.2"_qs);
        PgCluster::Options o;
        o.host = link.far;
        o.wrap = QStringList{u"nsenter"_qs, u"-t"_qs, QString::number(far.holder), u"-n"_qs};
        PgCluster pg(o);
        if (!pg.running)
            QFAIL(qPrintable(pg.error));
        run_fault(
            pg,
            [&](const QString&) -> std::function<void()> {
                if (!link.partition(true))
                    qWarning("no partition");
                return [&] { QVERIFY(link.partition(false)); };
            },
            8000, true);
    }
};

QTEST_GUILESS_MAIN(TestPgFaults)
#include "tst_pg_faults.moc"
