// The code page: bytes to text, text to bytes, characters to codes and back.
#include "core/codepage.h"
#include "core/runtime_error.h"
#include "support/raises.h"

#include <QRandomGenerator>
#include <QTest>

using namespace mycode;

// Checks both directions of the conversion against fixed byte sequences, by round trips and with
// damaged input. Qt Test runs the private slots as tests; a slot ending in _data fills the table
// for the slot of the same name, which then runs once per row. The column names given to addColumn
// must match the variable names in QFETCH. Text conversion comes first, then the single-character
// functions, whose codes are signed for two-byte characters.
class TestCodepage : public QObject {
    Q_OBJECT
private slots:
    void theBuildsCodePage();
    void decode_data();
    void decode();
    void encode_data();
    void encode();
    void invalidBytesDecodeWithoutCrashing_data();
    void invalidBytesDecodeWithoutCrashing();
    void randomBytesNeverCrash();
    void chineseRoundTrips();
    void charCode_data();
    void charCode();
    void codeChar_data();
    void codeChar();
    void codeCharOutOfRangeRaises();
};

void TestCodepage::theBuildsCodePage()
{
    // The tests below assume the default; a build for another code page skips them.
    if (QByteArray(codepage_name()) != "windows-936")
        QSKIP("built for another code page");
    // The name the server announces in its replies' content type.
    QCOMPARE(QByteArray(codepage_charset()), QByteArray("GBK"));
}

void TestCodepage::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ASCII") << QByteArray("[ok]abc 123") << "[ok]abc 123";
    // Each character takes two bytes: D6 D0 is 中 and CE C4 is 文.
    QTest::newRow("中文") << QByteArray("\xD6\xD0\xCE\xC4") << "中文";
    QTest::newRow("验证码错误") << QByteArray("\xD1\xE9\xD6\xA4\xC2\xEB\xB4\xED\xCE\xF3")
                                << "验证码错误";
    QTest::newRow("mixed") << QByteArray("[biaoti]\xB1\xEA\xCC\xE2[biaoti]")
                           << "[biaoti]标题[biaoti]";
    QTest::newRow("euro sign, one byte") << QByteArray("\x80") << QStringLiteral("€");
    QTest::newRow("CR LF kept") << QByteArray("a\r\nb") << "a\r\nb";
    QTest::newRow("line feed at the end kept") << QByteArray("a\r\n") << "a\r\n";
    // The explicit lengths carry the zero in the middle; without them both literals would end at
    // "a".
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QStringView(u"a\0b", 3).toString();
}

void TestCodepage::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(from_codepage(bytes), text);
}

void TestCodepage::encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ASCII") << "abc" << QByteArray("abc");
    QTest::newRow("中文") << "中文" << QByteArray("\xD6\xD0\xCE\xC4");
    QTest::newRow("full-width comma") << "，" << QByteArray("\xA3\xAC");
    // A character the code page lacks stands as a question mark.
    QTest::newRow("character the code page lacks")
        << QStringLiteral("\U0001F600") << QByteArray("?");
    // A surrogate half without its partner is replaced on its own. The full pair in the row above
    // also gives one question mark, not one per UTF-16 unit.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QByteArray("?");
    QTest::newRow("lone surrogate inside") << QString(QChar(0xDC00)) + "x" << QByteArray("?x");
    QTest::newRow("line feed at the end") << "a\n" << QByteArray("a\n");
}

void TestCodepage::encode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(to_codepage(text), bytes);
}

void TestCodepage::invalidBytesDecodeWithoutCrashing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("prefix"); // what decodes before the fault
    // D6 opens a two-byte character whose second byte is missing; the text before it must still
    // come out.
    QTest::newRow("lead byte at the end") << QByteArray("ab\xD6") << "ab";
    QTest::newRow("lead byte alone") << QByteArray("\xD6") << "";
    // 0x20 is too low for a second byte. Only the "x" before the fault is fixed here; how the rest
    // decodes is left open.
    QTest::newRow("lead byte, bad trail") << QByteArray("x\xD6\x20y") << "x";
    QTest::newRow("0xFF") << QByteArray("ok\xFF") << "ok";
    QTest::newRow("bad trail, line feed at the end") << QByteArray("\x81\n") << "";
}

void TestCodepage::invalidBytesDecodeWithoutCrashing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, prefix);
    const QString out = from_codepage(bytes);
    QVERIFY(out.startsWith(prefix));
    QVERIFY(out.size() > prefix.size()); // the fault leaves a mark, nothing vanishes silently
}

