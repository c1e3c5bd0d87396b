// The submission protocol's frame and reply rules.
#include "core/escape.h"
#include "core/protocol.h"
#include "support/raises.h"

#include <QTest>

using namespace velmora;

// Fixes the exact text of both requests and the reading of replies. The code request is compared
// in its escaped form, the submission mainly as plain text. For replies, rejection, success and
// new code are checked independently, so a row may expect combinations that look contradictory.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void codeRequestBody();
    void submissionPayload();
    void replyRules_data();
    void replyRules();
};

void TestProtocol::codeRequestBody()
{
    const QString body =
        "id=" + mycode::Escape(protocol::code_request_payload("2017-8-26 14:05:09*04721"));
    // Unescaped, the value reads [*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]2017-8-26 14:05:09*04721[*]. The
    // star inside the identifier is not escaped.
    QCOMPARE(body,
             QStringLiteral("id=%5B*%5D1%5B*%5D%u9A8C%u8BC1%u78016%u4F4D%5B*%5D%u5173%u952E%u8BCD"
                            "%5B*%5D%u7F51%u5740%5B*%5D%u90AE%u7BB1%5B*%5D"
                            "2017-8-26%2014%3A05%3A09*04721%5B*%5D"));
}

void TestProtocol::submissionPayload()
{
    // The values follow in argument order behind a 2, where the code request has a 1, with a
    // separator at both ends.
    QCOMPARE(
        protocol::submission_payload("AB12CD", "广州 装修", "www.example.com", "1@qq.com", "ID*1"),
        QStringLiteral("[*]2[*]AB12CD[*]广州 装修[*]www.example.com[*]1@qq.com[*]ID*1[*]"));
    // A value holding the separator goes out as typed.
    QCOMPARE(protocol::submission_payload("c", "a[*]b", "s", "m", "i"),
             QStringLiteral("[*]2[*]c[*]a[*]b[*]s[*]m[*]i[*]"));
    QVERIFY(mycode::Escape(protocol::submission_payload("c", "k", "s", "m", "i"))
                .startsWith("%5B*%5D2%5B*%5D"));
}

void TestProtocol::replyRules_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("code"); // "!" when piece 2 is missing
    // Cut at [*], this gives "", "login_ok", "K7P2QX" and ""; the code is piece 2, counted from 0.
    QTest::newRow("usual success") << "[*]login_ok[*]K7P2QX[*]" << false << true << "K7P2QX";
    QTest::newRow("success, code not trimmed")
        << "[*]login_ok[*] ab [*]" << false << true << " ab ";
    QTest::newRow("success, empty code") << "[*]login_ok[*][*]" << false << true << "";
    QTest::newRow("marker alone") << "login_ok" << false << true << "!";
    // Only pieces 0 and 1 exist, so reading the code raises the subscript error although the reply
    // counts as success.
    QTest::newRow("one separator") << "login_ok[*]X" << false << true << "!";
    // The closing separator creates an empty piece 2, so the code is empty and nothing is raised.
    QTest::newRow("rejection") << "[*]login_err[*]" << true << false << "";
    // Neither marker cancels the other; a caller has to decide which one it asks for first.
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
    QCOMPARE(protocol::is_rejection(reply), rejected);
    QCOMPARE(protocol::is_success(reply), success);
    if (code == "!")
        QVERIFY(test::raises([&] { protocol::new_code(reply); }, err::SubscriptOutOfRange));
    else
        QCOMPARE(protocol::new_code(reply), code);
}

QTEST_MAIN(TestProtocol)
#include "tst_protocol.moc"
