// The store on both engines: schema versions and upgrades, refusing a newer schema, texts
// kept exactly, and the SQLite file readable by its owner only.
#include "pg_cluster.h"
#include "store/sqlite_engine.h"
#include "store/sqlite_tallies.h"
#include "store/sqlite_writer.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <semaphore>

#include <sqlite3.h>

using velmora::server::Store;
using velmora::server::StoreError;

namespace {

// A file made with an older release's schema and rows.
QString make_old_file(const QTemporaryDir& dir, const char* fixture = "store_v1.sql")
{
    const QString path = dir.path() + QStringLiteral("/old.sqlite");
    QFile script(QStringLiteral(VELMORA_TEST_FIXTURES "/") + QLatin1String(fixture));
    if (!script.open(QIODevice::ReadOnly))
        return {};
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, script.readAll().constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        qWarning("fixture: %s", err);
    sqlite3_free(err);
    sqlite3_close(db);
    return rc == SQLITE_OK ? path : QString();
}

void set_version(const QString& db, int version)
{
    if (Store::is_postgres(db)) {
        QVERIFY(
            PgCluster::exec(db, "UPDATE schema_version SET version = " + std::to_string(version)));
        return;
    }
    sqlite3* h = nullptr;
    sqlite3_open(db.toUtf8().constData(), &h);
    const std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
    QCOMPARE(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}

} // namespace

class TestStore : public QObject {
    Q_OBJECT
    std::unique_ptr<PgCluster> m_pg;
    QTemporaryDir m_dir;
    int m_files = 0;

    // A fresh database of the engine the row names.
    QString fresh(const QString& engine)
    {
        if (engine == u"postgresql")
            return m_pg->fresh_database();
        return m_dir.path() + QStringLiteral("/db%1.sqlite").arg(++m_files);
    }

private slots:
    // Changes that wait together commit together. One that fails leaves the others' rows
    // and counts in place and gives back its own charge; a commit by another connection is
    // seen by the next change, counters included.
    void a_failed_change_leaves_the_others_of_its_commit()
    {
        using velmora::server::SqliteConn;
        using velmora::server::Statement;
        const QString path = fresh(u"sqlite"_qs);
        {
            Store created(path);
        } // the schema
        velmora::server::SqliteTallies tallies;
        auto w =
            std::make_unique<velmora::server::SqliteWriter>(SqliteConn::open(path), path, &tallies);
        const velmora::server::LimitRule rule{u"k"_qs, 600'000, 100};
        const qint64 now = 1'700'000'000'000;
        // The first change holds the writer until the next three wait behind it.
        std::binary_semaphore go{0};
        std::atomic<bool> held{false};
        std::atomic<int> answered{0};
        std::exception_ptr errors[4];
        auto change = [&](int i) {
            return [&, i](SqliteConn& db) {
                // (A change may run twice: once more when another of its commit failed.)
                if (i == 0 && !held.exchange(true))
                    go.acquire();
                tallies.charge(db, rule, now);
                tallies.add_day(u"2023-11-14"_qs, u"x"_qs, 1);
                Statement(db, "INSERT INTO console_login (id, password_hash, set_at, set_by)"
                              " VALUES (1, 'h', 't', 'b')"
                              " ON CONFLICT (id) DO UPDATE SET set_by = set_by || 'b'")
                    .step();
                if (i == 2)
                    throw velmora::server::StoreError("this change fails");
            };
        };
        for (int i = 0; i < 4; ++i)
            w->submit(change(i), [&, i](std::exception_ptr e) {
                errors[i] = e;
                ++answered;
            });
        go.release();
        QTRY_COMPARE_WITH_TIMEOUT(answered.load(), 4, 10000);
        QVERIFY(!errors[0] && !errors[1] && errors[2] && !errors[3]);
        auto read = [&](const char* sql) {
            sqlite3* h = nullptr;
            sqlite3_open(path.toUtf8().constData(), &h);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
            QString out;
            if (sqlite3_step(st) == SQLITE_ROW)
                out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            sqlite3_close(h);
            return out;
        };
        QCOMPARE(read("SELECT set_by FROM console_login"), u"bbb"_qs);
        QCOMPARE(read("SELECT count FROM limits WHERE key = 'k'"), u"3"_qs);
        QCOMPARE(read("SELECT count FROM daily_counts WHERE kind = 'x'"), u"3"_qs);

        // Another connection clears the counter; the writer's next check reads it again.
        sqlite3* h = nullptr;
        sqlite3_open(path.toUtf8().constData(), &h);
        QCOMPARE(sqlite3_exec(h, "UPDATE limits SET count = 0", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(h);
        qint64 seen = -1;
        w->run([&](SqliteConn& db) { seen = tallies.peek(db, rule, now); });
        QCOMPARE(seen, 0);
        w.reset();
    }

    // Times are written by hand in the common range: the same text as QDateTime's, at the
    // edges of days, months, leap years and the range, and anywhere between.
    void times_read_as_qt_writes_them()
    {
        auto qt = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
        };
        const qint64 day = 86'400'000;
        std::vector<qint64> times = {0,
                                     1,
                                     999,
                                     day - 1,
                                     day,
                                     951'782'400'000 /* 2000-02-29 */,
                                     951'868'799'999,
                                     4'107'542'400'000 /* 2100-03-01 */,
                                     1'798'761'599'999 /* 2026-12-31, last ms */,
                                     253'402'300'799'999,
                                     253'402'300'800'000,
                                     -1,
                                     -day};
        QRandomGenerator rng(20170826);
        for (int i = 0; i < 20000; ++i)
            times.push_back(qint64(rng.bounded(quint64(253'402'300'800'000))));
        for (const qint64 ms : times) {
            QCOMPARE(velmora::server::iso_time(ms), qt(ms));
            QCOMPARE(velmora::server::iso_day(ms),
                     QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate));
        }
    }

    // SQLite would keep these in memory (or, unopened as URIs, make oddly named files): a
    // store that forgets its orders is refused, and nothing is left in the working folder.
    void in_memory_paths_are_refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("memory") << u":memory:"_qs;
        QTest::newRow("memory URI") << u"file::memory:"_qs;
        QTest::newRow("shared memory URI") << u"file:orders?mode=memory&cache=shared"_qs;
    }
    void in_memory_paths_are_refused()
    {
        QFETCH(QString, path);
        QTemporaryDir dir;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        QString error;
        try {
            Store store(path);
        } catch (const velmora::server::StoreError& e) {
            error = QString::fromUtf8(e.what());
        }
        QDir::setCurrent(before);
        QVERIFY2(error.contains(u"in-memory"), qPrintable(error));
        QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    void initTestCase()
    {
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    void engines_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << u"sqlite"_qs;
        QTest::newRow("postgresql") << u"postgresql"_qs;
    }

    void a_new_database_gets_the_current_schema_data() { engines_data(); }
    void a_new_database_gets_the_current_schema()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        {
            Store store(db);
            QCOMPARE(store.schema_version(), velmora::server::kSchemaVersion);
        }
        const auto [from, to] = Store::migrate(db);
        QCOMPARE(from, velmora::server::kSchemaVersion);
        QCOMPARE(to, velmora::server::kSchemaVersion);
    }

