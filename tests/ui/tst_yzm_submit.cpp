// Keyword submission through the real window: type into the fields, click the button,
// and check what the server received and what the user is told.
#include "core/protocol.h"
#include "support/client_fixture.h"
#include "ui/yzm_submit.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velmora;
using test::ClientFixture;
using test::Reply;

namespace {
// Must equal the directory in server_url plus the page name. The submission joins the two, so a
// change to either one sends the request past the route.
const QByteArray kTijiao = "/m/gjc2/tijiao.asp";
// Holds a blank, colons and a star on purpose. In an escaped body the blank becomes %20 and each
// colon %3A, while the star and the hyphens pass through unchanged.
const QString kId = QStringLiteral("2017-8-26 14:05:09*04721");

// Each test builds its own instance, so captions, recorded requests and messages start fresh. The
// constructor prepares what a submission reads, the server address and the install id, before the
// window can be clicked.
struct Submit : ClientFixture {
    Submit()
    {
        run_state().server_url = a.url("/m/gjc2/");
        run_state().install_id = kId;
        // A disabled button ignores mouse clicks, so without this click() would do nothing and the
        // tests would find no request and no message.
        window.c("C_gn", 0).setEnabled(true);
        window.show();
        // Keyboard focus belongs to the active window. Both setFocus() in type() and the
        // focusWidget() check in outcomes() depend on this activation having happened.
        QApplication::setActiveWindow(&window);
        (void)QTest::qWaitForWindowActive(&window);
    }
    // Types as a user does: keys for ASCII, the input method's commits for Chinese.
    void type(int field, const QString& text)
    {
        auto* edit = qobject_cast<QLineEdit*>(window.c("Tip", field).widget());
        edit->setFocus();
        // Characters are appended to what the field already holds; nothing is cleared first. A
        // test that types twice into one field gets both texts unless the submission emptied it in
        // between.
        for (QChar ch : text) {
            if (ch.unicode() < 128) {
                QTest::keyClick(edit, ch.toLatin1());
            } else {
                // A key event made from a Latin-1 character cannot carry a Chinese one, so each is
                // delivered as committed input method text, which the line edit inserts at its
                // cursor.
                QInputMethodEvent commit;
                commit.setCommitString(QString(ch));
                QApplication::sendEvent(edit, &commit);
            }
        }
    }
    void click() { QTest::mouseClick(window.c("C_gn", 0).widget(), Qt::LeftButton); }
};
} // namespace

class TestYzmSubmit : public QObject {
    Q_OBJECT
private slots:
    void codeRequest();
    void codeRequestFailureLeavesTheUpdatingText();
    void codeRequestWithoutPieceTwo();
    void otherModesDoNothing();
    void outcomes_data();
    void outcomes();
    void fieldsAreCleanedBeforeSending();
    void nextSubmissionNeedsTheFreshCode();
};

void TestYzmSubmit::codeRequest()
{
    Submit f;
    // The reply is cut at "[*]": piece 0 is empty, piece 1 is login_ok and piece 2 is the code,
    // K7P2QX.
    f.a.route(kTijiao, Reply::ok(test::gbk("[*]login_ok[*]K7P2QX[*]")));
    ui::yzm_submit(1);
    // The caption carries two blanks after the code. Any comparison with typed text has to trim
    // them, as the outcomes rows show.
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("K7P2QX  "));
    QCOMPARE(f.a.requestCount(), 1);
    const test::HttpRequest r = f.a.requests()[0];
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // The whole body is spelled out here so that the escaping is checked independently of
    // mycode::Escape. Brackets turn into %5B and %5D, and Chinese characters into %u with four hex
    // digits, so in %u78016 the final 6 is a plain digit following the character 7801.
    QCOMPARE(
        r.body,
        QByteArray("id=%5B*%5D1%5B*%5D%u9A8C%u8BC1%u78016%u4F4D%5B*%5D%u5173%u952E%u8BCD%5B*%5D"
                   "%u7F51%u5740%5B*%5D%u90AE%u7BB1%5B*%5D"
                   "2017-8-26%2014%3A05%3A09*04721%5B*%5D"));
    QVERIFY(f.platform.messages.isEmpty());
}

void TestYzmSubmit::codeRequestFailureLeavesTheUpdatingText()
{
    Submit f;
    // The body would count as a success, so the unchanged caption shows that the status 500 alone
    // makes the exchange fail and that the body is ignored.
    f.a.route(kTijiao, Reply::answer(500, "[*]login_ok[*]NO[*]"));
    ui::yzm_submit(1);
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("正在更新.."));
    QVERIFY(f.platform.messages.isEmpty());
    // The typed code is then compared with that text.
    f.type(0, "k");
    // All four fields must be filled, or the click would stop at the message about incomplete
    // input and never reach the code comparison.
    f.type(1, "s");
    f.type(2, "m");
    f.type(3, "c");
    f.click();
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].text, QStringLiteral("验证码错误:"));
}

