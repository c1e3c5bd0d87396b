// The draw-result parsers over a caller's array with bounds of its own: which cells a
// table marks, and where a bad line ends the call.
#include "support/raises.h"
#include "utility/mycode.h"
#include "utility/varray.h"

#include <QTest>

#include <climits>

using namespace velmora;
using mycode::Bounds;
using mycode::VArray;
using Cells = QList<QList<int>>;

// Runs the three table parsers on arrays whose bounds, dimensions and element type the test picks,
// then lists the cells that changed. square() builds the array, parser() picks the function by the
// number of pairs in a line, and marked() walks the whole array, so a mark in a wrong cell shows
// up too. The last tests use VArray by itself: its bounds, its errors and the limit on its cell
// count.
Q_DECLARE_METATYPE(Cells)
Q_DECLARE_METATYPE(std::vector<mycode::Bounds>)

namespace {

// Every cell that holds a value other than the element type's default.
void collect(const VArray& a, QList<int>& idx, Cells& out)
{
    // The depth of the recursion is the number of indices chosen so far. Dimensions count from 1,
    // so an empty idx means dimension 1.
    const int d = int(idx.size()) + 1;
    for (int i = a.lbound(d); i <= a.ubound(d); ++i) {
        idx << i;
        if (d == a.dimensions()) {
            // A QVariant made from the type alone holds its default, such as 0 for int. A cell set
            // to that very value is therefore not reported.
            if (a.at(std::span<const int>(idx.constData(), size_t(idx.size()))) !=
                QVariant(a.elementType()))
                out << idx;
        } else
            collect(a, idx, out);
        // idx is shared by all levels, so each must take its own index off again before the next
        // one is tried.
        idx.removeLast();
    }
}

// The cells come out in ascending order with the last index running fastest, which is the order
// the expected lists must have.
Cells marked(const VArray& a)
{
    Cells out;
    QList<int> idx;
    collect(a, idx, out);
    return out;
}

// Both bounds are inclusive: 0 to 10 gives 11 values in each dimension.
VArray square(int dims, int lower = 0, int upper = 10, QMetaType type = QMetaType::fromType<int>())
{
    return VArray(std::vector<Bounds>(size_t(dims), Bounds{lower, upper}), type);
}

using Parser = void (*)(VArray&, const QString&);
// Any count other than 2 or 3 selects the parser for four pairs.
Parser parser(int pairs)
{
    return pairs == 2   ? mycode::zidian_pk10_2x
           : pairs == 3 ? mycode::zidian_pk10_3x
                        : mycode::zidian_pk10_4x;
}

} // namespace

class TestParsers : public QObject {
    Q_OBJECT
private slots:
    void marks_data();
    void marks();
    void badIndexEndsTheCall_data();
    void badIndexEndsTheCall();
    void elementTypeOfTheCaller();
    void varrayBounds();
    void varrayTooManyCells_data();
    void varrayTooManyCells();
};

