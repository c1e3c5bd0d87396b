// The orders as CSV for a spreadsheet: RFC 4180, no raw control or invisible character (each
// in the operator's notation), the backslash and every other character as typed, and no
// cell that a spreadsheet would run as a formula.
#include "log/operator_text.h"
#include "ops/printout.h"
#include "store/store.h"

#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestPrintout)
#include "tst_printout.moc"
