// The whole startup chain against two loopback servers: which requests go where, in
// which order, and where the chain stops.
#include "startup/startup.h"
#include "support/client_fixture.h"

#include <QElapsedTimer>
#include <QTest>

using namespace velmora;
using test::ClientFixture;
using test::Reply;

namespace {
// The fixture gives both servers the base path /m/gjc2/, so a route matches only when it carries
// that prefix before the file name.
const QByteArray kList = "/m/gjc2/list.txt";
const QByteArray kTijiao = "/m/gjc2/tijiao.asp";

// The fixture sets the load timer's interval to 0, so the chain starts only when a test calls
// run(), after its routes and platform fields are set.
struct Chain : ClientFixture {
    Chain()
    {
        // A fixed text makes the identifier's prefix predictable: the slashes become dashes,
        // giving 2017-8-26 14:05:09 and then a star.
        platform.dateTimeText = QStringLiteral("2017/8/26 14:05:09");
        platform.settingsUnwritable = true; // nothing of the test's stays in the user's store
        window.show();
    }
    // Runs the chain; true when it ended the program.
    bool run()
    {
        // The fake platform's endProgram() throws instead of exiting, which unwinds the chain and
        // lets the test look at what was left behind.
        try {
            startup::net_startup();
        } catch (const test::ProgramEnded&) {
            return true;
        }
        return false;
    }
};
} // namespace

class TestChain : public QObject {
    Q_OBJECT
private slots:
    void serverAAnswers();
    void failOverToB();
    void neitherAnswers();
    void malformedButtonsLetTheChainGoOn_data();
    void malformedButtonsLetTheChainGoOn();
    void forcedUpgradeEndsBeforeTheUsageReport();
    void secondCopySendsNothing();
};

void TestChain::serverAAnswers()
{
    Chain f;
    // The title is Chinese, so the body has to be sent in the client's code page for the caption
    // to come out right.
    f.a.route(kList, Reply::ok(test::gbk("[ok][biaoti]服务A[biaoti]")));
    f.a.route(kTijiao, Reply::ok("[*]login_ok[*]K7P2QX[*]"));
    f.a.route("/m/gjc2/pic_show.html", Reply::ok("<html><body>show</body></html>", "text/html"));
    QVERIFY(!f.run());
    // A request may reach the server after run() has returned, so the test waits for the count
    // before it reads the list.
    QVERIFY(f.a.waitForRequests(4, 20000));
    QCOMPARE(ClientFixture::files(f.a),
             (QStringList{"list.txt", "ip.asp", "tijiao.asp", "pic_show.html"}));
    // Once A has given a good list, B is not asked for anything, not even for the later steps.
    QCOMPARE(f.b.requestCount(), 0);
    const QString id = run_state().install_id;
    QVERIFY(id.startsWith("2017-8-26 14:05:09*"));
    // The usage report: a form post of the escaped identifier.
    const test::HttpRequest report = f.a.requests()[1];
    QCOMPARE(report.method, QByteArray("POST"));
    QCOMPARE(report.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(report.body, ("id=" + mycode::Escape(id)).toLatin1());
    QCOMPARE(f.window.caption(), QStringLiteral("服务A"));
    // The code is the field after login_ok between the [*] marks, and the label shows it with two
    // spaces added.
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("K7P2QX  "));
    QVERIFY(f.window.c("Web1").isVisible());
    QVERIFY(f.window.c("C_gn", 0).isEnabled());
    QCOMPARE(f.window.c("Lnews").caption(), QStringLiteral("服务器A"));
}

void TestChain::failOverToB()
{
    Chain f;
    // A 503 does not move the client to B at once: A is asked for the list a second time, hence
    // its two entries below.
    f.a.route(kList, Reply::answer(503));
    // A bare [ok] is enough for a list to count as an answer; the title and buttons are optional.
    f.b.route(kList, Reply::ok("[ok]"));
    f.b.route(kTijiao, Reply::ok("[*]login_ok[*]BBBBBB[*]"));
    QVERIFY(!f.run());
    QVERIFY(f.b.waitForRequests(4, 20000));
    QCOMPARE(ClientFixture::files(f.a), (QStringList{"list.txt", "list.txt"}));
    QCOMPARE(ClientFixture::files(f.b),
             (QStringList{"list.txt", "ip.asp", "tijiao.asp", "pic_show.html"}));
    QCOMPARE(f.window.c("Lnews").caption(), QStringLiteral("服务器B"));
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("BBBBBB  "));
}

