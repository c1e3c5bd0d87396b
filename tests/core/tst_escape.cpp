// Escaping of the form field: the exact table, the bound at 254, and a comparison with a
// small reference written apart over random UTF-16, lone surrogates included.
#include "core/escape.h"

#include <QRandomGenerator>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <string>

using mycode::Escape;

namespace {
// Written from the rules alone, byte strings and printf: kept apart from the real one.
QString reference(const QString& text)
{
    // The punctuation that stays as it is, next to ASCII letters and digits.
    static const char kept[] = "-_.!~*'()";
    std::string out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const unsigned u = text.utf16()[i];
        const bool alnum =
            (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        // strchr also matches the closing zero of the list, so U+0000 must be ruled out first. It
        // compares as char, so without the limit of 128 a unit such as U+012D would pass for "-",
        // which is 0x2D.
        if (alnum || (u < 128 && u != 0 && std::strchr(kept, int(u)))) {
            out += char(u);
            continue;
        }
        // Read as signed 16 bits, units from 0x8000 up are negative and take the long form. 0xFE
        // is 254 and gives %FE; 0xFF is 255 and gives %u00FF.
        const int n = int(int16_t(uint16_t(u)));
        // The longest form, %uXXXX, needs six characters and the closing zero.
        char buf[8];
        if (n < 0 || n > 254)
            std::snprintf(buf, sizeof buf, "%%u%04X", u);
        else
            std::snprintf(buf, sizeof buf, "%%%02X", unsigned(n));
        out += buf;
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}
} // namespace

// Holds Escape to a table of exact results, to reference() and to limits on its output. The table
// pins the rules with literal text, which matters because a mistake made in both implementations
// would slip through the comparison. The comparison first covers each UTF-16 unit alone, then
// random strings, where neighbouring units could influence each other.
class TestEscape : public QObject {
    Q_OBJECT
private slots:
    void table_data();
    void table();
    void everyUnit();
    void randomAgainstReference();
    void outputIsPrintableAsciiAndBounded();
};

void TestEscape::table_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("kept as they are") << "a-Z_9.!~*'()"
                                      << "a-Z_9.!~*'()";
    QTest::newRow("all letters and digits")
        << "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        << "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QTest::newRow("space") << " "
                           << "%20";
    QTest::newRow("plus") << "+"
                          << "%2B";
    QTest::newRow("slash") << "/"
                           << "%2F";
    QTest::newRow("percent") << "%"
                             << "%25";
    // The star is kept while the brackets are escaped, so a separator is still partly readable in
    // the request.
    QTest::newRow("separator") << "[*]"
                               << "%5B*%5D";
    QTest::newRow("line feed") << "\n"
                               << "%0A";
    QTest::newRow("CR LF") << "\r\n"
                           << "%0D%0A";
    QTest::newRow("null") << QString(QChar(0)) << "%00";
    QTest::newRow("e acute") << QStringLiteral("é") << "%E9";
    QTest::newRow("U+00FE, last short form") << QString(QChar(0xFE)) << "%FE";
    QTest::newRow("U+00FF, long form") << QString(QChar(0xFF)) << "%u00FF";
    QTest::newRow("A macron") << QString(QChar(0x100)) << "%u0100";
    QTest::newRow("euro") << QStringLiteral("€") << "%u20AC";
    QTest::newRow("中") << QStringLiteral("中") << "%u4E2D";
    QTest::newRow("验") << QStringLiteral("验") << "%u9A8C";
    // Escaping works on UTF-16 units, not on characters: the two halves D83D and DE00 each get a
    // long form of their own.
    QTest::newRow("U+1F600, surrogate pair") << QStringLiteral("\U0001F600") << "%uD83D%uDE00";
    // The long form has exactly four hex digits, so 码 ends at %u7801 and the 6 behind it is the
    // plain digit.
    QTest::newRow("digit behind long form") << QStringLiteral("码6位") << "%u78016%u4F4D";
    QTest::newRow("lower-case hex never") << QString(QChar(0xABCD)) + QChar(0xFA) << "%uABCD%FA";
    QTest::newRow("U+007F") << QString(QChar(0x7F)) << "%7F";
    QTest::newRow("U+8000, first negative") << QString(QChar(0x8000)) << "%u8000";
    QTest::newRow("U+FFFF") << QString(QChar(0xFFFF)) << "%uFFFF";
    QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) << "%uD800";
    QTest::newRow("lone low surrogate") << QString(QChar(0xDFFF)) + "a"
                                        << "%uDFFFa";
    QTest::newRow("other punctuation") << "\"#$&,:;<=>?@\\^`{|}"
                                       << "%22%23%24%26%2C%3A%3B%3C%3D%3E%3F%40%5C%5E%60%7B%7C%7D";
    QTest::newRow("payload")
        << QStringLiteral("[*]2[*]4711[*]关键词[*]a@qq.com[*]")
        << "%5B*%5D2%5B*%5D4711%5B*%5D%u5173%u952E%u8BCD%5B*%5Da%40qq.com%5B*%5D";
}

void TestEscape::table()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(Escape(in), out);
}

void TestEscape::everyUnit()
{
    // The counter is an int because a char16_t would wrap from 0xFFFF to 0 and the loop would
    // never end.
    for (int u = 0; u <= 0xFFFF; ++u) {
        // The braces are needed: with round brackets this line would declare a function.
        const QString s{QChar(char16_t(u))};
        const QString got = Escape(s);
        // Compared by hand so that the failure message can name the unit.
        if (got != reference(s))
            QFAIL(qPrintable(QStringLiteral("U+%1: %2").arg(u, 4, 16, QChar(u'0')).arg(got)));
    }
}

void TestEscape::randomAgainstReference()
{
    // With a fixed seed, the case number in a failure message leads to the same string on the next
    // run.
    QRandomGenerator gen(20170826);
    for (int i = 0; i < 3000; ++i) {
        QString s;
        // Lengths run from 0 to 23, so empty strings occur as well.
        const int len = int(gen.bounded(0, 24));
        for (int k = 0; k < len; ++k) {
            // Mostly the interesting ranges: ASCII, the bound, CJK, surrogates.
            char16_t u = 0;
            // Upper bounds are excluded. Case 1 covers 0xF0 to 0x10F, both sides of the change
            // from short to long form; case 3 draws surrogates singly, so most stand without a
            // matching partner.
            switch (gen.bounded(5)) {
            case 0: u = char16_t(gen.bounded(0, 128)); break;
            case 1: u = char16_t(gen.bounded(0xF0, 0x110)); break;
            case 2: u = char16_t(gen.bounded(0x4E00, 0xA000)); break;
            case 3: u = char16_t(gen.bounded(0xD800, 0xE000)); break;
            default: u = char16_t(gen.bounded(0, 0x10000)); break;
            }
            s += QChar(u);
        }
        const QString got = Escape(s);
        if (got != reference(s))
            QFAIL(qPrintable(QStringLiteral("case %1: %2 vs %3").arg(i).arg(got, reference(s))));
    }
}

void TestEscape::outputIsPrintableAsciiAndBounded()
{
    QString all;
    for (int u = 0; u <= 0xFFFF; ++u)
        all += QChar(char16_t(u));
    const QString out = Escape(all);
    // A unit grows to six characters at most, as in %uFFFF, so 65536 units give no more than
    // 393216.
    QVERIFY(out.size() <= 6 * all.size());
    // 0x21 to 0x7E leaves out the blank and the control characters.
    for (QChar c : out)
        QVERIFY(c.unicode() >= 0x21 && c.unicode() <= 0x7E);
}

QTEST_MAIN(TestEscape)
#include "tst_escape.moc"