void TestParsers::marks_data()
{
    QTest::addColumn<int>("pairs");
    QTest::addColumn<QString>("table");
    QTest::addColumn<Cells>("cells");
    QTest::newRow("two lines") << 2 << "0102\r\n0310" << Cells{{1, 2}, {3, 10}};
    QTest::newRow("blank between: 5 characters") << 2 << "01 02" << Cells{};
    QTest::newRow("CR LF at the end") << 2 << "0102\r\n" << Cells{{1, 2}};
    QTest::newRow("empty lines") << 2 << "\r\n\r\n0405\r\n" << Cells{{4, 5}};
    // A line feed alone does not split lines, so this is one line of 4 + 1 + 4 + 1 + 4 = 14
    // characters. That fits none of the lengths 4, 6 and 8 that the parsers take.
    QTest::newRow("line feed alone, 2") << 2 << "0102\n0304\n0506" << Cells{};
    QTest::newRow("line feed alone, 3") << 3 << "0102\n0304\n0506" << Cells{};
    QTest::newRow("line feed alone, 4") << 4 << "0102\n0304\n0506" << Cells{};
    QTest::newRow("same line twice") << 2 << "0707\r\n0707" << Cells{{7, 7}};
    QTest::newRow("blanks inside a pair") << 2 << " 1 2" << Cells{{1, 2}};
    // "1x" reads as 1 because reading stops at the x, and "xx" holds no number and reads as 0.
    QTest::newRow("reading stops, no number is 0") << 2 << "1xxx" << Cells{{1, 0}};
    // Both ".5" pairs are 0.5 and round to the even 0, giving cell 0, 0. "1." and "2." read as 1
    // and 2.
    QTest::newRow("halves to even") << 2 << ".5.5\r\n1.2." << Cells{{0, 0}, {1, 2}};
    // The two double-byte characters form one pair, which reads as 0: the width counts characters,
    // not bytes.
    QTest::newRow("double-byte characters") << 2 << "中文01" << Cells{{0, 1}};
    QTest::newRow("empty table") << 2 << "" << Cells{};
    // Lines of 4 and 8 characters are passed over without ending the call, and the last line is
    // still marked.
    QTest::newRow("three numbers")
        << 3 << "010203\r\n0102\r\n01020304\r\n100908" << Cells{{1, 2, 3}, {10, 9, 8}};
    QTest::newRow("four numbers") << 4 << "01020304\r\n010203\r\n10000010"
                                  << Cells{{1, 2, 3, 4}, {10, 0, 0, 10}};
}

void TestParsers::marks()
{
    QFETCH(int, pairs);
    QFETCH(QString, table);
    QFETCH(Cells, cells);
    VArray a = square(pairs);
    parser(pairs)(a, table);
    // marked() returns ascending order, so a row may list its cells in any order.
    std::sort(cells.begin(), cells.end());
    QCOMPARE(marked(a), cells);
    // marked() shows merely that a cell differs from the default; this checks that the mark is
    // exactly 1.
    for (const QList<int>& c : cells)
        QCOMPARE(a.at(std::span<const int>(c.constData(), size_t(c.size()))), QVariant(1));
}

void TestParsers::badIndexEndsTheCall_data()
{
    QTest::addColumn<int>("pairs");
    QTest::addColumn<int>("dims");
    QTest::addColumn<int>("lower");
    QTest::addColumn<QString>("table");
    QTest::addColumn<Cells>("cells");
    // Index 11 is over the bound of 10. The mark made before it stays, and the valid third line is
    // never reached.
    QTest::newRow("above the bounds") << 2 << 2 << 0 << "0102\r\n0311\r\n0405" << Cells{{1, 2}};
    // The lower bound is 1 here, so the pair 00 falls below it.
    QTest::newRow("below the bounds") << 2 << 2 << 1 << "0102\r\n0300\r\n0405" << Cells{{1, 2}};
    // The pairs are "-1", "01" and "01": the sign takes up one of the two characters, and -1 lies
    // below 0.
    QTest::newRow("negative") << 3 << 3 << 0 << "010101\r\n-10101\r\n020202" << Cells{{1, 1, 1}};
    QTest::newRow("last pair of four")
        << 4 << 4 << 0 << "01010101\r\n01010199\r\n02020202" << Cells{{1, 1, 1, 1}};
    // The line is well formed and both numbers are in range; two indices for three dimensions are
    // what ends the call.
    QTest::newRow("too many dimensions") << 2 << 3 << 0 << "0102" << Cells{};
    QTest::newRow("too few dimensions") << 4 << 3 << 0 << "01020304" << Cells{};
}

void TestParsers::badIndexEndsTheCall()
{
    QFETCH(int, pairs);
    QFETCH(int, dims);
    QFETCH(int, lower);
    QFETCH(QString, table);
    QFETCH(Cells, cells);
    VArray a = square(dims, lower);
    parser(pairs)(a, table); // nothing reaches the caller
    QCOMPARE(marked(a), cells);
}

