// The whole startup chain against two loopback servers: which requests go where, in
// which order, and where the chain stops.
#include "startup/startup.h"
#include "support/client_fixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineView>

#include <optional>

using namespace velmora;
using test::ClientFixture;
using test::Reply;

namespace {
// The fixture gives both servers the base path /m/gjc2/, so a route matches only when it carries
// that prefix before the file name.
const QByteArray kList = "/m/gjc2/list.txt";
const QByteArray kTijiao = "/m/gjc2/tijiao.asp";

struct Chain : ClientFixture {
    Chain()
    {
        platform.dateTimeText = QStringLiteral("2017/8/26 14:05:09");
        platform.settingsUnwritable = true; // nothing of the test's stays in the user's store
        window.show();
    }
    // Runs the chain; true when it ended the program.
    bool run()
    {
        try {
            startup::net_startup();
        } catch (const test::ProgramEnded&) {
            return true;
        }
        return false;
    }
    QWebEngineView* view() const { return window.c("Web1").widget()->findChild<QWebEngineView*>(); }
};

// The engine as the chain's waits found it, the first time its view was there.
struct EngineSeen {
    int requestsBefore = -1; // requests server A had seen by then
    bool webVisible = true;
    bool bandTextShown = false;
    QUrl url;
    int documentsComplete = -1;
};

// Looks at the window every few ms while the chain runs (its waits handle timers), and
// notes the first moment the engine's view exists, and then the last moment it was still
// hidden.
class EngineWatch {
public:
    explicit EngineWatch(Chain& f)
        : m_f(f), m_complete(&f.window.c("Web1"), &form::Control::documentComplete)
    {
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start();
    }
    std::optional<EngineSeen> first, lastHidden;

private:
    void look()
    {
        QWebEngineView* view = m_f.view();
        if (!view)
            return;
        EngineSeen now;
        now.requestsBefore = m_f.a.requestCount();
        now.webVisible = m_f.window.c("Web1").isVisible();
        now.bandTextShown = m_f.window.c("Lpic").caption() == QStringLiteral("正在下载展示图片") &&
                            m_f.window.c("Lpic").isVisible();
        now.url = view->url();
        now.documentsComplete = int(m_complete.count());
        if (!first)
            first = now;
        if (!now.webVisible)
            lastHidden = now;
    }
    Chain& m_f;
    QSignalSpy m_complete;
    QTimer m_timer;
};

// The requests as the chain made them, with what differs from run to run left out: the
// server's port and the installation identifier (its random code).
QByteArrayList allSent(const test::LoopbackServer& s)
{
    const QByteArray id = mycode::Escape(run_state().install_id).toLatin1();
    QByteArrayList out;
    for (const test::HttpRequest& r : s.requests()) {
        QByteArray one = r.method + ' ' + r.target + '\n';
        for (const auto& [name, value] : r.headers)
            one += name + ": " +
                   (name.compare("Host", Qt::CaseInsensitive) ? value : QByteArray("<host>")) +
                   '\n';
        out << one + '\n' + QByteArray(r.body).replace(id, "<id>");
    }
    return out;
}

// Server A for a whole chain, every answer after `delayMs`.
void serveA(Chain& f, int delayMs, const QByteArray& list = test::gbk("[ok][biaoti]服务A[biaoti]"))
{
    f.a.route(kList, Reply::ok(list).after(delayMs));
    f.a.route("/m/gjc2/ip.asp", Reply::ok("ok").after(delayMs));
    f.a.route(kTijiao, Reply::ok("[*]login_ok[*]K7P2QX[*]").after(delayMs));
    f.a.route("/m/gjc2/pic_show.html",
              Reply::ok("<html><body>show</body></html>", "text/html").after(delayMs));
}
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
    void forcedUpgradeWhileTheEngineStarts();
    void secondCopySendsNothing();
    void engineStartsInTheWaits();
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

// An answer that has kept the client waiting before (a list without the marker) lets the
// engine start in the next wait; the upgrade then ends the run there, with nothing of the
// page, and the engine's start left as it stood.
void TestChain::forcedUpgradeWhileTheEngineStarts()
{
    Chain f;
    int lists = 0;
    f.a.setHandler([&lists](const test::HttpRequest& r) {
        if (r.path != kList)
            return Reply::ok("ok");
        return Reply::ok(++lists == 1 ? QByteArray("not the list")
                                      : QByteArray("[ok][banben]20180101[banben]"
                                                   "[shengji]http://dl.example/new[shengji]"))
            .after(300);
    });
    EngineWatch watch(f);
    QVERIFY(f.run());
    QTest::qWait(300);
    QCOMPARE(ClientFixture::files(f.a), (QStringList{"list.txt", "list.txt"}));
    QVERIFY(watch.first);
    QCOMPARE(watch.first->requestsBefore, 2);
    QVERIFY(!f.window.c("Web1").isVisible());
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].title, QStringLiteral("升级提示"));
    QCOMPARE(f.platform.openedUrls, QStringList{"http://dl.example/new"});
}

void TestChain::secondCopySendsNothing()
{
    Chain f;
    f.platform.otherCopy = true;
    f.a.setDefaultReply(Reply::ok("[ok]").after(200));
    QVERIFY(f.run());
    QTest::qWait(300);
    QCOMPARE(f.a.requestCount(), 0);
    QCOMPARE(f.b.requestCount(), 0);
    QCOMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].title, QStringLiteral("错误提示"));
    // Nor is the engine started.
    QVERIFY(!f.view());
}

// With the servers a customer's distance away, the engine starts in the chain's waits,
// before the code request goes out, inside the hidden band that still shows its text, on
// no document of the server's; every request goes out as it does from a server next door,
// in the same order and with the same bytes, the page's own included.
void TestChain::engineStartsInTheWaits()
{
    QByteArrayList near;
    {
        Chain f;
        serveA(f, 0);
        QVERIFY(!f.run());
        QVERIFY(f.a.waitForRequests(4, 20000));
        near = allSent(f.a);
    }
    Chain f;
    serveA(f, 200);
    EngineWatch watch(f);
    QVERIFY(!f.run());
    QVERIFY(f.a.waitForRequests(4, 20000));
    QVERIFY(watch.first);
    QVERIFY2(watch.first->requestsBefore < 3,
             qPrintable(QString::number(watch.first->requestsBefore)));
    QVERIFY(!watch.first->webVisible);
    QVERIFY(watch.first->bandTextShown);
    // The last look while hidden: still no page asked for, an empty document at most, and
    // that one no document of the page's.
    QVERIFY(watch.lastHidden);
    QVERIFY(watch.lastHidden->requestsBefore <= 3);
    QCOMPARE(watch.lastHidden->url, QUrl("about:blank"));
    QVERIFY(watch.lastHidden->bandTextShown);
    QCOMPARE(watch.lastHidden->documentsComplete, 0);
    QVERIFY(f.window.c("Web1").isVisible());
    QCOMPARE(f.view()->url(), QUrl(f.a.url("/m/gjc2/pic_show.html")));
    QCOMPARE(allSent(f.a).mid(0, 4), near.mid(0, 4));
    // The empty document leaves nothing to go back to once the page is there.
    QSignalSpy complete(&f.window.c("Web1"), &form::Control::documentComplete);
    QVERIFY(complete.wait(20000));
    QVERIFY(!f.view()->history()->canGoBack());
    QCOMPARE(f.view()->history()->count(), 1);
}

QTEST_MAIN(TestChain)
#include "tst_chain.moc"
