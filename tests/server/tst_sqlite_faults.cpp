// The embedded store failing under a running server, with customers ordering all along: a
// full disk, a read-only remount, a lock another process holds, the file or its folder
// removed. Every order
// answered login_ok is in the file afterwards, no exchange outlasts the client's phase,
// list.txt is served throughout, the file stays intact, and the server takes orders again
// by itself once the disk is back (a vanished file stays refused: it is the operator's to
// restore).
#include "fault_env.h"
#include "fault_load.h"
#include "ordering_client.h"
#include "server_process.h"
#include "store/store_health.h"

#include <QDateTime>

#include <sqlite3.h>
#include <unistd.h>

#include <optional>

using fault_load::Load;
using fault_load::Summary;

namespace {

// The first column of every row of `sql`, read straight from the file.
QStringList column(const QString& path, const char* sql, bool* ok = nullptr)
{
    sqlite3* db = nullptr;
    QStringList out;
    bool good = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY,
                                nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    good = good && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (good && (rc = sqlite3_step(st)) == SQLITE_ROW)
        out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    good = good && rc == SQLITE_DONE;
    if (!good)
        qWarning("%s: %s", sql, db ? sqlite3_errmsg(db) : "no database");
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (ok)
        *ok = good;
    return out;
}

// The server's own lines (the request log is off): a fault is told once, not per request.
QStringList log_lines(ServerProcess& s)
{
    s.process.waitForReadyRead(10);
    return QString::fromUtf8(s.process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
}

void stop(ServerProcess& s, QStringList& log)
{
    s.process.terminate();
    QVERIFY(s.process.waitForFinished(15000));
    log += log_lines(s);
}

// The file is intact and holds every acknowledged order once; nobody waited past the phase
// and list.txt was served all along.
void check_store(const QString& db, const Load& load, std::optional<QStringList> acked = {})
{
    bool ok = false;
    QCOMPARE(column(db, "PRAGMA integrity_check", &ok), QStringList{u"ok"_qs});
    const QStringList rows = column(db, "SELECT keyword FROM orders", &ok);
    QVERIFY(ok);
    const fault_load::Audit a = fault_load::audit(acked.value_or(load.acknowledged()), rows);
    QVERIFY2(a.missing.isEmpty() && a.doubled.isEmpty(), qPrintable(a.text()));
    const Summary all = load.summary();
    QVERIFY2(all.longest_ms < fault_load::kPhaseMs, qPrintable(all.text()));
    QVERIFY2(all.lists_failed == 0 && all.longest_list_ms < 2000, qPrintable(all.text()));
}

// Told once, with its end: not a line per failed request.
void check_log(const QStringList& log)
{
    qInfo("server log (%lld lines): %s", qlonglong(log.size()),
          qPrintable(log.mid(0, 4).join(u" | "_qs)));
    QVERIFY2(!log.isEmpty() && log.size() <= 4, qPrintable(log.mid(0, 10).join(u'\n')));
}

} // namespace

class TestSqliteFaults : public QObject {
    Q_OBJECT
    QString m_no_mounts; // why this program has no mounts of its own

private slots:
    void initTestCase() { m_no_mounts = fault_env::private_mounts(); }

    // The disk fills up and frees again under a running server.
    void a_full_disk_is_answered_and_recovered()
    {
        if (!m_no_mounts.isEmpty())
            QSKIP(qPrintable(m_no_mounts));
        // Room for what a fast machine orders in the seconds after the disk is freed, so that
        // the store does not fill up again before it counts as working.
        fault_env::SmallDisk disk(64 * 1024);
        const QString db = disk.path() + u"/server.sqlite"_qs;
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(server.start(QStringList{u"--db"_qs, db} + no_limits()));
        QStringList log;
        Load load({server.port}, 8);
        QTest::qWait(1000);
        const qint64 broken = load.now();
        QVERIFY(disk.fill());
        QTest::qWait(3000);
        log += log_lines(server);
        const qint64 mended = load.now();
        disk.free_space();
        const qint64 back = load.wait_for_order(mended, 10000);
        // Long enough without a failure for the store to count as working again: the log
        // says so, and the failures go into the day's counts.
        QTest::qWait(int(velmora::server::StoreHealth::kQuietMs) + 700);
        load.stop();
        const Summary during = load.summary(broken + 200, mended);
        qInfo("before: %s", qPrintable(load.summary(0, broken).text()));
        qInfo("during: %s", qPrintable(during.text()));
        qInfo("after: %s; orders again %lld ms after the fault ended",
              qPrintable(load.summary(mended).text()), back);
        stop(server, log);
        check_store(db, load);
        QVERIFY2(during.refused > 0, qPrintable(during.text()));
        QVERIFY2(back >= 0, "no order taken after the disk came back");
        check_log(log);
        QVERIFY2(log.size() == 2 && log[1].contains(u"works again"), qPrintable(log.join(u'\n')));
        // Every failure the customers met, in the operator's figures.
        QProcess stats;
        stats.start(QStringLiteral(VELMORA_SERVER_EXE), {u"stats"_qs, u"--db"_qs, db});
        QVERIFY(stats.waitForFinished(10000));
        const QString text = QString::fromUtf8(stats.readAllStandardOutput());
        const QString today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
        QVERIFY2(
            text.contains(QStringLiteral("  %1  %2\n").arg(today).arg(load.summary().failures)),
            qPrintable(text + QStringLiteral("(%1 failures)").arg(load.summary().failures)));
    }

