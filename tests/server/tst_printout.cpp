// The orders as CSV for a spreadsheet: RFC 4180, no raw control or invisible character (each
// in the operator's notation), the backslash and every other character as typed, and no
// cell that a spreadsheet would run as a formula.
#include "log/operator_text.h"
#include "ops/printout.h"
#include "store/store.h"

#include <QTest>
#include <QTimeZone>

using velmora::server::Order;
using velmora::server::orders_csv;

class TestPrintout : public QObject {
    Q_OBJECT

private slots:
    void csv_cells_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("cell");
        QTest::newRow("plain") << u"上海搬家"_qs << u"\"上海搬家\""_qs;
        QTest::newRow("quote doubled") << u"say \"hi\""_qs << u"\"say \"\"hi\"\"\""_qs;
        QTest::newRow("comma and line end inside quotes") << u"a,b\nc"_qs << u"\"a,b\\x0Ac\""_qs;
        QTest::newRow("escape sequence") << u"\x1B[31mred"_qs << u"\"\\x1B[31mred\""_qs;
        QTest::newRow("clipboard write (OSC 52)")
            << u"\x1B]52;c;ZXZpbA==\x07"_qs << u"\"\\x1B]52;c;ZXZpbA==\\x07\""_qs;
        QTest::newRow("NUL") << u"a"_qs + QChar(0) + u"b"_qs << u"\"a\\x00b\""_qs;
        QTest::newRow("C1 control") << u"a\u009Bb"_qs << u"\"a\\u{009B}b\""_qs;
    }
    void csv_cells()
    {
        QFETCH(QString, keyword);
        QFETCH(QString, cell);
        velmora::server::admin::WorkedOrder w;
        Order& o = w.order;
        o.id = 1;
        o.created_at = u"2026-01-01T00:00:00.000Z"_qs;
        o.keyword = keyword;
        o.site = u"www.a.cn"_qs;
        o.mail = u"1@qq.com"_qs;
        o.install_id = u"id"_qs;
        o.peer = u"127.0.0.1"_qs;
        o.server_name = u"A"_qs;
        QString csv = orders_csv({w});
        QVERIFY2(csv.contains(u',' + cell + u','), qPrintable(csv));
        // The byte-order mark that starts the file is the one zero-width character.
        QVERIFY(csv.startsWith(QChar(0xFEFF)));
        csv.remove(0, 1);
        // Rows end in CR LF and nothing else breaks a line.
        const QStringList rows = csv.split(u"\r\n"_qs);
        QCOMPARE(rows.size(), 3);
        QVERIFY(rows.last().isEmpty());
        for (const QChar c : csv)
            QVERIFY2(c == u'\r' || c == u'\n' ||
                         !velmora::server::hidden_from_operator(c.unicode()),
                     qPrintable(csv));
    }

    // The table's columns line up however wide their texts: a Chinese note takes two cells a
    // character, and the columns after it move by as many.
    void table_columns_line_up_data()
    {
        QTest::addColumn<QString>("note");
        QTest::newRow("no note") << QString();
        QTest::newRow("latin note") << u"called back"_qs;
        QTest::newRow("Chinese note") << u"已电话联系客户"_qs;
        QTest::newRow("wide and narrow") << u"QQ联系a"_qs;
    }
    void table_columns_line_up()
    {
        QFETCH(QString, note);
        velmora::server::admin::WorkedOrder a, b;
        a.order.id = 1;
        a.order.created_at = u"2026-01-01T00:00:00.000Z"_qs;
        a.order.keyword = u"上海搬家"_qs;
        a.order.site = a.order.mail = a.order.install_id = a.order.peer = u"x"_qs;
        a.order.server_name = u"A"_qs;
        b = a;
        b.order.id = 12;
        a.status = u"contacted"_qs;
        a.note = note;
        a.changed_by = u"cli alice"_qs;
        a.changed_at = u"2026-01-02T00:00:00.000Z"_qs;
        const QStringList lines =
            velmora::server::orders_table({a, b}, QTimeZone("Asia/Shanghai")).split(u'\n');
        QCOMPARE(lines.size(), 6); // heads, rule, two orders, the count, the last line's end
        QCOMPARE(lines[4], u"2 order(s)"_qs);
        auto cells = [](const QString& s) {
            int n = 0;
            for (const QChar c : s)
                n += c.unicode() >= 0x2E80 ? 2 : 1;
            return n;
        };
        // The display cell where a head starts is where its value starts below.
        const std::pair<const char*, QString> columns[] = {
            {"status", u"contacted"_qs}, {"note", note}, {"changed-by", u"cli alice"_qs}};
        for (const auto& [head, value] : columns) {
            if (value.isEmpty())
                continue;
            QCOMPARE(cells(lines[2].left(lines[2].indexOf(value))),
                     cells(lines[0].left(lines[0].indexOf(QLatin1String(head)))));
        }
        QVERIFY2(lines[2].contains(u"2026-01-01 08:00:00 +08:00"_qs), qPrintable(lines[2]));
        QVERIFY2(lines[2].contains(u"2026-01-02 08:00:00 +08:00  cli alice"_qs),
                 qPrintable(lines[2]));
        QVERIFY(lines[3].contains(u"new"_qs));
        // The rule under the heads is as wide as they are.
        QCOMPARE(cells(lines[1]), cells(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestPrintout)
#include "tst_printout.moc"
