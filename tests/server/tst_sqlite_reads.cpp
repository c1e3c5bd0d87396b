// What the store says when it cannot read its file: a read the device fails (EIO) or cuts
// short is an I/O error, named so, and the store works again once the device does; only a
// file whose bytes are damaged is called malformed, which is when a backup is restored.
#include "read_faults.h"
#include "store/store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

using velmora::server::Store;
using velmora::server::StoreError;

namespace {

constexpr int kOrders = 400;

// Runs `sql` on the file with a connection of its own.
bool exec(const QString& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        qWarning("%s: %s", sql.c_str(), db ? sqlite3_errmsg(db) : "no database");
    sqlite3_close(db);
    return ok;
}

// The root page of the orders table, its first byte (the page's type) overwritten: a page
// damaged on the disk, read whole.
bool damage_the_orders(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_prepare_v2(db,
                       "SELECT rootpage, (SELECT page_size FROM pragma_page_size())"
                       " FROM sqlite_schema WHERE name = 'orders'",
                       -1, &st, nullptr);
    qint64 page = 0, size = 0;
    if (st && sqlite3_step(st) == SQLITE_ROW) {
        page = sqlite3_column_int64(st, 0);
        size = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    QFile f(path);
    if (page < 2 || !f.open(QIODevice::ReadWrite) || !f.seek((page - 1) * size))
        return false;
    return f.write(QByteArray(16, '\x55')) == 16;
}

} // namespace

class TestSqliteReads : public QObject {
    Q_OBJECT

private slots:
    void a_failed_read_is_not_a_damaged_file_data()
    {
        QTest::addColumn<int>("fault"); // read_faults::Mode; Off: the file damaged instead
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("never");
        QTest::addRow("EIO") << int(read_faults::Failing)
                             << u"I/O error reading the database file (EIO, "_qs << u"malformed"_qs;
        QTest::addRow("short read")
            << int(read_faults::Short) << u"I/O error reading the database file (a short read: "_qs
            << u"malformed"_qs;
        QTest::addRow("damaged page")
            << int(read_faults::Off) << u"database disk image is malformed"_qs << u"I/O"_qs;
    }
    void a_failed_read_is_not_a_damaged_file()
    {
        QFETCH(int, fault);
        QFETCH(QString, says);
        QFETCH(QString, never);
        QTemporaryDir dir;
        const QString path = dir.path() + u"/store.sqlite"_qs;
        {
            Store made(path);
        }
        // Orders over many pages, then the write-ahead log into the file (the last
        // connection's close): the reads below are of the file itself.
        QVERIFY(exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                           " WHERE i < " +
                               std::to_string(kOrders) +
                               ")"
                               " INSERT INTO orders (created_at, keyword, site, mail, install_id,"
                               " peer, server_name) SELECT '2026-12-24T10:00:00.000Z',"
                               " printf('%0200d', i), 's', 'm', 'id' || i, 'p', 'A' FROM n"));
        if (fault == read_faults::Off)
            QVERIFY(damage_the_orders(path));

        Store store(path);
        read_faults::set(read_faults::Mode(fault), "/store.sqlite", 4096);
        QString what;
        try {
            store.orders();
        } catch (const StoreError& e) {
            what = QString::fromUtf8(e.what());
        }
        // A change meets it too, and the operator's log line says the same.
        std::vector<std::string> lines;
        std::mutex lines_mutex;
        store.health().set_log([&](const std::string& line) {
            std::lock_guard l(lines_mutex);
            lines.push_back(line);
        });
        std::promise<bool> reported;
        if (fault != read_faults::Off)
            store.record_report_then(u"new install"_qs, u"p"_qs, 1,
                                     [&](bool ok, std::exception_ptr) { reported.set_value(ok); });
        else
            reported.set_value(false);
        const bool stored = reported.get_future().get();
        const int faults = read_faults::g_faults;
        read_faults::set(read_faults::Off);
        QVERIFY2(what.contains(says), qPrintable(what));
        QVERIFY2(!what.contains(never), qPrintable(what));
        if (fault != read_faults::Off) {
            std::lock_guard l(lines_mutex);
            QVERIFY(!stored);
            QCOMPARE(lines.size(), size_t(1));
            const QString line = QString::fromStdString(lines[0]);
            QVERIFY2(line.contains(says) && !line.contains(never), qPrintable(line));
        }
        if (fault == read_faults::Off)
            return;
        QVERIFY(faults > 0);
        // Nothing of the failed reads is kept: once the device reads again, so does the store.
        QCOMPARE(store.orders().size(), size_t(kOrders));
    }
};

QTEST_GUILESS_MAIN(TestSqliteReads)
#include "tst_sqlite_reads.moc"
