// Text cleaning and the sorted number lists: the exact result texts, and the errors that
// long pieces hand to the caller.
#include "support/raises.h"
#include "utility/mycode.h"

#include <QTest>

using namespace velmora;

// Checks two text functions by their exact results. only_str keeps the characters of a given set
// and turns the rest into single blanks. dd2345x_zhantie picks the digit runs of one width out of
// a text and returns their count, the mark [*] and the sorted numbers without repeats. Most checks
// are data tables read by the slot of the same name, and the error rows expect a raised error
// number in place of a text.
class TestLists : public QObject {
    Q_OBJECT
private slots:
    void onlyStr_data();
    void onlyStr();
    void zhantie_data();
    void zhantie();
    void zhantieEveryTwoDigitNumber();
    void zhantieErrors_data();
    void zhantieErrors();
};

void TestLists::onlyStr_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("keep");
    QTest::addColumn<QString>("result");
    const QString digits = QStringLiteral("0123456789");
    QTest::newRow("digits from marks") << "a1,b22;;3" << digits << "1 22 3";
    QTest::newRow("blank kept though not in set") << "1 2" << QStringLiteral("12") << "1 2";
    QTest::newRow("runs of any length collapse") << "1   2     3,;,4" << digits << "1 2 3 4";
    // The leading tab and the final line feed leave no blank at either end; CR and LF between the
    // digits give a single one.
    QTest::newRow("tabs and line ends become blanks") << "\t1\r\n2\n" << digits << "1 2";
    // A turns into the blank between a and b, while B would be a trailing blank and is dropped.
    QTest::newRow("case-sensitive") << "aAbB" << QStringLiteral("ab") << "a b";
    QTest::newRow("empty set") << "abc 123" << QString() << "";
    QTest::newRow("empty text") << "" << digits << "";
    QTest::newRow("full-width digits are not digits") << "\uff11\uff12 3" << digits << "3";
    QTest::newRow("double-byte set") << "中a文b中" << QStringLiteral("中") << "中 中";
}

void TestLists::onlyStr()
{
    QFETCH(QString, text);
    QFETCH(QString, keep);
    QFETCH(QString, result);
    QCOMPARE(mycode::only_str(text, keep), result);
}

// In the first row 7 and 100 have the wrong width and 05 comes twice, which leaves three numbers:
// 05, 12 and 99.
void TestLists::zhantie_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("moshi");
    QTest::addColumn<QString>("result");
    // The documented table.
    QTest::newRow("two digits") << "12,05 7 99 05;100" << 2 << "3[*]05 12 99";
    QTest::newRow("empty, 2") << "" << 2 << "0[*]";
    QTest::newRow("empty, 5") << "" << 5 << "0[*]";
    QTest::newRow("empty, 0") << "" << 0 << "0[*]";
    QTest::newRow("no digits, 3") << "abc;,. xyz" << 3 << "0[*]";
    QTest::newRow("no digits, 7") << "abc" << 7 << "0[*]";
    QTest::newRow("no digits, 255") << "\r\n" << 255 << "0[*]";
    QTest::newRow("only the exact width") << "5 05 005" << 3 << "1[*]005";
    QTest::newRow("five digits") << "99999 00000" << 5 << "2[*]00000 99999";
    QTest::newRow("other width lists only 0") << "0 3 7" << 1 << "1[*]0";
    // Around it.
    QTest::newRow("four digits, sorted")
        << "9999x0001,1234 123 12345 1234" << 4 << "3[*]0001 1234 9999";
    QTest::newRow("separators of every kind") << "\t01\r\n02--03中04" << 2 << "4[*]01 02 03 04";
    QTest::newRow("signs dropped") << "-05 +06" << 2 << "2[*]05 06";
    QTest::newRow("six digits in range, not listed") << "000123 099999" << 6 << "0[*]";
    // The value 0 is listed as a bare 0, not padded to the width asked for as 0001 is at width 4.
    QTest::newRow("six zeros listed as 0") << "000000 000001" << 6 << "1[*]0";
    // Twenty digits, but the value is 1: the size of the number decides about an overflow, not the
    // count of its digits.
    QTest::newRow("long piece of small value") << "00000000000000000001" << 20 << "0[*]";
    // Seven and eleven digits do not match width 6. At their own width these values would raise
    // errors, so the width must be tested first.
    QTest::newRow("longer pieces ignored, no error") << "1000000 12345678901" << 6 << "0[*]";
    QTest::newRow("width 0 takes nothing") << "0 00" << 0 << "0[*]";
}

void TestLists::zhantie()
{
    QFETCH(QString, text);
    QFETCH(int, moshi);
    QFETCH(QString, result);
    QCOMPARE(mycode::dd2345x_zhantie(text, uint8_t(moshi), 0), result);
}

void TestLists::zhantieEveryTwoDigitNumber()
{
    QStringList all;
    QStringList reversed;
    for (int k = 0; k < 100; ++k) {
        all << QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
        // Prepending puts 99 first and 00 last, so the input runs against the expected order and a
        // result that merely kept it would fail.
        reversed.prepend(all.last());
    }
    const QString expected = QStringLiteral("100[*]") + all.join(u' ');
    QCOMPARE(mycode::dd2345x_zhantie(reversed.join(u','), 2, 0), expected);
    // Each call starts with cleared tables: nothing of the call before is listed.
    QCOMPARE(mycode::dd2345x_zhantie(QStringLiteral("42"), 2, 0), QStringLiteral("1[*]42"));
}

void TestLists::zhantieErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("moshi");
    QTest::addColumn<int>("error");
    // 99999 is the last value the table takes: 099999 passes without an error and 100000 raises
    // it.
    QTest::newRow("just past the table") << "099999 100000" << 6 << err::SubscriptOutOfRange;
    QTest::newRow("six nines") << "999999" << 6 << err::SubscriptOutOfRange;
    // 2147483647 is 2^31 - 1 and still fits the number, so the table refuses it. One more no
    // longer fits, and the error becomes the overflow.
    QTest::newRow("largest 32-bit value") << "2147483647" << 10 << err::SubscriptOutOfRange;
    QTest::newRow("one past 32 bits") << "2147483648" << 10 << err::Overflow;
    QTest::newRow("twenty digits") << "99999999999999999999" << 20 << err::Overflow;
    // This row and the next hold one piece of each error kind in opposite order, so pieces must be
    // converted and looked up one at a time, from left to right.
    QTest::newRow("first bad piece decides, overflow")
        << "2147483648 1000000000" << 10 << err::Overflow;
    QTest::newRow("first bad piece decides, range")
        << "1000000000 2147483648" << 10 << err::SubscriptOutOfRange;
}

void TestLists::zhantieErrors()
{
    QFETCH(QString, text);
    QFETCH(int, moshi);
    QFETCH(int, error);
    QVERIFY(test::raises([&] { mycode::dd2345x_zhantie(text, uint8_t(moshi), 0); }, error));
}

QTEST_MAIN(TestLists)
#include "tst_lists.moc"