void TestCodepage::randomBytesNeverCrash()
{
    // The fixed seed gives the same byte strings on each run, so a failure can be repeated.
    QRandomGenerator gen(936);
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is excluded, so the length is 1 to 39. It is never 0, which the check
        // for non-empty text relies on.
        QByteArray b(int(gen.bounded(1, 40)), Qt::Uninitialized);
        for (char& c : b)
            c = char(gen.bounded(256));
        // This text is the reference for the round trip below, which encodes it, decodes it again
        // and compares text with text. Text holding a replacement character is left out, because
        // that mark no longer tells which bytes it came from.
        const QString t = from_codepage(b);
        QVERIFY(!t.isEmpty());
        // What decoded cleanly encodes back to the same bytes.
        if (!t.contains(QChar::ReplacementCharacter) && !t.contains(QChar(0xFFFD)))
            QCOMPARE(from_codepage(to_codepage(t)), t);
    }
}

void TestCodepage::chineseRoundTrips()
{
    const QString texts[] = {
        QStringLiteral("百度关键词排名"),
        QStringLiteral("提交关键词"),
        QStringLiteral("请输入完整后在点提交"),
        QStringLiteral("出现错误，未能打开下载页面"),
        QStringLiteral("[*]2[*]1234[*]关键词[*]www.example.com[*]a@qq.com[*]"),
    };
    for (const QString& t : texts) {
        const QByteArray b = to_codepage(t);
        // A question mark stands for a character that was lost, and none of the texts holds one.
        // It cannot be half of a two-byte character either: second bytes start at 0x40, above
        // 0x3F.
        QVERIFY(!b.contains('?'));
        QCOMPARE(from_codepage(b), t);
    }
    // Every character of the GB2312 area round trips.
    int checked = 0;
    // 72 lead bytes times 94 trail bytes make 6768 pairs.
    for (int lead = 0xB0; lead <= 0xF7; ++lead)
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            QByteArray b;
            b.append(char(lead)).append(char(trail));
            const QString t = from_codepage(b);
            // Pairs that do not decode to exactly one character are passed over and not counted.
            if (t.size() != 1 || t[0] == QChar::ReplacementCharacter)
                continue;
            QCOMPARE(to_codepage(t), b);
            ++checked;
        }
    // Without this count the loop would also pass if it skipped every pair.
    QVERIFY(checked > 6000);
}

void TestCodepage::charCode_data()
{
    QTest::addColumn<QString>("ch");
    QTest::addColumn<int>("code");
    QTest::newRow("A") << "A" << 65;
    QTest::newRow("NUL") << QString(QChar(0)) << 0;
    // Two-byte codes have the top bit set, so as 16 bits they are negative: 0xD6D0 is 54992, and
    // 54992 - 65536 = -10544.
    QTest::newRow("中 (0xD6D0, negative as 16 bits)") << "中" << int(int16_t(0xD6D0));
    QTest::newRow("，(0xA3AC)") << "，" << int(int16_t(0xA3AC));
    // A one-byte code is not sign-extended: 0x80 stays 128.
    QTest::newRow("€ (one byte 0x80)") << QStringLiteral("€") << 0x80;
    QTest::newRow("lacking: question mark") << QString(QChar(0xD800)) << 63;
}

void TestCodepage::charCode()
{
    QFETCH(QString, ch);
    QFETCH(int, code);
    QCOMPARE(char_code(ch.at(0)), code);
}

void TestCodepage::codeChar_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("ch");
    QTest::newRow("65") << 65 << "A";
    QTest::newRow("0xD6D0 unsigned") << 0xD6D0 << "中";
    // -10544 and 54992 have the same low 16 bits, so both name 中.
    QTest::newRow("0xD6D0 signed") << int(int16_t(0xD6D0)) << "中";
    QTest::newRow("0x80") << 0x80 << QStringLiteral("€");
}

void TestCodepage::codeChar()
{
    QFETCH(int, code);
    QFETCH(QString, ch);
    QCOMPARE(code_char(code), ch);
    // The way back yields the signed form: 54992 returns as -10544, while 65 and 0x80 return
    // unchanged.
    QCOMPARE(char_code(code_char(code).at(0)),
             int(int16_t(uint16_t(code))) < 0 ? int(int16_t(uint16_t(code))) : code);
}

void TestCodepage::codeCharOutOfRangeRaises()
{
    // Accepted codes run from -32768 to 65535, the signed and unsigned 16-bit ranges together;
    // these two calls lie one step outside. For -32768 itself only the absence of an error is
    // checked, not the result.
    QVERIFY(velmora::test::raises([] { code_char(65536); }, velmora::err::InvalidCall));
    QVERIFY(velmora::test::raises([] { code_char(-32769); }, velmora::err::InvalidCall));
    QVERIFY(!velmora::test::raises([] { code_char(-32768); }));
}

// Supplies main() for this test program. The moc file is included below because the Q_OBJECT class
// is defined in a source file, not in a header.
QTEST_MAIN(TestCodepage)
#include "tst_codepage.moc"