void TestYzmSubmit::codeRequestWithoutPieceTwo()
{
    Submit f;
    // Cutting "login_ok[*]" gives piece 0, login_ok, and piece 1, empty. The marker is found, but
    // there is no piece 2, so reading the code raises the subscript error that the user is shown.
    f.a.route(kTijiao, Reply::ok("login_ok[*]"));
    ui::yzm_submit(1);
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].text, QStringLiteral("未知错误:下标越界"));
    QCOMPARE(f.platform.messages[0].title, QStringLiteral("velmora_tool"));
    // The error strikes before a new code reaches the caption, so the text set ahead of the
    // request remains.
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("正在更新.."));
}

void TestYzmSubmit::otherModesDoNothing()
{
    Submit f;
    // Mode 1 asks for a code and mode 2 is the submission sent by the button. The values here lie
    // around those two, and one window serves all three, so a request or message from any pass
    // would show.
    for (int mode : {0, 3, -1}) {
        ui::yzm_submit(mode);
        QCOMPARE(f.a.requestCount(), 0);
        QVERIFY(f.platform.messages.isEmpty());
        QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("XXXXXX"));
    }
}

void TestYzmSubmit::outcomes_data()
{
    QTest::addColumn<QStringList>("typed"); // Tip(0)..Tip(3)
    QTest::addColumn<QByteArray>("reply");  // "-" for a failed exchange
    QTest::addColumn<QString>("message");   // "" when none is shown
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("cleared");
    QTest::addColumn<QString>("codeAfter");

    // In field order: keyword, site, mail, code. The code matches the caption that outcomes()
    // sets, so rows using this list pass the local checks and reach the server.
    const QStringList good = {"广州装修公司", "www.example.com", "12345@qq.com", "K7P2QX"};
    QTest::newRow("accepted") << good << QByteArray("[*]login_ok[*]N3WC0D[*]")
                              << "提交完成:" << true << true << "N3WC0D  ";
    QTest::newRow("empty field") << QStringList{"广州", "", "m@qq.com", "K7P2QX"} << QByteArray()
                                 << "请输入完整后在点提交:" << false << false << "K7P2QX  ";
    // The blanks are trimmed before the emptiness check, but the field on screen keeps them, as
    // the text comparison in outcomes() confirms.
    QTest::newRow("field of blanks") << QStringList{"   ", "s", "m", "K7P2QX"} << QByteArray()
                                     << "请输入完整后在点提交:" << false << false << "K7P2QX  ";
    QTest::newRow("other letter case") << QStringList{"k", "s", "m", "k7p2qx"} << QByteArray()
                                       << "验证码错误:" << false << false << "K7P2QX  ";
    // Trimming touches only the ends, so "K7P 2QX" stays seven characters long and cannot equal
    // the six of the code.
    QTest::newRow("inner blank in the code")
        << QStringList{"k", "s", "m", "K7P 2QX"} << QByteArray() << "验证码错误:" << false << false
        << "K7P2QX  ";
    QTest::newRow("outer blanks around the code")
        << QStringList{"k", "s", "m", "  K7P2QX "} << QByteArray("[*]login_ok[*]Z[*]")
        << "提交完成:" << true << true << "Z  ";
    // The user sees the same message as for a local mismatch. Only the request count tells the two
    // cases apart, and here the code on show stays valid for another try.
    QTest::newRow("rejected") << good << QByteArray("[*]login_err[*]") << "验证码错误:" << true
                              << false << "K7P2QX  ";
    // The rejection marker wins even though the success marker comes first, so it has to be tested
    // before success is acted on.
    QTest::newRow("both markers") << good << QByteArray("login_ok[*]login_err[*]Y[*]")
                                  << "验证码错误:" << true << false << "K7P2QX  ";
    QTest::newRow("no marker") << good << QByteArray("[*]busy[*]") << "" << true << false
                               << "K7P2QX  ";
    QTest::newRow("upper-case marker")
        << good << QByteArray("[*]LOGIN_OK[*]Q[*]") << "" << true << false << "K7P2QX  ";
    QTest::newRow("exchange failed")
        << good << QByteArray("-") << "" << true << false << "K7P2QX  ";
    // The single message is the subscript error, with the fields still filled. Piece 2 is
    // therefore read before the completion message and before the fields are cleared; reversing
    // that order would lose the user's input.
    QTest::newRow("success without piece two")
        << good << QByteArray("login_ok") << "未知错误:下标越界" << true << false << "K7P2QX  ";
}