void TestChain::neitherAnswers()
{
    Chain f;
    // The two servers fail in different ways, and both must count as no answer.
    f.a.route(kList, Reply::answer(404));
    f.b.route(kList, Reply::close());
    QElapsedTimer t;
    t.start();
    QVERIFY(!f.run());
    // Only a lower bound is checked, covering both pauses together, so a slow machine cannot fail
    // the test.
    QVERIFY(t.elapsed() >= 1000); // A, pause, A, B, pause, B
    // Five requests are two tries for the list, then the report, the code request and the showcase
    // page.
    QVERIFY(f.b.waitForRequests(5, 20000));
    QCOMPARE(ClientFixture::files(f.a), (QStringList{"list.txt", "list.txt"}));
    // The later steps still go to B's address.
    const QStringList bFiles = ClientFixture::files(f.b);
    QCOMPARE(bFiles.mid(0, 4), (QStringList{"list.txt", "list.txt", "ip.asp", "tijiao.asp"}));
    // The page is looked for anywhere in the list, so its exact position after the first four does
    // not matter.
    QVERIFY(bFiles.contains("pic_show.html"));
    QCOMPARE(f.window.c("Lnews").caption(), QStringLiteral("联网失败"));
    QVERIFY(!f.window.c("C_gn", 0).isEnabled());
    // No route on B gives a login_ok reply, so the label keeps its waiting text instead of a code.
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("正在更新.."));
    QVERIFY(f.window.c("Web1").isVisible());
}

void TestChain::malformedButtonsLetTheChainGoOn_data()
{
    QTest::addColumn<QString>("buttons");
    QTest::addColumn<QString>("caption0");
    QTest::addColumn<QString>("caption1");
    QTest::addColumn<QString>("tag1");
    const QString qq = QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ);
    QTest::newRow("no separator") << "[n1]客服[n1][n2]案例[*]http://b.example/[*][n2]" << qq
                                  << "案例"
                                  << "http://b.example/";
    QTest::newRow("empty value") << "[n1][n1][n2]案例[*]http://b.example/[*][n2]" << qq << "案例"
                                 << "http://b.example/";
    // Here n1 is absent and n2 has no [*], so both buttons show their fallback captions and button
    // 1 has no address.
    QTest::newRow("second without separator")
        << "[n2]案例[n2]" << qq << QStringLiteral("官网查看更多成功案例") << "";
}

void TestChain::malformedButtonsLetTheChainGoOn()
{
    QFETCH(QString, buttons);
    QFETCH(QString, caption0);
    QFETCH(QString, caption1);
    QFETCH(QString, tag1);
    Chain f;
    // The wz1 advertisement stands after the buttons, so its caption proves that reading went on
    // past the malformed value.
    f.a.route(kList, Reply::ok(test::gbk("[ok][biaoti]T[biaoti]" + buttons + "[wz1]广告[wz1]")));
    f.a.route(kTijiao, Reply::ok("[*]login_ok[*]K7P2QX[*]"));
    f.a.route("/m/gjc2/pic_show.html", Reply::ok("<html><body>show</body></html>", "text/html"));
    QVERIFY(!f.run());
    // The usage report, the code request and the showcase page follow as always.
    QVERIFY(f.a.waitForRequests(4, 20000));
    QCOMPARE(ClientFixture::files(f.a).mid(0, 4),
             (QStringList{"list.txt", "ip.asp", "tijiao.asp", "pic_show.html"}));
    QCOMPARE(f.window.caption(), QStringLiteral("T"));
    QCOMPARE(f.window.c("L_ding_ad", 0).caption(), QStringLiteral("广告"));
    QCOMPARE(f.window.c("C_zdy", 0).caption(), caption0);
    QCOMPARE(f.window.c("C_zdy", 0).tag(), QString());
    QCOMPARE(f.window.c("C_zdy", 1).caption(), caption1);
    QCOMPARE(f.window.c("C_zdy", 1).tag(), tag1);
    QCOMPARE(f.window.c("Lyzm").caption(), QStringLiteral("K7P2QX  "));
    QVERIFY(f.window.c("Web1").isVisible());
    // A malformed button must not bring up a message box for the user.
    QVERIFY(f.platform.messages.isEmpty());
}

void TestChain::forcedUpgradeEndsBeforeTheUsageReport()
{
    Chain f;
    // The list names version 20180101, later than the program's own 20170826, and gives the
    // address to open for the upgrade.
    f.a.route(kList,
              Reply::ok("[ok][banben]20180101[banben][shengji]http://dl.example/new[shengji]"));
    QVERIFY(f.run());
    // The wait gives a late request time to arrive; without it the check for a single request
    // could pass too early.
    QTest::qWait(300);
    QCOMPARE(ClientFixture::files(f.a), QStringList{"list.txt"});
    QCOMPARE(f.platform.openedUrls, QStringList{"http://dl.example/new"});
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].title, QStringLiteral("升级提示"));
}

void TestChain::secondCopySendsNothing()
{
    Chain f;
    f.platform.otherCopy = true;
    // A would answer any path it has no route for, so a chain that slipped past the guard would
    // find a working server and show up in the count.
    f.a.setDefaultReply(Reply::ok("[ok]"));
    QVERIFY(f.run());
    QTest::qWait(300);
    QCOMPARE(f.a.requestCount(), 0);
    QCOMPARE(f.b.requestCount(), 0);
    // The user is told once why the program closes, and the fake records that box instead of
    // showing it.
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].title, QStringLiteral("错误提示"));
}

QTEST_MAIN(TestChain)
#include "tst_chain.moc"
