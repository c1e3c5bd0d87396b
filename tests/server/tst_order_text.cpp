// An order as the operator reads it: stored UTC times in the server's zone (the console
// without the offset, the command line with it), the local days a filter names, and CSV cells
// that no spreadsheet runs, the same in the console's download and the command line's file.
#include "admin/auth.h"
#include "admin/console.h"
#include "admin/order_text.h"
#include "console_memory.h"
#include "ops/printout.h"

#include <QDateTime>
#include <QTest>

#include <ctime>

using namespace velmora::server;
using namespace velmora::server::admin;

namespace {

void use_zone(const QByteArray& zone)
{
    qputenv("TZ", zone);
    tzset();
}

qint64 utc_ms(const QString& iso)
{
    return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
}

} // namespace

class TestOrderText : public QObject {
    Q_OBJECT

private slots:
    void init() { use_zone("Asia/Shanghai"); }

    void shown_time_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("with_offset");
        QTest::newRow("east of UTC")
            << QByteArray("Asia/Shanghai") << u"2026-12-24T02:00:00.000Z"_qs
            << u"2026-12-24 10:00:00"_qs << u"2026-12-24 10:00:00 +08:00"_qs;
        QTest::newRow("into the next day")
            << QByteArray("Asia/Shanghai") << u"2026-12-24T17:19:02.999Z"_qs
            << u"2026-12-25 01:19:02"_qs << u"2026-12-25 01:19:02 +08:00"_qs;
        QTest::newRow("without milliseconds")
            << QByteArray("Asia/Shanghai") << u"2026-12-24T02:00:00Z"_qs
            << u"2026-12-24 10:00:00"_qs << u"2026-12-24 10:00:00 +08:00"_qs;
        // The sign and the minutes of an offset that is no whole number of hours.
        QTest::newRow("west, half an hour")
            << QByteArray("America/St_Johns") << u"2026-01-15T12:00:00.000Z"_qs
            << u"2026-01-15 08:30:00"_qs << u"2026-01-15 08:30:00 -03:30"_qs;
        QTest::newRow("east, three quarters")
            << QByteArray("Asia/Kathmandu") << u"2026-01-15T12:00:00.000Z"_qs
            << u"2026-01-15 17:45:00"_qs << u"2026-01-15 17:45:00 +05:45"_qs;
        // Summer time: the offset of that instant, not of today.
        QTest::newRow("summer time")
            << QByteArray("Europe/Berlin") << u"2026-07-01T10:00:00.000Z"_qs
            << u"2026-07-01 12:00:00"_qs << u"2026-07-01 12:00:00 +02:00"_qs;
        QTest::newRow("UTC") << QByteArray("UTC") << u"2026-07-01T10:00:00.000Z"_qs
                             << u"2026-07-01 10:00:00"_qs << u"2026-07-01 10:00:00 +00:00"_qs;
        QTest::newRow("no such time")
            << QByteArray("Asia/Shanghai") << u"yesterday"_qs << u"yesterday"_qs << u"yesterday"_qs;
        QTest::newRow("never") << QByteArray("Asia/Shanghai") << QString() << QString()
                               << QString();
    }
    void shown_time()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, with_offset);
        use_zone(zone);
        QCOMPARE(admin::shown_time(stored), shown);
        QCOMPARE(admin::shown_time(stored, Offset::shown), with_offset);
    }

    void local_day_start_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("first_instant");
        QTest::newRow("UTC+8") << QByteArray("Asia/Shanghai") << QDate(2026, 12, 22)
                               << u"2026-12-21T16:00:00Z"_qs;
        QTest::newRow("before a 25-hour day")
            << QByteArray("Europe/Berlin") << QDate(2026, 10, 25) << u"2026-10-24T22:00:00Z"_qs;
        QTest::newRow("after a 25-hour day")
            << QByteArray("Europe/Berlin") << QDate(2026, 10, 26) << u"2026-10-25T23:00:00Z"_qs;
        // Summer time begins at midnight there: the day has no 00:00 and starts at 01:00.
        QTest::newRow("day without midnight")
            << QByteArray("America/Santiago") << QDate(2026, 9, 6) << u"2026-09-06T04:00:00Z"_qs;
    }
    void local_day_start()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDate, day);
        QFETCH(QString, first_instant);
        use_zone(zone);
        QCOMPARE(admin::local_day_start(day), utc_ms(first_instant));
    }

    // One rule for both files: a cell the console's download holds is the cell the command
    // line writes.
    void csv_cells_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("cell");
        QTest::newRow("plain") << u"上海搬家"_qs << u"\"上海搬家\""_qs;
        QTest::newRow("empty") << QString() << u"\"\""_qs;
        QTest::newRow("quotes doubled") << u"say \"hi\""_qs << u"\"say \"\"hi\"\"\""_qs;
        QTest::newRow("equals") << u"=HYPERLINK(\"http://x\")"_qs
                                << u"\"'=HYPERLINK(\"\"http://x\"\")\""_qs;
        QTest::newRow("plus") << u"+1"_qs << u"\"'+1\""_qs;
        QTest::newRow("minus") << u"-2+3"_qs << u"\"'-2+3\""_qs;
        QTest::newRow("at") << u"@SUM(A1)"_qs << u"\"'@SUM(A1)\""_qs;
        QTest::newRow("tab") << u"\t=1"_qs << u"\"'\\x09=1\""_qs;
        QTest::newRow("carriage return") << u"\r=1"_qs << u"\"'\\x0D=1\""_qs;
        QTest::newRow("sign inside") << u"a=1"_qs << u"\"a=1\""_qs;
        // The escape of a hidden character starts the cell, not the formula after it.
        QTest::newRow("hidden before a formula") << u"\u200B=1"_qs << u"\"\\u{200B}=1\""_qs;
        QTest::newRow("override") << u"abc\u202Egpj.exe"_qs << u"\"abc\\u{202E}gpj.exe\""_qs;
        QTest::newRow("backslash as typed") << u"a\\x1B"_qs << u"\"a\\x1B\""_qs;
    }
    void csv_cells()
    {
        QFETCH(QString, keyword);
        QFETCH(QString, cell);
        QCOMPARE(csv_cell(keyword), cell);

        WorkedOrder o;
        o.order.id = 7;
        o.order.created_at = u"2026-12-24T02:00:00.000Z"_qs;
        o.order.keyword = keyword;
        o.order.site = o.order.mail = o.order.install_id = o.order.peer = o.order.server_name =
            u"x"_qs;
        const QString line = orders_csv({o}).split(u"\r\n"_qs).value(1);
        QVERIFY2(line.startsWith(u"\"7\",\"2026-12-24 10:00:00 +08:00\",\"x\","_qs + cell + u','),
                 qPrintable(line));

        MemoryConsoleStore store;
        static const QString password = u"order text 密码"_qs;
        static const QString hash = hash_password(password);
        store.hash = hash;
        store.orders[o.order.id] = o;
        ConsoleConfig config;
        config.quiet = true;
        Console console(store, config);
        HttpRequest req;
        req.method = "POST";
        req.path = "/login";
        req.peer = u"127.0.0.1"_qs;
        req.body = "password=" + url_encode(password).toUtf8();
        const QByteArray set = console.respond(req).header("Set-Cookie");
        req.method = "GET";
        req.path = "/orders.csv";
        req.body.clear();
        req.cookie = set.left(set.indexOf(';'));
        const HttpReply r = console.respond(req);
        QCOMPARE(r.status, 200);
        const QString row = QString::fromUtf8(r.body).split(u"\r\n"_qs).value(1);
        QVERIFY2(row.startsWith(u"\"7\",\"2026-12-24 10:00:00\",\"x\","_qs + cell + u','),
                 qPrintable(row));
    }
};

QTEST_GUILESS_MAIN(TestOrderText)
#include "tst_order_text.moc"