    // The kernel turns the file system read-only under a running server (errors=remount-ro);
    // the operator checks it and starts the server again.
    void a_read_only_disk_is_answered()
    {
        if (!m_no_mounts.isEmpty())
            QSKIP(qPrintable(m_no_mounts));
        fault_env::LoopDisk disk(64);
        if (!disk.why.isEmpty())
            QSKIP(qPrintable(disk.why));
        const QString db = disk.path() + u"/server.sqlite"_qs;
        QStringList log;
        auto server = std::make_unique<ServerProcess>(ServerProcess::Later{});
        QVERIFY(server->start(QStringList{u"--db"_qs, db} + no_limits()));
        auto load = std::make_unique<Load>(std::vector<int>{server->port}, 8);
        QTest::qWait(1000);
        const qint64 broken = load->now();
        QVERIFY(disk.read_only_now());
        QTest::qWait(2500);
        load->stop();
        const Summary during = load->summary(broken + 200);
        qInfo("before: %s", qPrintable(load->summary(0, broken).text()));
        qInfo("read-only: %s", qPrintable(during.text()));
        QVERIFY2(during.ok == 0 && during.refused > 0, qPrintable(during.text()));
        stop(*server, log);
        QVERIFY(disk.repair());
        // ext4 turned read-only by an error can lose what an fdatasync confirmed just before
        // (this kernel, reproduced with plain pwrite and fdatasync, no SQLite: the last write
        // missing after the check about one time in ten): no server answers better than
        // fdatasync does. So the orders acknowledged in the last moment before it are
        // counted, not required; every earlier one must be there.
        const QStringList rows = column(db, "SELECT keyword FROM orders");
        const fault_load::Audit last = fault_load::audit(load->acknowledged(), rows);
        qInfo("acknowledged just before the disk turned read-only and lost with it: %lld",
              qlonglong(last.missing.size()));
        check_store(db, *load, load->acknowledged_before(broken - 300));
        // Started again on the checked disk, it takes orders.
        server = std::make_unique<ServerProcess>(ServerProcess::Later{});
        QVERIFY(server->start(QStringList{u"--db"_qs, db} + no_limits()));
        Load again({server->port}, 2);
        QVERIFY(again.wait_for_order(0, 5000) >= 0);
        check_log(log);
    }

    // Another process (an operator's sqlite3 shell) holds the write lock for a while.
    void a_lock_held_by_another_process_is_answered()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(server.start(QStringList{u"--db"_qs, db, u"--db-lock-timeout"_qs, u"500"_qs} +
                             no_limits()));
        QStringList log;
        Load load({server.port}, 8);
        QTest::qWait(800);
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &other), SQLITE_OK);
        // The server's writer goes from one commit to the next while changes wait, with
        // only a moment between: SQLite's own busy wait, which sleeps ever longer, would
        // seldom try then. Trying every 100 us for up to 5 s finds that moment, as the
        // server's own connections do.
        sqlite3_busy_handler(
            other,
            [](void*, int tries) {
                ::usleep(100);
                return tries < 50'000 ? 1 : 0;
            },
            nullptr);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const qint64 broken = load.now();
        QTest::qWait(3000);
        const qint64 mended = load.now();
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        const qint64 back = load.wait_for_order(mended, 5000);
        QTest::qWait(300);
        load.stop();
        const Summary during = load.summary(broken + 200, mended - 1000);
        qInfo("locked: %s", qPrintable(during.text()));
        qInfo("after: %s; orders again %lld ms after the lock went",
              qPrintable(load.summary(mended).text()), back);
        stop(server, log);
        check_store(db, load);
        QVERIFY2(during.ok == 0 && during.refused > 0, qPrintable(during.text()));
        // Each waited the lock time-out, not for the lock.
        QVERIFY2(load.summary().longest_ms < 2000, qPrintable(load.summary().text()));
        QVERIFY2(back >= 0, "no order taken after the lock went");
        check_log(log);
    }

    void a_vanished_store_is_refused_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file deleted") << false;
        QTest::newRow("folder removed") << true;
    }
    void a_vanished_store_is_refused()
    {
        QFETCH(bool, folder);
        QTemporaryDir top;
        const QString dir = top.path() + u"/store"_qs;
        const QString db = dir + u"/server.sqlite"_qs;
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(server.start(QStringList{u"--db"_qs, db} + no_limits()));
        QStringList log;
        Load load({server.port}, 8);
        QTest::qWait(800);
        if (folder)
            QVERIFY(QDir(dir).removeRecursively());
        else
            QVERIFY(QFile::remove(db));
        const qint64 gone = load.now();
        QTest::qWait(2500);
        log += log_lines(server);
        load.stop();
        qInfo("before: %s", qPrintable(load.summary(0, gone).text()));
        // An order that began after the file went cannot be durable anywhere.
        const Summary after = load.summary(gone + 100);
        qInfo("after: %s", qPrintable(after.text()));
        const QStringList ghosts = load.acknowledged(gone + 100);
        QVERIFY2(ghosts.isEmpty(), qPrintable(QStringLiteral("%1 orders acknowledged into a "
                                                             "removed file, e.g. %2")
                                                  .arg(ghosts.size())
                                                  .arg(ghosts.value(0))));
        QVERIFY2(after.refused > 0, qPrintable(after.text()));
        QVERIFY2(after.longest_ms < fault_load::kPhaseMs, qPrintable(after.text()));
        QVERIFY2(after.lists_failed == 0 && after.longest_list_ms < 2000, qPrintable(after.text()));
        // No new, empty store in its place.
        QVERIFY(!QFileInfo::exists(db));
        stop(server, log);
        qInfo("server log (%lld lines): %s", qlonglong(log.size()),
              qPrintable(log.mid(0, 6).join(u" | "_qs)));
        QVERIFY(!QFileInfo::exists(db));
        QVERIFY2(!log.isEmpty() && log.size() <= 3, qPrintable(log.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestSqliteFaults)
#include "tst_sqlite_faults.moc"