void TestParsers::elementTypeOfTheCaller()
{
    VArray d = square(2, 0, 10, QMetaType::fromType<double>());
    // A value already in the cell must be replaced: adding the mark to it would give 1.25.
    d.set({1, 2}, 0.25);
    mycode::zidian_pk10_2x(d, QStringLiteral("0102\r\n0203"));
    QCOMPARE(d.at({1, 2}), QVariant(1.0));
    // The mark is converted to the array's own element type, so it does not turn the cell into an
    // int.
    QCOMPARE(d.at({2, 3}).metaType(), QMetaType::fromType<double>());

    VArray s = square(2, 0, 10, QMetaType::fromType<QString>());
    mycode::zidian_pk10_2x(s, QStringLiteral("0102"));
    QCOMPARE(s.at({1, 2}), QVariant(QStringLiteral("1")));

    VArray none; // holds no array
    // An error that escaped from either call would fail the test, so returning is the whole check.
    mycode::zidian_pk10_2x(none, QStringLiteral("0102"));
    mycode::zidian_pk10_4x(none, QStringLiteral("01020304"));
}

void TestParsers::varrayBounds()
{
    VArray a({{-2, 3}, {5, 6}});
    QCOMPARE(a.dimensions(), 2);
    QCOMPARE(a.lbound(1), -2);
    QCOMPARE(a.ubound(2), 6);
    QCOMPARE(a.at({-2, 5}), QVariant(0));
    // Writes the last and the first cell of the 6 by 2 array. The reads of 0 after them would
    // catch an index mapped to a neighbouring cell.
    a.set({3, 6}, 7);
    a.set({-2, 5}, 1);
    QCOMPARE(a.at({3, 6}), QVariant(7));
    QCOMPARE(a.at({-2, 5}), QVariant(1));
    QCOMPARE(a.at({-2, 6}), QVariant(0));
    QCOMPARE(a.at({3, 5}), QVariant(0));

    const int range = err::SubscriptOutOfRange;
    // 4 and -3 lie one step outside -2 to 3, and 7 one step outside 5 to 6. The checks after them
    // cover a wrong number of indices and a dimension that does not exist.
    QVERIFY(test::raises([&] { a.at({4, 5}); }, range));
    QVERIFY(test::raises([&] { a.at({-3, 5}); }, range));
    QVERIFY(test::raises([&] { a.set({0, 7}, 1); }, range));
    QVERIFY(test::raises([&] { a.at({0}); }, range));
    QVERIFY(test::raises([&] { a.at({0, 5, 0}); }, range));
    QVERIFY(test::raises([&] { a.lbound(3); }, range));
    QVERIFY(test::raises([&] { VArray().at({0}); }, range));
    // The upper bound is below the lower one, so the constructor itself refuses it.
    QVERIFY(test::raises([] { VArray({{1, 0}}); }, range));
    QVERIFY(test::raises(
        [&] {
            // A QSize has no conversion to int. The read afterwards shows that the failed write
            // left the cell at 0.
            a.set({0, 5}, QVariant::fromValue(QSize(1, 1)));
        },
        err::TypeMismatch));
    QCOMPARE(a.at({0, 5}), QVariant(0));
}

void TestParsers::varrayTooManyCells_data()
{
    QTest::addColumn<std::vector<Bounds>>("dims");
    // Holds 2^32 values, so two such dimensions make 2^64 cells, which would wrap to 0 in 64 bits.
    const Bounds full{INT_MIN, INT_MAX};
    QTest::newRow("two full dimensions") << std::vector<Bounds>{full, full};
    QTest::newRow("full, small, full") << std::vector<Bounds>{full, {0, 1}, full};
    // 2^21 three times gives 2^63, one more than a signed 64-bit number can hold.
    QTest::newRow("three of 2^21")
        << std::vector<Bounds>{{0, (1 << 21) - 1}, {0, (1 << 21) - 1}, {0, (1 << 21) - 1}};
}

// A cell count that does not fit is the overflow error, not a wrapped count.
void TestParsers::varrayTooManyCells()
{
    QFETCH(std::vector<Bounds>, dims);
    QVERIFY(test::raises([&] { VArray a(dims); }, err::Overflow));
}

QTEST_MAIN(TestParsers)
#include "tst_parsers.moc"
