// The submission protocol's frame and reply rules, and the configuration list's tag rule.
#include "net/protocol.h"
#include "net/server_list.h"
#include "support/raises.h"
#include "utility/escape.h"

#include <QTest>

using namespace velmora;

// Qt Test pairs a slot with its `_data` slot by name and runs it once for each row, so the two
// must be renamed together.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void codeRequestBody();
    void submissionPayload();
    void replyRules_data();
    void replyRules();
    void tagValue_data();
    void tagValue();
};

void TestProtocol::codeRequestBody()
{
    // Only the payload is escaped; the form field's name and equals sign are put in front as they
    // are.
    const QString body =
        "id=" + mycode::Escape(net::code_request_payload("2017-8-26 14:05:09*04721"));
    // Brackets, blanks and colons become %XX and Chinese characters %uXXXX, while the asterisk and
    // the hyphen stay. The escape takes exactly four digits, so %u78016 is %u7801 followed by a
    // plain 6.
    QCOMPARE(body,
             QStringLiteral("id=%5B*%5D1%5B*%5D%u9A8C%u8BC1%u78016%u4F4D%5B*%5D%u5173%u952E%u8BCD"
                            "%5B*%5D%u7F51%u5740%5B*%5D%u90AE%u7BB1%5B*%5D"
                            "2017-8-26%2014%3A05%3A09*04721%5B*%5D"));
}

void TestProtocol::submissionPayload()
{
    // The five values keep the order of the arguments after the leading 2, with a separator before
    // the first piece and after the last.
    QCOMPARE(net::submission_payload("AB12CD", "广州 装修", "www.example.com", "1@qq.com", "ID*1"),
             QStringLiteral("[*]2[*]AB12CD[*]广州 装修[*]www.example.com[*]1@qq.com[*]ID*1[*]"));
    // A value holding the separator goes out as typed.
    QCOMPARE(net::submission_payload("c", "a[*]b", "s", "m", "i"),
             QStringLiteral("[*]2[*]c[*]a[*]b[*]s[*]m[*]i[*]"));
    QVERIFY(mycode::Escape(net::submission_payload("c", "k", "s", "m", "i"))
                .startsWith("%5B*%5D2%5B*%5D"));
}

// The code is piece 2 counted from 0. The usual reply splits into an empty piece, login_ok, K7P2QX
// and another empty piece, so the leading separator matters to the count.
void TestProtocol::replyRules_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code"); // "!" when piece 2 is missing
    QTest::newRow("usual success") << "[*]login_ok[*]K7P2QX[*]" << false << true << "K7P2QX";
    QTest::newRow("success, code not trimmed")
        << "[*]login_ok[*] ab [*]" << false << true << " ab ";
    // Piece 2 exists here and is empty, which is a valid result and raises nothing.
    QTest::newRow("success, empty code") << "[*]login_ok[*][*]" << false << true << "";
    QTest::newRow("marker alone") << "login_ok" << false << true << "!";
    // The split gives only pieces 0 and 1, so asking for the code raises although the reply counts
    // as a success.
    QTest::newRow("one separator") << "login_ok[*]X" << false << true << "!";
    QTest::newRow("rejection") << "[*]login_err[*]" << true << false << "";
    // The two checks look for their markers independently, so one reply can satisfy both. Without
    // a leading separator, the first marker is piece 0 and Z is piece 2.
    QTest::newRow("both markers") << "login_err[*]login_ok[*]Z[*]" << true << true << "Z";
    QTest::newRow("upper case is no marker") << "[*]LOGIN_OK[*]X[*]" << false << false << "X";
    QTest::newRow("empty") << "" << false << false << "!";
}

void TestProtocol::replyRules()
{
    QFETCH(QString, reply);
    QFETCH(bool, rejected);
    QFETCH(bool, success);
    QFETCH(QString, code);
    QCOMPARE(net::is_rejection(reply), rejected);
    QCOMPARE(net::is_success(reply), success);
    // A reply too short for a code must raise the subscript error; an empty text in its place
    // would look like the empty code above.
    if (code == "!")
        QVERIFY(test::raises([&] { net::new_code(reply); }, err::SubscriptOutOfRange));
    else
        QCOMPARE(net::new_code(reply), code);
}

// A value runs from the end of the tag's first copy to its next copy, or to the end of the list
// when there is none.
void TestProtocol::tagValue_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    QTest::newRow("pair") << "[ok][news]hi[news]"
                          << "[news]" << true << "hi";
    // Other tags inside the value are plain text: only a second [news] would end it.
    QTest::newRow("once: to the end") << "[news]a[wz1]b[wz1]"
                                      << "[news]" << true << "a[wz1]b[wz1]";
    // Present with an empty value, unlike the absent tag below, which has the same value but is
    // not present.
    QTest::newRow("empty pair") << "[biaoti][biaoti]"
                                << "[biaoti]" << true << "";
    QTest::newRow("absent") << "[ok]"
                            << "[news]" << false << "";
    QTest::newRow("case matters") << "[NEWS]x[NEWS]"
                                  << "[news]" << false << "";
    QTest::newRow("line breaks kept") << "[news] a\r\nb [news]"
                                      << "[news]" << true << " a\r\nb ";
    QTest::newRow("third copy ignored") << "[wz1]a[wz1]b[wz1]"
                                        << "[wz1]" << true << "a";
}

void TestProtocol::tagValue()
{
    QFETCH(QString, list);
    QFETCH(QString, tag);
    QFETCH(bool, present);
    QFETCH(QString, value);
    const net::TagValue t = net::tag_value(list, tag);
    QCOMPARE(t.present, present);
    QCOMPARE(t.value, value);
}

QTEST_MAIN(TestProtocol)
#include "tst_protocol.moc"
