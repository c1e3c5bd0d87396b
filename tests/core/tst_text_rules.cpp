// The program's text rules: trimming blanks only, splitting that keeps empty pieces, the
// number reader, and replacing.
#include "core/text_rules.h"

#include <QTest>

#include <clocale>
#include <cmath>
#include <limits>

using namespace mycode;

// Pins down where these helpers differ from the usual library functions. Trimming touches one
// character only, splitting has its own answers for empty input, and replacing ignores an empty
// pattern. The number reader gets the largest table: it reads as far as the text makes sense and
// returns what it has, or 0, instead of reporting an error. One further test changes the process
// locale and has to put it back.
class TestTextRules : public QObject {
    Q_OBJECT
private slots:
    void trim_data();
    void trim();
    void split_data();
    void split();
    void readNumber_data();
    void readNumber();
    void readNumberIgnoresTheUsersDecimalSeparator();
    void replace_data();
    void replace();
};

void TestTextRules::trim_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only blanks") << "   "
                                 << "";
    QTest::newRow("both ends") << "  a b  "
                               << "a b";
    QTest::newRow("inner blanks stay") << "a  b"
                                       << "a  b";
    // Only U+0020 counts as a blank; QString::trimmed() would remove the tabs too.
    QTest::newRow("tab stays") << "\ta\t"
                               << "\ta\t";
    QTest::newRow("line feed stays") << "\na\n"
                                     << "\na\n";
    QTest::newRow("CR LF stays") << " a\r\n"
                                 << "a\r\n";
    QTest::newRow("no-break space stays")
        << QStringLiteral("\u00A0a\u00A0") << QStringLiteral("\u00A0a\u00A0");
    // The ordinary blank at the end goes while the ideographic space in front stays.
    QTest::newRow("ideographic space stays")
        << QStringLiteral("\u3000中 ") << QStringLiteral("\u3000中");
    // The tab ends the trimming on the left, so the blank behind it is an inner one and stays.
    QTest::newRow("blank behind tab") << "\t a "
                                      << "\t a";
}

void TestTextRules::trim()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(trim_blanks(in), out);
}

void TestTextRules::split_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("sep");
    QTest::addColumn<QStringList>("out");
    // QString::split would return one empty piece here. Callers must expect a list without a piece
    // 0.
    QTest::newRow("empty text: no pieces") << ""
                                           << "," << QStringList{};
    QTest::newRow("no separator") << "abc"
                                  << "," << QStringList{"abc"};
    QTest::newRow("only the separator") << ","
                                        << "," << QStringList{"", ""};
    // Four separators give five pieces; neighbouring separators and those at the ends produce
    // empty ones.
    QTest::newRow("empty pieces kept") << ",a,,b,"
                                       << "," << QStringList{"", "a", "", "b", ""};
    // The leading separator makes piece 0 empty, so the first value is piece 1 and 4711 is piece
    // 3.
    QTest::newRow("protocol separator") << "[*]1[*]login_ok[*]4711[*]"
                                        << "[*]" << QStringList{"", "1", "login_ok", "4711", ""};
    QTest::newRow("separator longer than text") << "[*"
                                                << "[*]" << QStringList{"[*"};
    // The match takes the first two letters and the search goes on behind it, leaving a single
    // "a".
    QTest::newRow("no overlap") << "aaa"
                                << "aa" << QStringList{"", "a"};
    QTest::newRow("case-sensitive") << "aXbxc"
                                    << "x" << QStringList{"aXb", "c"};
    QTest::newRow("CR LF") << "a\r\nb\r\n"
                           << "\r\n"
                           << QStringList{"a", "b", ""};
    // QString::split would cut between the characters here.
    QTest::newRow("empty separator: whole text") << "abc"
                                                 << "" << QStringList{"abc"};
    QTest::newRow("Chinese") << "中,文"
                             << "," << QStringList{"中", "文"};
}

void TestTextRules::split()
{
    QFETCH(QString, in);
    QFETCH(QString, sep);
    QFETCH(QStringList, out);
    QCOMPARE(split_text(in, sep), out);
}

