// The store on both engines: schema versions and upgrades, refusing a newer schema, texts
// kept exactly, and the SQLite file readable by its owner only. One install id asked for by
// many address groups: its codes stay bounded without a stranger pushing out the
// customer's, a customer's resubmission keeps its answer whatever strangers order on the
// same id, counters hold their limit exactly, and on PostgreSQL a request a full counter
// refuses writes nothing to the database's log.
#include "pg_cluster.h"
#include "store/sqlite_engine.h"
#include "store/sqlite_tallies.h"
#include "store/sqlite_writer.h"
#include "store/store.h"
#include "store_helpers.h"

#include <atomic>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <semaphore>

#include <sqlite3.h>

using velmora::server::CodeIssue;
using velmora::server::LimitRule;
using velmora::server::Outcome;
using velmora::server::Redemption;
using velmora::server::Store;
using velmora::server::StoreError;

namespace {

// A file made with an older release's schema and rows.
QString make_old_file(const QTemporaryDir& dir, const char* fixture = "store_v1.sql")
{
    // The name is fixed, so each caller passes a directory of its own; a second call on the same
    // one would run the script against the file already there.
    const QString path = dir.path() + QStringLiteral("/old.sqlite");
    QFile script(QStringLiteral(VELMORA_TEST_FIXTURES "/") + QLatin1String(fixture));
    // An unreadable fixture or a failing script gives an empty string, which callers check before
    // they migrate.
    if (!script.open(QIODevice::ReadOnly))
        return {};
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    char* err = nullptr;
    // Runs the whole script, statement by statement, and stops at the first error. The byte array
    // from readAll() lives until the call returns, so the pointer stays valid.
    const int rc = sqlite3_exec(db, script.readAll().constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        qWarning("fixture: %s", err);
    // The message was allocated by SQLite and must be freed by it; null, after a script that
    // worked, is fine. Closing the handle before returning leaves the file to the store that opens
    // it next.
    sqlite3_free(err);
    sqlite3_close(db);
    return rc == SQLITE_OK ? path : QString();
}

// Writes the version row behind the store's back and leaves the tables as they are. A failed check
// in here returns from this helper only: the test is marked as failed but its caller carries on.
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

class TestStore : public QObject {
    Q_OBJECT
    std::unique_ptr<PgCluster> m_pg;
    QTemporaryDir m_dir;
    // Counts on over all tests, as they share this object: the first file is db1.sqlite, the next
    // db2.sqlite.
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

    // The counts of the day wait in memory for a while; none is lost on the way to the file,
    // and none is counted twice: not when the writer goes idle or stops, not when a later
    // transaction is undone, not when another connection commits meanwhile.
    void kept_day_counts_reach_the_file_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<qint64>("every_ms");
        QTest::addColumn<bool>("wait_idle");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("the writer goes idle") << u"nothing"_qs << qint64(50) << true << qint64(1);
        QTest::newRow("the writer stops")
            << u"nothing"_qs << qint64(3'600'000) << false << qint64(1);
        QTest::newRow("a later transaction is undone")
            << u"undone"_qs << qint64(3'600'000) << false << qint64(1);
        QTest::newRow("another connection commits")
            << u"other"_qs << qint64(3'600'000) << false << qint64(3);
        QTest::newRow("written with every commit")
            << u"nothing"_qs << qint64(0) << true << qint64(1);
    }
    void kept_day_counts_reach_the_file()
    {
        QFETCH(QString, then);
        QFETCH(qint64, every_ms);
        QFETCH(bool, wait_idle);
        QFETCH(qint64, expected);
        using velmora::server::SqliteConn;
        const QString path = fresh(u"sqlite"_qs);
        {
            Store created(path);
        } // the schema
        auto count = [&] {
            sqlite3* h = nullptr;
            sqlite3_open(path.toUtf8().constData(), &h);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, "SELECT coalesce(sum(count), 0) FROM daily_counts", -1, &st,
                               nullptr);
            const qint64 n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
            sqlite3_finalize(st);
            sqlite3_close(h);
            return n;
        };
        velmora::server::SqliteTallies tallies(every_ms);
        auto w =
            std::make_unique<velmora::server::SqliteWriter>(SqliteConn::open(path), path, &tallies);
        const auto add = [&](qint64 n) {
            return [&, n](SqliteConn&) { tallies.add_day(u"2023-11-14"_qs, u"x"_qs, n); };
        };
        w->run(add(1));
        if (then == u"undone") {
            QVERIFY_THROWS_EXCEPTION(velmora::server::StoreError, w->run([&](SqliteConn& db) {
                add(5)(db);
                throw velmora::server::StoreError("this change fails");
            }));
        } else if (then == u"other") {
            sqlite3* h = nullptr;
            sqlite3_open(path.toUtf8().constData(), &h);
            QCOMPARE(
                sqlite3_exec(h, "INSERT INTO text_migration VALUES (1)", nullptr, nullptr, nullptr),
                SQLITE_OK);
            sqlite3_close(h);
            w->run(add(2));
        }
        if (wait_idle)
            QTRY_COMPARE_WITH_TIMEOUT(count(), expected, 5000);
        else if (every_ms > 60'000)
            QCOMPARE(count(), 0); // still in memory
        w.reset();
        QCOMPARE(count(), expected);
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
        // A path such as ":memory:" taken as a plain file name would be created relative to the
        // working folder, so that folder is made an empty one that can be inspected afterwards.
        QVERIFY(QDir::setCurrent(dir.path()));
        QString error;
        try {
            Store store(path);
        } catch (const velmora::server::StoreError& e) {
            error = QString::fromUtf8(e.what());
        }
        // Restored before the checks, because a failing QVERIFY2 returns at once and would leave
        // later tests in a folder that is about to be deleted. If the constructor threw nothing,
        // the error is still empty and the first check fails.
        QDir::setCurrent(before);
        QVERIFY2(error.contains(u"in-memory"), qPrintable(error));
        QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    void initTestCase()
    {
        // A failure here stops the run before any test, the SQLite rows included.
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    void cleanupTestCase() { m_pg.reset(); }

    // Shared by the tests that run once per engine. Qt Test does not take a slot whose name ends
    // in _data for a test, so this one is not run by itself.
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
            // The braces close this store before migrate() opens the same database.
            Store store(db);
            QCOMPARE(store.schema_version(), velmora::server::kSchemaVersion);
        }
        // Upgrading a current database changes nothing: the version found and the version left are
        // the same.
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
            // Something to look for afterwards, to show that the refused openings did not cost any
            // data.
            test_store::set_code(store, u"id"_qs, u"ABCDEF"_qs, 0, 1000);
        }
        set_version(db, velmora::server::kSchemaVersion + 1);
        // Both ways of opening must refuse. QFAIL returns from the test instead of throwing, so it
        // cannot end up in the catch below.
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
            // Opening as Current must not upgrade on the quiet: the migration below still has to
            // find version 1.
            Store store(path, Store::Schema::Current);
            QFAIL("an old schema was read as current");
        } catch (const StoreError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(u"velmora_server migrate"), e.what());
        }
        const auto [from, to] = Store::migrate(path);
        QCOMPARE(from, 1);
        QCOMPARE(to, velmora::server::kSchemaVersion);

        // The same call threw before the migration, so its success is a check in itself.
        Store store(path, Store::Schema::Current);
        const auto orders = store.orders();
        QCOMPARE(orders.size(), size_t(3));
        QCOMPARE(orders[0].id, 1);
        QCOMPARE(orders[0].keyword, u"北京 搬家"_qs);
        QCOMPARE(orders[1].keyword, u"x'); DROP TABLE orders;--"_qs);
        QCOMPARE(orders[1].server_name, u"B"_qs);
        // Ids are carried over, not renumbered: the third row keeps its 5.
        QCOMPARE(orders[2].id, 5);
        QCOMPARE(orders[2].created_at, u"2023-11-15T08:00:00.000Z"_qs);
        // The time is given, not read from the clock, so expiry comes out the same on any day. It
        // is 2023-11-15 12:06:40 UTC, about four hours after the last order above.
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
        // The first call spends the code and leaves NEXT22 in its place, good until 2100. The
        // second offers the spent code again and must not be accepted.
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
        // Vectors are compared in order, so a migration that kept all three codes but shuffled
        // them fails here.
        QCOMPARE(store.engine().live_codes(u"inst-A"_qs, now),
                 (std::vector<QString>{u"DDDDDD"_qs, u"CCCCCC"_qs, u"AAAAAA"_qs}));
        velmora::server::Redemption r;
        // Not among the live codes above: it has already bought the order that is sent again here.
        // The answer must be the next code handed out then, AAAAAA, and not the GGGGGG offered
        // now.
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
        // The key must be the one the old file counted under. With the counter reset to zero,
        // JJJJJJ would be let through as well and the second check below would fail.
        issue.limits = {{u"code-id:inst-A"_qs, 600'000, 6}};
        issue.install_id = u"inst-A"_qs;
        issue.now_ms = now;
        issue.expires_ms = 4102444800000;
        issue.code = u"HHHHHH"_qs;
        QVERIFY(store.issue_code(issue));
        issue.code = u"JJJJJJ"_qs;
        QVERIFY(!store.issue_code(issue));
        // The refused request left nothing behind: the live code is still the one issued just
        // before.
        QCOMPARE(test_store::live_code(store, u"inst-A"_qs, now), u"HHHHHH"_qs);

        // A live code and a new keyword make this a new order, not a resubmission. GGGGGG is still
        // free to be its next code, since the replay did not use it.
        r.code = u"CCCCCC"_qs;
        r.order.keyword = u"k3"_qs;
        QCOMPARE(store.redeem(r).outcome, velmora::server::Outcome::Accepted);
        const auto orders = store.orders();
        // The replay added no row, so there are three orders, and the new one follows id 4 with 5.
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
        // Two engines times three texts give six rows; the engine is part of the row's name to
        // tell them apart.
        for (const char* e : {"sqlite", "postgresql"}) {
            const QString engine = QString::fromLatin1(e);
            QTest::addRow("%s: quote and drop", e) << engine << u"x'); DROP TABLE orders; --"_qs;
            // Parameter marks of both engines, which must stay plain text. The last part is a
            // backslash followed by x00, four characters and not a zero byte.
            QTest::addRow("%s: placeholders", e) << engine << u"$1 ?1 :a \\x00"_qs;
            // Both last characters lie above U+FFFF: a surrogate pair in QString, four bytes in
            // UTF-8.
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
        // Unlike the other fields, so that a mix-up of the id with another column would show.
        o.install_id = u"id "_qs + text;
        test_store::set_code(store, o.install_id, u"ABCDEF"_qs, 0, 1000);
        QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, 2000, o, 10));
        const auto orders = store.orders();
        QCOMPARE(orders.size(), size_t(1));
        QCOMPARE(orders[0].keyword, text);
        QCOMPARE(orders[0].install_id, o.install_id);
        QCOMPARE(orders[0].server_name, text);
        QCOMPARE(test_store::live_code(store, o.install_id, 10), u"GHJKMN"_qs);
        // The server name is also what the figures are grouped by, so it must come through that
        // query unchanged too.
        QCOMPARE(store.stats(10).orders_by_server.at(0).first, text);
    }

    void the_file_is_for_its_owner_only()
    {
        QTemporaryDir dir;
        // The folder "sub" does not exist yet; the store has to make it.
        const QString path = dir.path() + u"/sub/server.sqlite"_qs;
        Store store(path);
        test_store::set_code(store, u"id"_qs, u"ABCDEF"_qs, 0, 1000);
        // SQLite keeps the -wal and -shm files beside the database while it is open in WAL mode
        // and normally removes them at the last close, so the store must still be alive here.
        for (const QString& f : {path, path + u"-wal"_qs, path + u"-shm"_qs}) {
            QVERIFY2(QFileInfo::exists(f), qPrintable(f));
            // Keeps only the read and write bits of group and others and expects none: 0600
            // passes, 0640 leaves ReadGroup and fails.
            QCOMPARE(QFileInfo(f).permissions() & (QFile::ReadGroup | QFile::WriteGroup |
                                                   QFile::ReadOther | QFile::WriteOther),
                     QFile::Permissions());
        }
    }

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

    // The shared store prepares its order statement once per connection. Redefined under a
    // running server (another server's migration) so that the statement's answer changes
    // shape, it is prepared again on every connection that had it: no order is refused for
    // it, and each counts once.
    void a_redefined_order_function_is_prepared_again()
    {
        const QString db = fresh(u"postgresql"_qs);
        Store store(db);
        QVERIFY(ask(store, u"customer"_qs, u"C0"_qs));
        // Enough orders at once for several of the pool's connections to prepare it.
        std::vector<std::thread> first;
        std::atomic<int> accepted{0};
        for (int i = 0; i < 8; ++i)
            first.emplace_back([&, i] {
                const QString peer = u"group%1"_qs.arg(i);
                if (ask(store, peer, u"G%1"_qs.arg(i)) &&
                    store.redeem(order_with(peer, u"G%1"_qs.arg(i), u"H%1"_qs.arg(i))).outcome ==
                        Outcome::Accepted)
                    ++accepted;
            });
        for (std::thread& t : first)
            t.join();
        QCOMPARE(accepted.load(), 8);
        QVERIFY(PgCluster::exec(db, "DO $$ DECLARE d text; BEGIN"
                                    " d := pg_get_functiondef('velmora_redeem'::regproc);"
                                    " DROP FUNCTION velmora_redeem;"
                                    " EXECUTE replace(d, 'OUT outcome integer',"
                                    " 'OUT outcome bigint'); END $$"));
        QString code = u"C0"_qs;
        for (int i = 1; i <= 20; ++i) {
            const auto r = store.redeem(order_with(u"customer"_qs, code, u"N%1"_qs.arg(i)));
            QCOMPARE(r.outcome, Outcome::Accepted);
            code = r.next_code;
        }
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM orders"), 28);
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
    void a_counter_holds_its_limit_exactly_data() { engines_data(); }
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

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
