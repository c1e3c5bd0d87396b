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

// Changes the zone of the whole process, and it stays changed until the next call. Setting the
// variable alone is not enough: tzset makes the C library read it again.
void use_zone(const QByteArray& zone)
{
    qputenv("TZ", zone);
    tzset();
}

// The Z at the end of the text makes it UTC, so an expected instant does not move with the zone a
// test has set.
qint64 utc_ms(const QString& iso)
{
    return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
}

} // namespace

// Checks how an order's times, days and fields become text for its two readers, the console and
// the command line. Most tests are tables: a _data slot fills the rows and the slot of the same
// name runs once for each. Local time depends on TZ, which is shared by the process, so init sets
// it back before every run and a row that needs another zone sets its own. The last test goes the
// whole way, from a stored order through a login to the downloaded file.
class TestOrderText : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each row too, so a zone set by one row does not reach the next.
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
        // 17:19:02 plus eight hours is 01:19:02 on the next day. The 999 milliseconds are cut off,
        // not rounded up to :03.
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
        // 12:00 plus 5:45 is 17:45; an offset kept in whole hours would miss this.
        QTest::newRow("east, three quarters")
            << QByteArray("Asia/Kathmandu") << u"2026-01-15T12:00:00.000Z"_qs
            << u"2026-01-15 17:45:00"_qs << u"2026-01-15 17:45:00 +05:45"_qs;
        // Summer time: the offset of that instant, not of today.
        QTest::newRow("summer time")
            << QByteArray("Europe/Berlin") << u"2026-07-01T10:00:00.000Z"_qs
            << u"2026-07-01 12:00:00"_qs << u"2026-07-01 12:00:00 +02:00"_qs;
        // A zero offset is written out as +00:00, not as Z or left away.
        QTest::newRow("UTC") << QByteArray("UTC") << u"2026-07-01T10:00:00.000Z"_qs
                             << u"2026-07-01 10:00:00"_qs << u"2026-07-01 10:00:00 +00:00"_qs;
        // Text that does not parse as a time is shown as it is stored, with no offset added, so
        // the operator still sees what is there.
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
        // The admin:: is needed: inside the class the bare name finds this test slot, which hides
        // the function. No zone is passed, so the one from TZ applies.
        QCOMPARE(admin::shown_time(stored), shown);
        QCOMPARE(admin::shown_time(stored, Offset::shown), with_offset);
    }

    void local_day_start_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("first_instant");
        // Midnight at +08:00 is 16:00 UTC on the day before.
        QTest::newRow("UTC+8") << QByteArray("Asia/Shanghai") << QDate(2026, 12, 22)
                               << u"2026-12-21T16:00:00Z"_qs;
        // Berlin leaves summer time on this day. It starts at +02:00, so 22:00 UTC, and the next
        // day starts at +01:00, so 23:00 UTC: 25 hours apart. Adding 24 hours to one start would
        // miss the next.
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
        // Compared as milliseconds since 1970 in UTC, the unit local_day_start returns.
        QCOMPARE(admin::local_day_start(day), utc_ms(first_instant));
    }

    // The console's zone, not the machine's (TZ is Asia/Shanghai here), once it is set.
    void shown_in_the_consoles_zone_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("day_starts");
        // A null name still gives a zone, the machine's, so here the day starts at 16:00 UTC as in
        // Shanghai.
        QTest::newRow("the machine's") << QString() << u"2026-12-25 01:19:02 +08:00"_qs
                                       << QDate(2026, 12, 25) << u"2026-12-24T16:00:00Z"_qs;
        QTest::newRow("UTC") << u"UTC"_qs << u"2026-12-24 17:19:02 +00:00"_qs << QDate(2026, 12, 24)
                             << u"2026-12-24T00:00:00Z"_qs;
        // 17:19:02 less 3:30 is 13:49:02, and local midnight at -03:30 is 03:30 UTC.
        QTest::newRow("west") << u"America/St_Johns"_qs << u"2026-12-24 13:49:02 -03:30"_qs
                              << QDate(2026, 12, 24) << u"2026-12-24T03:30:00Z"_qs;
    }
    void shown_in_the_consoles_zone()
    {
        QFETCH(QString, zone);
        QFETCH(QString, shown);
        QFETCH(QDate, day);
        QFETCH(QString, day_starts);
        const std::optional<QTimeZone> z = time_zone(zone);
        // Has to come before the uses of *z: on failure QVERIFY leaves the function, and an empty
        // optional must not be read.
        QVERIFY(z);
        QCOMPARE(admin::shown_time(u"2026-12-24T17:19:02.000Z"_qs, Offset::shown, *z), shown);
        // The two directions are checked against each other: the instant gives the day, and that
        // day gives back the instant it began.
        QCOMPARE(local_day(utc_ms(u"2026-12-24T17:19:02Z"_qs), *z), day);
        QCOMPARE(admin::local_day_start(day, *z), utc_ms(day_starts));
    }
    // A name that is no known zone gives an empty result rather than UTC or the machine's zone, so
    // a mistyped setting can be told from a valid one.
    void unknown_zones_are_none()
    {
        QVERIFY(!time_zone(u"Asia/Peking"_qs));
        QVERIFY(!time_zone(u"Beijing"_qs)); // a POSIX rule's name, no zone
        // TZ itself would take a rule of this form, but time_zone wants the name of a zone.
        QVERIFY(!time_zone(u"CST-8"_qs));
        QVERIFY(!time_zone(u"北京时间"_qs));
        // Unix systems keep zone data in files named after the zone, so a name that is really a
        // path has to be turned down as well.
        QVERIFY(!time_zone(u"../../etc/passwd"_qs));
    }

    // A day as an operator types it; anything else is no day, never a day nearby.
    void days_as_typed_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QDate>("day"); // invalid: none
        const QDate jan31(2026, 1, 31);
        QTest::newRow("ISO") << u"2026-01-31"_qs << jan31;
        QTest::newRow("no leading zeros") << u"2026-1-31"_qs << jan31;
        QTest::newRow("slashes") << u"2026/1/31"_qs << jan31;
        QTest::newRow("dots") << u"2026.01.31"_qs << jan31;
        QTest::newRow("Chinese") << u"2026年1月31日"_qs << jan31;
        QTest::newRow("spaces around") << u" 2026-01-31 "_qs << jan31;
        // This word and the next, today and yesterday, count from the day handed to read_day, 1
        // March 2026, and not from the clock. 2026 is no leap year, so yesterday is 28 February.
        QTest::newRow("today") << u"今天"_qs << QDate(2026, 3, 1);
        QTest::newRow("yesterday, across a month") << u"昨天"_qs << QDate(2026, 2, 28);
        // A date that does not exist is refused, not carried over to 3 March.
        QTest::newRow("31 February") << u"2026-02-31"_qs << QDate();
        QTest::newRow("29 February of a common year") << u"2026-02-29"_qs << QDate();
        QTest::newRow("29 February of a leap year") << u"2028-02-29"_qs << QDate(2028, 2, 29);
        QTest::newRow("month 13") << u"2026-13-01"_qs << QDate();
        // Each separator is accepted on its own, but both places must use the same one.
        QTest::newRow("mixed separators") << u"2026-01/31"_qs << QDate();
        QTest::newRow("English") << u"yesterday"_qs << QDate();
        // Means "tomorrow afternoon": a phrase about days is refused unless it is one of the known
        // words.
        QTest::newRow("words") << u"明天下午"_qs << QDate();
        QTest::newRow("day first") << u"31.01.2026"_qs << QDate();
        QTest::newRow("two-digit year") << u"26-01-31"_qs << QDate();
        QTest::newRow("time after it") << u"2026-01-31T10:00"_qs << QDate();
        // Unicode counts these as digits too, but a day is read from ASCII digits.
        QTest::newRow("full-width digits") << u"２０２６-01-31"_qs << QDate();
        QTest::newRow("empty") << QString() << QDate();
    }
    void days_as_typed()
    {
        QFETCH(QString, typed);
        QFETCH(QDate, day);
        const std::optional<QDate> read = read_day(typed, QDate(2026, 3, 1));
        // An invalid QDate in the table stands for "no day", so presence is compared first and the
        // value just when there is one.
        QCOMPARE(read.has_value(), day.isValid());
        if (read)
            QCOMPARE(*read, day);
    }

    void quick_ranges_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        const QDate d(2026, 3, 15);
        QTest::newRow("today") << d << u"today"_qs << d << d;
        QTest::newRow("yesterday") << d << u"yesterday"_qs << d.addDays(-1) << d.addDays(-1);
        // Both ends belong to the range: the 9th to the 15th is seven days, so the start is six
        // days back, not seven.
        QTest::newRow("seven days, today included") << d << u"7days"_qs << QDate(2026, 3, 9) << d;
        // Ends today, not on the last day of the month, unlike last month, which is complete.
        QTest::newRow("this month") << d << u"month"_qs << QDate(2026, 3, 1) << d;
        QTest::newRow("last month, to its last day")
            << d << u"last-month"_qs << QDate(2026, 2, 1) << QDate(2026, 2, 28);
        // February has no 31st, so the range cannot come from moving both ends back by a month; it
        // must run from the first to the last day.
        QTest::newRow("last month from 31 March")
            << QDate(2026, 3, 31) << u"last-month"_qs << QDate(2026, 2, 1) << QDate(2026, 2, 28);
        // The year has to go back along with the month.
        QTest::newRow("last month in January")
            << QDate(2027, 1, 3) << u"last-month"_qs << QDate(2026, 12, 1) << QDate(2026, 12, 31);
        QTest::newRow("yesterday on the first")
            << QDate(2027, 1, 1) << u"yesterday"_qs << QDate(2026, 12, 31) << QDate(2026, 12, 31);
    }
    void quick_ranges()
    {
        QFETCH(QDate, today);
        QFETCH(QString, id);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        // Ranges are looked up by id, so their order is not tested. The return on a match keeps
        // QFAIL for an id that no range has.
        for (const DayRange& r : admin::quick_ranges(today))
            if (id == QLatin1String(r.id)) {
                QCOMPARE(r.from, from);
                QCOMPARE(r.to, to);
                return;
            }
        QFAIL("no such range");
    }

    // One list of columns: the console reads Chinese, the command line English, the same
    // fields in the same order.
    void columns_for_both_readers()
    {
        // The fields hold values that differ from one another, the two times included, so swapped
        // columns would show up below.
        WorkedOrder o;
        o.order.id = 9;
        o.order.created_at = u"2026-12-24T02:00:00.000Z"_qs;
        o.order.server_name = u"A"_qs;
        o.order.keyword = u"词"_qs;
        o.order.site = u"s.cn"_qs;
        o.order.mail = u"1@qq.com"_qs;
        o.order.install_id = u"inst"_qs;
        o.order.peer = u"192.0.2.7"_qs;
        o.status = u"contacted"_qs;
        o.note = u"打过电话"_qs;
        o.changed_by = u"console 10.0.0.1"_qs;
        o.changed_at = u"2026-12-24T03:00:00.000Z"_qs;
        o.assigned_to = u"amy"_qs;
        o.hidden = true;
        const QTimeZone zone("Asia/Shanghai");
        QCOMPARE(order_heads(Reader::command_line),
                 (QStringList{u"id"_qs, u"time"_qs, u"server"_qs, u"keyword"_qs, u"site"_qs,
                              u"mail"_qs, u"status"_qs, u"note"_qs, u"changed"_qs, u"changed-by"_qs,
                              u"install"_qs, u"peer"_qs, u"assigned"_qs, u"hidden"_qs}));
        // Just the number of console headings is compared with the command line's; their wording
        // is not fixed here.
        QCOMPARE(order_heads(Reader::console).size(), order_heads(Reader::command_line).size());
        // The command line gets the status and the author of the change as stored, and times with
        // their offset.
        QCOMPARE(order_fields(o, Reader::command_line, zone),
                 (QStringList{u"9"_qs, u"2026-12-24 10:00:00 +08:00"_qs, u"A"_qs, u"词"_qs,
                              u"s.cn"_qs, u"1@qq.com"_qs, u"contacted"_qs, u"打过电话"_qs,
                              u"2026-12-24 11:00:00 +08:00"_qs, u"console 10.0.0.1"_qs, u"inst"_qs,
                              u"192.0.2.7"_qs, u"amy"_qs, u"hidden"_qs}));
        // The same order for the console: the status, the word "console" before the address and
        // the hidden mark are put into Chinese, and the times lose their offset. What people
        // typed, such as keyword and note, is the same for both.
        QCOMPARE(order_fields(o, Reader::console, zone),
                 (QStringList{u"9"_qs, u"2026-12-24 10:00:00"_qs, u"A"_qs, u"词"_qs, u"s.cn"_qs,
                              u"1@qq.com"_qs, u"已联系"_qs, u"打过电话"_qs,
                              u"2026-12-24 11:00:00"_qs, u"后台 10.0.0.1"_qs, u"inst"_qs,
                              u"192.0.2.7"_qs, u"amy"_qs, u"已隐藏"_qs}));
        // Never changed: no time, nobody.
        WorkedOrder fresh = o;
        fresh.changed_at.clear();
        fresh.changed_by.clear();
        const QStringList f = order_fields(fresh, Reader::command_line, zone);
        // Counted from 0, fields 8 and 9 are "changed" and "changed-by". An unchanged order keeps
        // both as empty fields, so the later columns stay in place.
        QCOMPARE(f[8], QString());
        QCOMPARE(f[9], QString());
    }

    // One rule for both files: a cell the console's download holds is the cell the command
    // line writes.
    void csv_cells_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("cell");
        QTest::newRow("plain") << u"上海搬家"_qs << u"\"上海搬家\""_qs;
        // An empty field still gets its pair of quotes.
        QTest::newRow("empty") << QString() << u"\"\""_qs;
        // CSV writes a quote inside a quoted cell twice, or the cell would end there.
        QTest::newRow("quotes doubled") << u"say \"hi\""_qs << u"\"say \"\"hi\"\"\""_qs;
        // A spreadsheet takes a cell that starts with = as a formula. The apostrophe put before it
        // makes the cell text, and the quotes are then doubled as in any other cell.
        QTest::newRow("equals") << u"=HYPERLINK(\"http://x\")"_qs
                                << u"\"'=HYPERLINK(\"\"http://x\"\")\""_qs;
        QTest::newRow("plus") << u"+1"_qs << u"\"'+1\""_qs;
        // The first character decides, so a plain negative number would get the apostrophe as
        // well.
        QTest::newRow("minus") << u"-2+3"_qs << u"\"'-2+3\""_qs;
        QTest::newRow("at") << u"@SUM(A1)"_qs << u"\"'@SUM(A1)\""_qs;
        // The raw first character counts here: the tab brings the apostrophe and is then itself
        // written as \x09.
        QTest::newRow("tab") << u"\t=1"_qs << u"\"'\\x09=1\""_qs;
        QTest::newRow("carriage return") << u"\r=1"_qs << u"\"'\\x0D=1\""_qs;
        // A sign further in starts no formula, so the text stays as it is.
        QTest::newRow("sign inside") << u"a=1"_qs << u"\"a=1\""_qs;
        // The escape of a hidden character starts the cell, not the formula after it.
        QTest::newRow("hidden before a formula") << u"\u200B=1"_qs << u"\"\\u{200B}=1\""_qs;
        QTest::newRow("override") << u"abc\u202Egpj.exe"_qs << u"\"abc\\u{202E}gpj.exe\""_qs;
        // A cell keeps a typed backslash, whereas operator_text turns it into \x5C.
        QTest::newRow("backslash as typed") << u"a\\x1B"_qs << u"\"a\\x1B\""_qs;
    }
    void csv_cells()
    {
        // Takes the keyword by three ways, csv_cell alone, the command line's orders_csv and the
        // console's download, and expects the same cell from each.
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
        // The comma after the cell matters: without it a longer cell with the same beginning would
        // pass.
        QVERIFY2(line.startsWith(u"\"7\",\"2026-12-24 10:00:00 +08:00\",\"x\","_qs + cell + u','),
                 qPrintable(line));

        MemoryConsoleStore store;
        // Static, along with the hash, so the password is hashed once for the run and not again
        // for each row.
        static const QString password = u"order text 密码"_qs;
        static const QString hash = hash_password(password);
        store.set_account(u"admin"_qs, u"admin"_qs, hash);
        store.orders[o.order.id] = o;
        ConsoleConfig config;
        config.quiet = true;
        Console console(store, config);
        HttpRequest req;
        req.method = "POST";
        req.path = "/login";
        req.peer = u"127.0.0.1"_qs;
        // The body is form data, so the blank and the Chinese characters of the password must be
        // encoded.
        req.body = "username=admin&password=" + url_encode(password).toUtf8();
        const QByteArray set = console.respond(req).header("Set-Cookie");
        // The same request object now asks for the file, so what belonged to the login, method,
        // path and body, is replaced, and the peer stays the same.
        req.method = "GET";
        req.path = "/orders.csv";
        req.body.clear();
        // A browser sends back just name=value, so the attributes from the first semicolon on are
        // cut off.
        req.cookie = set.left(set.indexOf(';'));
        const HttpReply r = console.respond(req);
        // Checked before the body, so that a refused login or download shows as its status and not
        // as a missing row.
        QCOMPARE(r.status, 200);
        const QString row = QString::fromUtf8(r.body).split(u"\r\n"_qs).value(1);
        // The cell is the one the command line wrote; of the columns compared, just the time
        // differs, having no offset here.
        QVERIFY2(row.startsWith(u"\"7\",\"2026-12-24 10:00:00\",\"x\","_qs + cell + u','),
                 qPrintable(row));
    }
};

// Starts without a GUI, so the test runs on a machine with no display. The moc file is included
// below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestOrderText)
#include "tst_order_text.moc"
