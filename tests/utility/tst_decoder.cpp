// The hex-nibble decoder: four characters to one code page character, the low four bits
// of each character's own code counting.
#include "support/raises.h"
#include "utility/mycode.h"

#include <QTest>

using namespace velmora;

class TestDecoder : public QObject {
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void highCodes_data();
    void highCodes();
    void shortLastGroupFails_data();
    void shortLastGroupFails();
};

void TestDecoder::decodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << ""
                           << "";
    // Each group of four gives four nibbles, highest first: "0061" is 0x0061, the letter a.
    QTest::newRow("digits") << "006100620063"
                            << "abc";
    // Built from a QChar because a string literal would end at the zero character and leave an
    // empty expectation.
    QTest::newRow("all zero") << "0000" << QString(QChar(0));
    // The colon is 0x3A, whose low four bits are 10, so "007:" gives 0x7A, the letter z.
    QTest::newRow(": to ? are 10 to 15") << "007:007;006<006=007>006?"
                                         << "z{lm~o";
    // In the first group the blanks count 0, the apostrophe (0x27) 7 and the exclamation mark
    // (0x21) 1, giving 0x71, the letter q.
    QTest::newRow("blank and ! to / are 0 to 15")
        << "  '!  '\"  &#  &$  &%  &&  &'  &(  &)  &*  &+  &,  &-  &.  &/"
        << "qrcdefghijklmno";
    // P is 0x50, V is 0x56 and A is 0x41, so the nibbles are 0, 0, 6, 1. Letters are not read as
    // hex digits: A counts 1, not 10.
    QTest::newRow("letters count by their own codes") << "PPVA"
                                                      << "a";
    QTest::newRow("double-byte: 中") << "=6=0"
                                     << "中";
    QTest::newRow("double-byte: 中文 and a letter") << "=6=0<><40061"
                                                    << "中文a";
    // The code page value supplies the nibble: 中 is D6D0 and counts 0, 文 is CEC4 and counts 4, so
    // the group is 0x0044, the letter D.
    QTest::newRow("double-byte characters as digits") << "中中文文"
                                                      << "D";
    // The character has no code page value and converts to a question mark, 0x3F, which counts 15
    // and completes 0x6F.
    QTest::newRow("outside the code page reads as ?") << "006\u0e01"
                                                      << "o";
}

void TestDecoder::decodes()
{
    QFETCH(QString, code);
    QFETCH(QString, text);
    const QString before = code;
    QCOMPARE(mycode::jiemi_china(code), text);
    // Guards against decoding in place should the parameter ever become a non-const reference.
    QCOMPARE(code, before);
}

void TestDecoder::highCodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("text"); // empty: whatever the conversion gives
    QTest::newRow("32767") << "7???" << 0x7FFF << "";
    QTest::newRow("32768") << "8000" << 0x8000 << "";
    QTest::newRow("32786, last taken as it is") << "8012" << 32786 << "";
    QTest::newRow("32787, first taken less 65536") << "8013" << 32787 << "";
    QTest::newRow("first double-byte character") << "8140" << 0x8140 << "丂";
    QTest::newRow("啊") << ";0:1" << 0xB0A1 << "啊";
    QTest::newRow("65535") << "????" << 0xFFFF << "";
}

void TestDecoder::highCodes()
{
    QFETCH(QString, code);
    QFETCH(int, n);
    QFETCH(QString, text);
    const QString got = mycode::jiemi_china(code);
    // Either form of the code names the character with the lead byte n / 256.
    const QByteArray bytes = QByteArray().append(char(n >> 8)).append(char(n & 0xFF));
    QCOMPARE(got, mycode::from_codepage(bytes));
    QCOMPARE(got, mycode::code_char(n));
    // The signed 16-bit form must name the same character: 0xB0A1 is 45217, and 45217 - 65536 =
    // -20319.
    if (n >= 32768)
        QCOMPARE(got, mycode::code_char(n - 65536));
    if (!text.isEmpty())
        QCOMPARE(got, text);
}

void TestDecoder::shortLastGroupFails_data()
{
    QTest::addColumn<QString>("code");
    QTest::newRow("one") << "0";
    QTest::newRow("five") << "00610";
    QTest::newRow("seven") << "0061006";
    // Length is counted in characters, not bytes. After one full group just two characters remain,
    // although they take four bytes in the code page, so the whole call raises and the finished
    // group is not returned.
    QTest::newRow("double-byte, six") << "=6=0中文";
}

void TestDecoder::shortLastGroupFails()
{
    QFETCH(QString, code);
    QVERIFY(test::raises([&] { mycode::jiemi_china(code); }, err::InvalidCall));
}

QTEST_MAIN(TestDecoder)
#include "tst_decoder.moc"