void TestTextRules::readNumber_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<double>("out");
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("word") << "abc" << 0.0;
    QTest::newRow("integer") << "42" << 42.0;
    // Blanks, tabs and line feeds are skipped even between digits, so 1 and 2 join to 12.
    QTest::newRow("blank inside") << "1 2" << 12.0;
    QTest::newRow("tab and line feed inside") << "\t1\n2 3" << 123.0;
    // A carriage return is not among the skipped characters and ends the number.
    QTest::newRow("carriage return stops") << "1\r2" << 1.0;
    QTest::newRow("leading blanks") << "   7" << 7.0;
    QTest::newRow("version") << "20170826" << 20170826.0;
    QTest::newRow("version with fraction") << "20170826.5" << 20170826.5;
    QTest::newRow("minus alone") << "-" << 0.0;
    QTest::newRow("plus alone") << "+" << 0.0;
    QTest::newRow("negative") << "-12.5" << -12.5;
    QTest::newRow("plus sign") << "+3" << 3.0;
    QTest::newRow("blank after sign") << "- 3" << -3.0;
    QTest::newRow("point fraction") << ".5" << 0.5;
    QTest::newRow("point alone") << "." << 0.0;
    QTest::newRow("trailing point") << "5." << 5.0;
    QTest::newRow("second point stops") << "1.2.3" << 1.2;
    QTest::newRow("exponent") << "1e3" << 1000.0;
    QTest::newRow("exponent upper case, sign") << "2E-2" << 0.02;
    // D marks an exponent just as E does: 1 times 10 to the power of 2.
    QTest::newRow("exponent D") << "1D2" << 100.0;
    // An exponent mark without digits behind it is dropped, with its sign if there is one, and the
    // number before it stands.
    QTest::newRow("exponent without digits") << "1e" << 1.0;
    QTest::newRow("exponent sign without digits") << "1e+" << 1.0;
    QTest::newRow("blank inside exponent") << "1 e 2" << 100.0;
    QTest::newRow("stops at letter") << "12abc" << 12.0;
    // The comma is never a decimal separator, so the reading stops at 1.
    QTest::newRow("stops at comma") << "1,5" << 1.0;
    QTest::newRow("double sign") << "--1" << 0.0;
    QTest::newRow("hex") << "&H1F" << 31.0;
    QTest::newRow("hex lower-case prefix and digits") << "&hff" << 255.0;
    // G is no hex digit; what was read before it counts.
    QTest::newRow("hex stops at non-digit") << "&H1G" << 1.0;
    QTest::newRow("hex without digits") << "&H" << 0.0;
    // Blanks are skipped inside the prefix as well, leaving &H10, which is 16.
    QTest::newRow("hex with blanks") << " & H 1 0" << 16.0;
    QTest::newRow("ampersand alone") << "&" << 0.0;
    // Up to four hex digits are a 16-bit value, up to eight a 32-bit one, as the
    // platform reads them.
    QTest::newRow("hex four digits, signed") << "&HFFFF" << -1.0;
    // The fifth digit moves the value to 32 bits, so 0x10000 is 65536, while the four digits FFFF
    // fill 16 bits and give -1.
    QTest::newRow("hex five digits") << "&H10000" << 65536.0;
    QTest::newRow("hex eight digits, signed") << "&HFFFFFFFF" << -1.0;
    // Overflow yields infinity instead of an error; underflow in the next row yields 0.
    QTest::newRow("beyond the double range") << "1e400" << std::numeric_limits<double>::infinity();
    QTest::newRow("below the double range") << "1e-400" << 0.0;
    // Full-width digits do not count as digits. The reading ends at the first character, so the 2
    // is not reached.
    QTest::newRow("full-width digit stops") << QStringLiteral("１2") << 0.0;
    QTest::newRow("Chinese behind number") << "15秒" << 15.0;
    QTest::newRow("leading zeros") << "007" << 7.0;
}

void TestTextRules::readNumber()
{
    QFETCH(QString, in);
    QFETCH(double, out);
    // QCOMPARE allows doubles a tiny relative difference, so 2E-2 need not equal 0.02 to the last
    // bit. An expected 0.0 is matched only by zero.
    QCOMPARE(read_number(in), out);
}

void TestTextRules::readNumberIgnoresTheUsersDecimalSeparator()
{
    // The application object follows the user's locale; a locale that writes a decimal
    // comma must not change what "1.5" reads as.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* found = nullptr;
    // A successful setlocale also switches the locale, so the loop ends with the decimal comma in
    // force for the read below. A failed call changes nothing, so the skip has nothing to restore.
    for (const char* n : names)
        if (std::setlocale(LC_NUMERIC, n)) {
            found = n;
            break;
        }
    if (!found)
        QSKIP("no locale with a decimal comma installed");
    const double v = read_number(QStringLiteral("1.5"));
    // Restored before the comparison: a failing QCOMPARE returns at once and would leave the
    // locale changed for the tests that follow.
    std::setlocale(LC_NUMERIC, before.c_str());
    QCOMPARE(v, 1.5);
}

void TestTextRules::replace_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("out");
    QTest::newRow("CR LF removed") << "a\r\nb\r\n"
                                   << "\r\n"
                                   << ""
                                   << "ab";
    // The pattern matches only as a whole; a CR or LF by itself is left alone.
    QTest::newRow("lone CR kept") << "a\rb\n"
                                  << "\r\n"
                                  << ""
                                  << "a\rb\n";
    // The match takes the first two letters, and the one left over is too short for another.
    QTest::newRow("no overlap, left to right") << "aaa"
                                               << "aa"
                                               << "b"
                                               << "ba";
    // The search resumes behind the inserted text. Rescanning it would find "a" again and never
    // end.
    QTest::newRow("replacement not rescanned") << "ab"
                                               << "a"
                                               << "aa"
                                               << "aab";
    QTest::newRow("case-sensitive") << "Aa"
                                    << "a"
                                    << "x"
                                    << "Ax";
    // QString::replace would insert the "x" around every character here.
    QTest::newRow("empty pattern leaves text") << "abc"
                                               << ""
                                               << "x"
                                               << "abc";
    QTest::newRow("blanks removed") << " 1 2 "
                                    << " "
                                    << ""
                                    << "12";
}

void TestTextRules::replace()
{
    QFETCH(QString, in);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, out);
    QCOMPARE(replace_all(in, from, to), out);
}

QTEST_MAIN(TestTextRules)
#include "tst_text_rules.moc"