    void a_newer_schema_is_refused_data() { engines_data(); }
    void a_newer_schema_is_refused()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        {
            Store store(db);
            test_store::set_code(store, u"id"_qs, u"ABCDEF"_qs, 0, 1000);
        }
        set_version(db, velmora::server::kSchemaVersion + 1);
        for (Store::Schema mode : {Store::Schema::Migrate, Store::Schema::Current}) {
            try {
                Store store(db, mode);
                QFAIL("a newer schema was accepted");
            } catch (const StoreError& e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(u"newer than this server"), e.what());
            }
        }
        // Nothing was touched.
        set_version(db, velmora::server::kSchemaVersion);
        Store store(db);
        QCOMPARE(test_store::live_code(store, u"id"_qs, 0), u"ABCDEF"_qs);
    }

    void an_old_file_is_upgraded_without_losing_a_row()
    {
        QTemporaryDir dir;
        const QString path = make_old_file(dir);
        QVERIFY(!path.isEmpty());
        // Operator reads refuse an old schema rather than guess.
        try {
            Store store(path, Store::Schema::Current);
            QFAIL("an old schema was read as current");
        } catch (const StoreError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(u"velmora_server migrate"), e.what());
        }
        const auto [from, to] = Store::migrate(path);
        QCOMPARE(from, 1);
        QCOMPARE(to, velmora::server::kSchemaVersion);

        Store store(path, Store::Schema::Current);
        const auto orders = store.orders();
        QCOMPARE(orders.size(), size_t(3));
        QCOMPARE(orders[0].id, 1);
        QCOMPARE(orders[0].keyword, u"北京 搬家"_qs);
        QCOMPARE(orders[1].keyword, u"x'); DROP TABLE orders;--"_qs);
        QCOMPARE(orders[1].server_name, u"B"_qs);
        QCOMPARE(orders[2].id, 5);
        QCOMPARE(orders[2].created_at, u"2023-11-15T08:00:00.000Z"_qs);
        const auto stats = store.stats(1'700'050'000'000);
        QCOMPARE(stats.installs, 2);
        QCOMPARE(stats.reports, 4);
        // The live code of the old file still buys an order, once; the expired one does not.
        const QString id = u"2017-8-26 14:05:09*04721"_qs;
        QCOMPARE(test_store::live_code(store, id, 1'700'050'000'000), u"K7QW3M"_qs);
        QVERIFY(!test_store::live_code(store, u"123456789"_qs, 1'700'050'000'000));
        velmora::server::Order o;
        o.keyword = u"k"_qs;
        o.site = u"s"_qs;
        o.mail = u"m"_qs;
        o.install_id = id;
        o.peer = u"127.0.0.1"_qs;
        o.server_name = u"A"_qs;
        QVERIFY(test_store::redeem_code(store, u"K7QW3M"_qs, u"NEXT22"_qs, 4102444800000, o,
                                        1'700'050'000'000));
        QVERIFY(!test_store::redeem_code(store, u"K7QW3M"_qs, u"NEXT33"_qs, 4102444800000, o,
                                         1'700'050'000'000));
        // A new order does not take an id of the old ones.
        QCOMPARE(store.orders().back().id, 6);
    }

    // Version 3 rebuilt the tables: the order of the live codes, the answer to a
    // resubmission, the counters and the order ids are what they were.
    void a_version_2_file_keeps_its_codes_orders_and_counters()
    {
        QTemporaryDir dir;
        const QString path = make_old_file(dir, "store_v2.sql");
        QVERIFY(!path.isEmpty());
        const auto [from, to] = Store::migrate(path);
        QCOMPARE(from, 2);
        QCOMPARE(to, velmora::server::kSchemaVersion);

        Store store(path, Store::Schema::Current);
        const qint64 now = 1'700'000'100'000;
        QCOMPARE(store.engine().live_codes(u"inst-A"_qs, now),
                 (std::vector<QString>{u"DDDDDD"_qs, u"CCCCCC"_qs, u"AAAAAA"_qs}));
        velmora::server::Redemption r;
        r.code = u"EEEEEE"_qs;
        r.next_code = u"GGGGGG"_qs;
        r.now_ms = now;
        r.expires_ms = 4102444800000;
        r.order = {0, {}, u"k1"_qs, u"s1"_qs, u"m1"_qs, u"inst-A"_qs, u"127.0.0.1"_qs, u"A"_qs};
        const auto replay = store.redeem(r);
        QCOMPARE(replay.outcome, velmora::server::Outcome::Replayed);
        QCOMPARE(replay.next_code, u"AAAAAA"_qs);

        // The counter goes on from 5: a limit of 6 lets one more through.
        velmora::server::CodeIssue issue;
        issue.limits = {{u"code-id:inst-A"_qs, 600'000, 6}};
        issue.install_id = u"inst-A"_qs;
        issue.now_ms = now;
        issue.expires_ms = 4102444800000;
        issue.code = u"HHHHHH"_qs;
        QVERIFY(store.issue_code(issue));
        issue.code = u"JJJJJJ"_qs;
        QVERIFY(!store.issue_code(issue));
        QCOMPARE(test_store::live_code(store, u"inst-A"_qs, now), u"HHHHHH"_qs);

        r.code = u"CCCCCC"_qs;
        r.order.keyword = u"k3"_qs;
        QCOMPARE(store.redeem(r).outcome, velmora::server::Outcome::Accepted);
        const auto orders = store.orders();
        QCOMPARE(orders.size(), size_t(3));
        QCOMPARE(orders[1].id, 4);
        QCOMPARE(orders[2].id, 5);
        QCOMPARE(test_store::live_code(store, u"inst-A"_qs, now), u"GGGGGG"_qs);
        QCOMPARE(store.stats(now).installs, 1);
    }

    void texts_are_kept_exactly_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("text");
        for (const char* e : {"sqlite", "postgresql"}) {
            const QString engine = QString::fromLatin1(e);
            QTest::addRow("%s: quote and drop", e) << engine << u"x'); DROP TABLE orders; --"_qs;
            QTest::addRow("%s: placeholders", e) << engine << u"$1 ?1 :a \\x00"_qs;
            QTest::addRow("%s: outside the BMP", e) << engine << u"排名😀𠀀"_qs;
        }
    }
    void texts_are_kept_exactly()
    {
        QFETCH(QString, engine);
        QFETCH(QString, text);
        Store store(fresh(engine));
        velmora::server::Order o;
        o.keyword = o.site = o.mail = o.peer = o.server_name = text;
        o.install_id = u"id "_qs + text;
        test_store::set_code(store, o.install_id, u"ABCDEF"_qs, 0, 1000);
        QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, 2000, o, 10));
        const auto orders = store.orders();
        QCOMPARE(orders.size(), size_t(1));
        QCOMPARE(orders[0].keyword, text);
        QCOMPARE(orders[0].install_id, o.install_id);
        QCOMPARE(orders[0].server_name, text);
        QCOMPARE(test_store::live_code(store, o.install_id, 10), u"GHJKMN"_qs);
        QCOMPARE(store.stats(10).orders_by_server.at(0).first, text);
    }

    void the_file_is_for_its_owner_only()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + u"/sub/server.sqlite"_qs;
        Store store(path);
        test_store::set_code(store, u"id"_qs, u"ABCDEF"_qs, 0, 1000);
        for (const QString& f : {path, path + u"-wal"_qs, path + u"-shm"_qs}) {
            QVERIFY2(QFileInfo::exists(f), qPrintable(f));
            QCOMPARE(QFileInfo(f).permissions() & (QFile::ReadGroup | QFile::WriteGroup |
                                                   QFile::ReadOther | QFile::WriteOther),
                     QFile::Permissions());
        }
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