void TestYzmSubmit::outcomes()
{
    QFETCH(QStringList, typed);
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    QFETCH(bool, sent);
    QFETCH(bool, cleared);
    QFETCH(QString, codeAfter);

    Submit f;
    // Setting the caption directly avoids a code request, so the request count below covers the
    // click alone.
    f.window.c("Lyzm").setCaption("K7P2QX  ");
    // The 404 answer carries a success body, which must have no effect: the "-" row expects no
    // message, filled fields and the old code.
    f.a.route(kTijiao, reply == "-" ? Reply::answer(404, "[*]login_ok[*]X[*]") : Reply::ok(reply));
    for (int i = 0; i < 4; ++i)
        f.type(i, typed[i]);
    f.click();

    QCOMPARE(f.a.requestCount(), sent ? 1 : 0);
    if (sent) {
        // Only the code is trimmed here, because the one sent row with outer blanks has them in
        // the code field. The escaped text is pure ASCII, so toLatin1() loses nothing.
        const QString expected =
            "id=" + mycode::Escape(protocol::submission_payload(mycode::trim_blanks(typed[3]),
                                                                typed[0], typed[1], typed[2], kId));
        QCOMPARE(f.a.requests()[0].body, expected.toLatin1());
        // The payload helper also built the expected body, so this literal prefix separately pins
        // the submission's mode number, 2.
        QVERIFY(f.a.requests()[0].body.startsWith("id=%5B*%5D2%5B*%5D"));
    }
    // Comparing the full list of texts also catches a second message, which a look at the first
    // entry would miss.
    QStringList shown;
    for (const test::Message& m : f.platform.messages) {
        shown << m.text;
        QCOMPARE(m.title, QStringLiteral("velmora_tool"));
    }
    QCOMPARE(shown, message.isEmpty() ? QStringList{} : QStringList{message});
    for (int i = 0; i < 4; ++i)
        QCOMPARE(f.window.c("Tip", i).text(), cleared ? QString() : typed[i]);
    QCOMPARE(f.window.c("Lyzm").caption(), codeAfter);
    // The button is usable again and the focus rests on the unseen button.
    QVERIFY(f.window.c("C_gn", 0).isEnabled());
    QCOMPARE(QApplication::focusWidget(), f.window.c("Cf").widget());
}

void TestYzmSubmit::fieldsAreCleanedBeforeSending()
{
    Submit f;
    f.window.c("Lyzm").setCaption("ABC123  ");
    f.a.route(kTijiao, Reply::ok("[*]login_ok[*]NEXT[*]"));
    // Pasted line breaks: a CR LF pair goes, a lone CR or LF stays.
    f.window.c("Tip", 0).setText(QStringLiteral(" 广州 装修\r\n "));
    f.window.c("Tip", 1).setText(QStringLiteral("www.\r\nexample.com"));
    f.window.c("Tip", 2).setText(QStringLiteral("a\rb@qq.com"));
    // A lone line break becomes empty once the pair is deleted, so the click reports incomplete
    // input instead of a wrong code.
    f.window.c("Tip", 3).setText(QStringLiteral("\r\n"));
    f.click();
    QCOMPARE(f.a.requestCount(), 0);
    QCOMPARE(f.platform.messages[0].text, QStringLiteral("请输入完整后在点提交:"));
    f.window.c("Tip", 3).setText(QStringLiteral("ABC\r\n123"));
    f.click();
    QCOMPARE(f.a.requestCount(), 1);
    // Payload order is mode, code, keyword, site, mail, install id, with a separator at both ends.
    // The keyword keeps its inner blank, and the lone CR in the mail field is sent.
    const QString sent =
        "id=" + mycode::Escape(
                    QStringLiteral("[*]2[*]ABC123[*]广州 装修[*]www.example.com[*]a\rb@qq.com[*]") +
                    kId + QStringLiteral("[*]"));
    QCOMPARE(f.a.requests()[0].body, sent.toLatin1());
}

void TestYzmSubmit::nextSubmissionNeedsTheFreshCode()
{
    Submit f;
    f.window.c("Lyzm").setCaption("OLD111  ");
    f.a.route(kTijiao, Reply::ok("[*]login_ok[*]NEW222[*]"));
    const QStringList typed = {"kw", "site", "mail", "OLD111"};
    for (int i = 0; i < 4; ++i)
        f.type(i, typed[i]);
    f.click();
    QCOMPARE(f.platform.messages.last().text, QStringLiteral("提交完成:"));
    // The accepted submission emptied the fields, so the code field again holds just OLD111. The
    // caption now reads NEW222, so the comparison fails locally and the request count stays at 1.
    for (int i = 0; i < 4; ++i)
        f.type(i, typed[i]);
    f.click();
    QCOMPARE(f.platform.messages.last().text, QStringLiteral("验证码错误:"));
    QCOMPARE(f.a.requestCount(), 1);
}

QTEST_MAIN(TestYzmSubmit)
#include "tst_yzm_submit.moc"
