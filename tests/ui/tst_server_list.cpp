// Choosing the server and applying its configuration list, against loopback servers.
#include "support/client_fixture.h"
#include "support/raises.h"
#include "support/test_ca.h"
#include "support/tls_loopback.h"
#include "ui/apply_list.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

using namespace velmora;
using test::ClientFixture;
using test::Reply;

namespace {

// Runs ui::load_server_list() against two loopback servers and checks which one is chosen, how
// often each is asked and what the list does to the window. A ClientFixture supplies servers a and
// b, the window and a fake platform. A test first routes kList on the servers, then makes the
// call, then reads the captions, run_state().server_url and what the platform recorded. The TLS
// tests put a TlsLoopback in front of a and need the authority that initTestCase() adds to Qt's
// defaults. noticeText() needs no server and calls ui::notice_text() directly.
const QByteArray kList = "/m/gjc2/list.txt";

// A loopback server's answer to the list: 200 with the body, or an error page.
Reply list_reply(int status, const QByteArray& body)
{
    // An error answer keeps its body, so a row can put the marker into an error page and show that
    // the status decides first.
    return status == 200 ? Reply::ok(body) : Reply::answer(status, body);
}

} // namespace

class TestServerList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void failOver_data();
    void failOver();
    void httpsAAnswersAtOnce();
    void unverifiedAIsADownA_data();
    void unverifiedAIsADownA();
    void markerRules_data();
    void markerRules();
    void applyList_data();
    void applyList();
    void noticeText_data();
    void noticeText();

private:
    // Made once in initTestCase() and kept for all tests, because the certificates must come from
    // the same authority that the default configuration trusts.
    std::unique_ptr<test::TestCa> ca;
};

void TestServerList::initTestCase()
{
    ca = std::make_unique<test::TestCa>();
    QVERIFY(ca->isValid());
    // Trusted as an authority of the system's store would be; the client has no setting.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // This changes only a local copy; it takes effect through setDefaultConfiguration() below,
    // which must come before the client opens its TLS connections.
    conf.addCaCertificates(ca->authority());
    QSslConfiguration::setDefaultConfiguration(conf);
}

void TestServerList::failOver_data()
{
    QTest::addColumn<int>("aStatus");
    QTest::addColumn<QByteArray>("aBody");
    QTest::addColumn<int>("bStatus"); // 0: B has no list
    QTest::addColumn<QByteArray>("bBody");
    QTest::addColumn<int>("aRequests");
    QTest::addColumn<int>("bRequests");
    // A lower bound of 500 ms for each server asked twice. With A and B both failing, four
    // requests give 1000 ms, so the step from A to B adds nothing to the bound.
    QTest::addColumn<int>("pausesAtLeast"); // ms
    QTest::addColumn<QString>("news");
    // True also when neither server answers: server_url then stays on B, the last one tried, while
    // the button is disabled.
    QTest::addColumn<bool>("onB");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("A answers at once") << 200 << QByteArray("[ok]") << 0 << QByteArray() << 1 << 0
                                       << 0 << u"服务器A"_qs << false << true;
    // One pause, between the two attempts at A.
    QTest::newRow("fail-over to B") << 404 << QByteArray("missing") << 200 << QByteArray("[ok]")
                                    << 2 << 1 << 500 << u"服务器B"_qs << true << true;
    // Two pauses; an error page with the marker counts for nothing.
    QTest::newRow("neither answers")
        << 500 << QByteArray("[ok] in an error page") << 200 << QByteArray("no marker here") << 2
        << 2 << 1000 << u"联网失败"_qs << true << false;
}

void TestServerList::failOver()
{
    QFETCH(int, aStatus);
    QFETCH(QByteArray, aBody);
    QFETCH(int, bStatus);
    QFETCH(QByteArray, bBody);
    QFETCH(int, aRequests);
    QFETCH(int, bRequests);
    QFETCH(int, pausesAtLeast);
    QFETCH(QString, news);
    QFETCH(bool, onB);
    QFETCH(bool, enabled);
    ClientFixture f;
    f.a.route(kList, list_reply(aStatus, aBody));
    // With status 0 no route is set on B; that row also expects B to get no request at all.
    if (bStatus)
        f.b.route(kList, list_reply(bStatus, bBody));
    QElapsedTimer t;
    t.start();
    ui::load_server_list();
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    QVERIFY(t.elapsed() >= pausesAtLeast);
    QCOMPARE(f.a.requestCount(), aRequests);
    QCOMPARE(f.b.requestCount(), bRequests);
    // The request is a GET that still carries the body "id=". Index 0 exists in every row, since A
    // is asked at least once.
    QCOMPARE(f.a.requests()[0].method, QByteArray("GET"));
    QCOMPARE(f.a.requests()[0].body, QByteArray("id="));
    QCOMPARE(f.window.c("Lnews").caption(), news);
    QCOMPARE(run_state().server_url, (onB ? f.b : f.a).url("/m/gjc2/"));
    QCOMPARE(f.window.c("C_gn", 0).isEnabled(), enabled);
    QCOMPARE(f.window.caption(), QStringLiteral("Zenlor百度关键词排名优化软件"));
    // A failed connection is reported through Lnews alone, without a message box.
    QVERIFY(f.platform.messages.isEmpty());
}

void TestServerList::httpsAAnswersAtOnce()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    ClientFixture f;
    // The TLS end stands in front of f.a, so requests that come through it are still counted and
    // routed there.
    test::TlsLoopback tls(f.a, ca->cert(QStringLiteral("a"), QStringLiteral("IP:127.0.0.1")));
    // Has to be set after the fixture is built and before the load, which takes its address from
    // the tunables.
    tunables().server_a = tls.url(QStringLiteral("/m/gjc2/"));
    f.a.route(kList, Reply::ok("[ok][biaoti]over tls[biaoti]"));
    ui::load_server_list();
    QCOMPARE(f.a.requestCount(), 1);
    QCOMPARE(f.b.requestCount(), 0);
    QCOMPARE(f.window.c("Lnews").caption(), QStringLiteral("服务器A"));
    QCOMPARE(f.window.caption(), QStringLiteral("over tls"));
    // The address kept for later requests is the https one, not the plain address of the server
    // behind it.
    QCOMPARE(run_state().server_url, tls.url(QStringLiteral("/m/gjc2/")));
}

// A certificate the client cannot verify is a failed attempt like a refused connection:
// A twice with the pause between, then B, and the customer sees what a down A shows.
void TestServerList::unverifiedAIsADownA_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("refused (for comparison)") << "refused";
    QTest::newRow("signed by itself") << "self";
    QTest::newRow("for another name") << "name";
    QTest::newRow("expired") << "expired";
}

void TestServerList::unverifiedAIsADownA()
{
    // Both servers offer a good list but with different titles, so the title "from B" proves that
    // nothing from A was applied.
    QFETCH(QString, kind);
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    ClientFixture f;
    f.a.route(kList, Reply::ok("[ok][biaoti]from A[biaoti]"));
    f.b.route(kList, Reply::ok("[ok][biaoti]from B[biaoti]"));
    const QString ip = QStringLiteral("IP:127.0.0.1");
    // Stays null for the "refused" row, which then uses a port that refuses connections and skips
    // the handshake counts.
    std::unique_ptr<test::TlsLoopback> tls;
    // The self-signed certificate names the right address but lacks the authority's signature; the
    // next one comes from the authority but names another host. Each row thus tests a different
    // check.
    if (kind == "self")
        tls = std::make_unique<test::TlsLoopback>(f.a, ca->selfSigned(QStringLiteral("s"), ip));
    else if (kind == "name")
        tls = std::make_unique<test::TlsLoopback>(
            f.a, ca->cert(QStringLiteral("n"), QStringLiteral("DNS:other.velmora.test")));
    else if (kind == "expired")
        tls = std::make_unique<test::TlsLoopback>(f.a, ca->cert(QStringLiteral("e"), ip, -1));
    tunables().server_a = tls ? tls->url(QStringLiteral("/m/gjc2/"))
                              : QStringLiteral("https://127.0.0.1:%1/m/gjc2/")
                                    .arg(test::LoopbackServer::refusedPort());
    QElapsedTimer t;
    t.start();
    ui::load_server_list();
    QVERIFY(t.elapsed() >= 500); // the pause between the two attempts at A
    if (tls) {
        // The client may return before the server side has noted the second failure, so the counts
        // are read only after this wait.
        QVERIFY(tls->waitForHandshakes(2));
        QCOMPARE(tls->failedHandshakes(), 2);
        QCOMPARE(tls->handshakes(), 0);
    }
    // No request gets through to A: the client gives up in the handshake and sends nothing over a
    // connection it could not verify.
    QCOMPARE(f.a.requestCount(), 0);
    QCOMPARE(f.b.requestCount(), 1);
    QCOMPARE(f.window.c("Lnews").caption(), QStringLiteral("服务器B"));
    QCOMPARE(f.window.caption(), QStringLiteral("from B"));
    QCOMPARE(run_state().server_url, f.b.url("/m/gjc2/"));
    QVERIFY(f.window.c("C_gn", 0).isEnabled());
    QVERIFY(f.platform.messages.isEmpty());
}

void TestServerList::markerRules_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    // The marker may stand after other text and tags, but it must be exactly "[ok]": the rows
    // below refuse capitals and an inner blank.
    QTest::newRow("marker anywhere") << QByteArray("x[biaoti]t[biaoti] [ok] y") << true;
    QTest::newRow("capital letters") << QByteArray("[OK][biaoti]t[biaoti]") << false;
    QTest::newRow("empty body") << QByteArray() << false;
    QTest::newRow("broken marker") << QByteArray("[o k]") << false;
}

void TestServerList::markerRules()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, accepted);
    ClientFixture f;
    // Both servers give the same reply, so a refused one cannot be rescued by B. A is then asked
    // twice, against once for an accepted reply.
    f.a.route(kList, Reply::ok(reply));
    f.b.route(kList, Reply::ok(reply));
    ui::load_server_list();
    QCOMPARE(f.a.requestCount(), accepted ? 1 : 2);
    QCOMPARE(f.window.c("C_gn", 0).isEnabled(), accepted);
}

void TestServerList::applyList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("ads");      // five captions; "-" for a hidden label
    QTest::addColumn<QStringList>("buttons");  // caption 0, tag 0, caption 1, tag 1
    QTest::addColumn<QStringList>("messages"); // "title|text"
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QString>("outcome"); // "ok", "error" or "ended"

    const QString design = QStringLiteral("Zenlor百度关键词排名优化软件");
    const QString qq = QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ);
    const QString cases = QStringLiteral("官网查看更多成功案例");
    // The dashes stand for labels that are not shown; an empty string means a label that is shown
    // without text, as in the row for the third line.
    const QStringList hidden = {"-", "-", "-", "-", "-"};
    const QStringList designButtons = {qq, "", cases, ""};
    const QString upgrade = QStringLiteral("升级提示|本软件已经升级，请下载新版后使用");

    QTest::newRow("everything")
        << "[ok][biaoti]新标题[biaoti][news]今日通知[news][wz1]一[wz1][wz2]二[wz2][wz3]三[wz3][wz4]"
           "四[wz4]"
           "[wz5]五[wz5][n1]客服[*]http://a.example/[*][n1][n2]案例[*]https://b.example/x[*][n2]"
        << "新标题" << QStringList{"一", "二", "三", "四", "五"}
        << QStringList{"客服", "http://a.example/", "案例", "https://b.example/x"}
        << QStringList{"温馨提示|今日通知"} << QStringList{} << "ok";
    // An empty title counts as no title. Advertising lines differ: an empty one still shows its
    // label.
    QTest::newRow("empty title keeps the caption")
        << "[ok][biaoti][biaoti]" << design << hidden << designButtons << QStringList{}
        << QStringList{} << "ok";
    // 20170826 counts as the same version and 20170827 in the next row as a greater one, so the
    // comparison is strict.
    QTest::newRow("same version does nothing")
        << "[ok][banben]20170826[banben][shengji]http://d.example/[shengji]" << design << hidden
        << designButtons << QStringList{} << QStringList{} << "ok";
    // The title is applied before the version is looked at; notice, advertising line and button
    // come later and are never reached, since the upgrade ends the program.
    QTest::newRow("greater version forces the upgrade")
        << "[ok][biaoti]T[biaoti][banben]20170827[banben][shengji]http://d.example/new[shengji]"
           "[news]N[news][wz1]A[wz1][n1]c[*]http://x.example/[*][n1]"
        << "T" << hidden << designButtons << QStringList{upgrade}
        << QStringList{"http://d.example/new"} << "ended";
    // Blanks inside the number are skipped, so " 2017 0826.5" reads as 20170826.5, which is half
    // above 20170826 and enough to force the upgrade.
    QTest::newRow("fractional version counts")
        << "[ok][banben] 2017 0826.5[banben][shengji]https://d.example/[shengji]" << design
        << hidden << designButtons << QStringList{upgrade} << QStringList{"https://d.example/"}
        << "ended";
    QTest::newRow("upgrade without address opens nothing")
        << "[ok][banben]20990101[banben]" << design << hidden << designButtons
        << QStringList{upgrade} << QStringList{} << "ended";
    // The address decides only whether something is opened; the message and the end of the program
    // come in any case.
    QTest::newRow("upgrade address that is no web address")
        << "[ok][banben]20990101[banben][shengji]C:\\setup.exe[shengji]" << design << hidden
        << designButtons << QStringList{upgrade} << QStringList{} << "ended";
    // The leading letter keeps the value from being read as a number, so it does not count as
    // greater although its digits would.
    QTest::newRow("version not a number does nothing")
        << "[ok][banben]v20990101[banben]" << design << hidden << designButtons << QStringList{}
        << QStringList{} << "ok";
    // Without a closing tag the notice takes the whole rest of the list. The [wz1] pair inside it
    // is still found on its own, so "x" appears in the message and on the label.
    QTest::newRow("notice running to the end")
        << "[ok][news]all of this[wz1]x[wz1]" << design << QStringList{"x", "-", "-", "-", "-"}
        << designButtons << QStringList{"温馨提示|all of this[wz1]x[wz1]"} << QStringList{} << "ok";
    // A notice of 1 MiB on one line once kept the box from showing for minutes.
    QTest::newRow("notice of 1 MiB is shown cut, and the list goes on")
        << "[ok][news]" + QString(1024 * 1024, u'x') + "[news][wz1]after[wz1]" << design
        << QStringList{"after", "-", "-", "-", "-"} << designButtons
        << QStringList{"温馨提示|" + QString(ui::kNoticeMaxChars, u'x') + u'…'} << QStringList{}
        << "ok";
    // Only the label whose tag is present is shown, so the lines need not be filled from the first
    // one on.
    QTest::newRow("only the third line, empty values shown too")
        << "[ok][wz3][wz3]" << design << QStringList{"-", "-", "", "-", "-"} << designButtons
        << QStringList{} << QStringList{} << "ok";
    // The address ends at the second separator and the text after it is dropped.
    QTest::newRow("button with further text")
        << "[ok][n1]客服[*]http://a.example/[*]ignored[n1]" << design << hidden
        << QStringList{"客服", "http://a.example/", cases, ""} << QStringList{} << QStringList{}
        << "ok";
    // The second separator may be missing; the address then runs to the end of the value.
    QTest::newRow("button with one separator")
        << "[ok][n2]案例[*]http://b.example/[n2]" << design << hidden
        << QStringList{qq, "", "案例", "http://b.example/"} << QStringList{} << QStringList{}
        << "ok";
    // A malformed button value gives that button no address; the list goes on.
    QTest::newRow("button without separator keeps its caption, the list goes on")
        << "[ok][n1]只有标题[n1][n2]案例[*]http://b.example/[*][n2]" << design << hidden
        << QStringList{qq, "", "案例", "http://b.example/"} << QStringList{} << QStringList{}
        << "ok";
    QTest::newRow("empty button value keeps the caption")
        << "[ok][n1][n1][wz1]A[wz1]" << design << QStringList{"A", "-", "-", "-", "-"}
        << designButtons << QStringList{} << QStringList{} << "ok";
    // Neither value raises an error: the outcome is "ok" and both buttons keep their design
    // caption and an empty tag.
    QTest::newRow("both buttons malformed")
        << "[ok][n1]x[n1][n2][n2]" << design << hidden << designButtons << QStringList{}
        << QStringList{} << "ok";
    // Lists edited on Windows: the address is used without the blanks and line ends
    // around it; the caption stands as written.
    QTest::newRow("addresses without surrounding blanks and line ends")
        << "[ok][n1] 客服 [*] http://a.example/k\r\n[*][n1][n2]案例[*]\t\r\nhttps://b.example/x "
           "\r\n[n2]"
        << design << hidden
        << QStringList{" 客服 ", "http://a.example/k", "案例", "https://b.example/x"}
        << QStringList{} << QStringList{} << "ok";
    // Trimming works on the two ends only, so the blank between "a" and "b" reaches the tag
    // unchanged.
    QTest::newRow("inner blanks of an address stay")
        << "[ok][n1]c[*]http://a.example/a b[*][n1]" << design << hidden
        << QStringList{"c", "http://a.example/a b", cases, ""} << QStringList{} << QStringList{}
        << "ok";
    QTest::newRow("upgrade address with a leading blank opens")
        << "[ok][banben]20990101[banben][shengji] http://d.example/new.exe\r\n[shengji]" << design
        << hidden << designButtons << QStringList{upgrade}
        << QStringList{"http://d.example/new.exe"} << "ended";
    // Trimming leaves nothing here, so the row ends like the one without an address: message, no
    // page opened, program ended.
    QTest::newRow("upgrade address of blanks alone opens nothing")
        << "[ok][banben]20990101[banben][shengji] \t\r\n[shengji]" << design << hidden
        << designButtons << QStringList{upgrade} << QStringList{} << "ended";
}

void TestServerList::applyList()
{
    QFETCH(QString, list);
    QFETCH(QString, title);
    QFETCH(QStringList, ads);
    QFETCH(QStringList, buttons);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, opened);
    QFETCH(QString, outcome);

    ClientFixture f;
    // The list goes out as GBK bytes, so the Chinese captions also test the client's decoding.
    f.a.route(kList, Reply::ok(test::gbk(list)));
    QString got = QStringLiteral("ok");
    try {
        ui::load_server_list();
    } catch (const test::ProgramEnded&) {
        // The fake platform's end of the program arrives as an exception that leaves
        // load_server_list() early; what was applied up to then is checked below.
        got = QStringLiteral("ended");
    } catch (const RuntimeError&) {
        // Turned into a word, so an unexpected error fails the comparison with the row's outcome
        // instead of escaping from the test.
        got = QStringLiteral("error");
    }
    QCOMPARE(got, outcome);
    QCOMPARE(f.window.caption(), title);
    for (int i = 0; i < 5; ++i) {
        form::Control& ad = f.window.c("L_ding_ad", i);
        // A hidden label must also keep its "." caption, which shows that the list did not write
        // to it.
        QCOMPARE(ad.isVisible(), ads[i] != "-");
        if (ads[i] != "-")
            QCOMPARE(ad.caption(), ads[i]);
        else
            QCOMPARE(ad.caption(), QStringLiteral("."));
    }
    for (int i = 0; i < 2; ++i) {
        // Caption and tag lie in pairs in one flat list: button 1 uses entries 2 and 3.
        QCOMPARE(f.window.c("C_zdy", i).caption(), buttons[2 * i]);
        QCOMPARE(f.window.c("C_zdy", i).tag(), buttons[2 * i + 1]);
    }
    QStringList shown;
    for (const test::Message& m : f.platform.messages)
        shown << m.title + "|" + m.text;
    QCOMPARE(shown, messages);
    QCOMPARE(f.platform.openedUrls, opened);
    // Counted apart from the exception, so ending twice, or ending in a row that should go on, is
    // noticed as well.
    QCOMPARE(f.platform.endCalls, outcome == "ended" ? 1 : 0);
}

void TestServerList::noticeText_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    // Line ends stand only between the lines, so n lines contain n - 1 of them; rows that need a
    // final one add it themselves.
    auto lines = [](int n, const QString& eol) {
        QStringList l;
        for (int i = 1; i <= n; ++i)
            l << QStringLiteral("第%1行").arg(i);
        return l.join(eol);
    };
    const int maxLines = ui::kNoticeMaxLines;
    const int maxChars = ui::kNoticeMaxChars;
    const QString x(maxChars, u'x');
    QTest::newRow("one line") << u"今日通知"_qs << u"今日通知"_qs;
    QTest::newRow("lines up to the bound") << lines(maxLines, "\r\n") << lines(maxLines, "\r\n");
    // A list edited on Windows ends its last line with CR LF too; nothing is cut then.
    QTest::newRow("lines up to the bound, ending in CR LF")
        << lines(maxLines, "\r\n") + u"\r\n"_qs << lines(maxLines, "\r\n") + u"\r\n"_qs;
    QTest::newRow("lines up to the bound, ending in LF")
        << lines(maxLines, "\n") + u'\n' << lines(maxLines, "\n") + u'\n';
    // The cut falls after the text of the last permitted line, so its line end goes too and the
    // ellipsis follows the text directly.
    QTest::newRow("a line more, ending in CR LF")
        << lines(maxLines + 1, "\r\n") + u"\r\n"_qs << lines(maxLines, "\r\n") + u'…';
    QTest::newRow("a line more, CR LF")
        << lines(maxLines + 1, "\r\n") << lines(maxLines, "\r\n") + u'…';
    QTest::newRow("a line more, LF") << lines(maxLines + 1, "\n") << lines(maxLines, "\n") + u'…';
    // Empty lines count like others: maxLines of them are held apart by maxLines - 1 line feeds,
    // and the ellipsis stands on the last.
    QTest::newRow("empty lines") << QString(1000000, u'\n') << QString(maxLines - 1, u'\n') + u'…';
    QTest::newRow("characters up to the bound") << x << x;
    // The ellipsis is added on top of the bound, so a cut notice can be maxChars + 1 long.
    QTest::newRow("a character more") << x + u'y' << x + u'…';
    QTest::newRow("16 MiB on one line") << QString(16 * 1024 * 1024, u'x') << x + u'…';
    // The emoji takes two UTF-16 units, at indexes maxChars - 1 and maxChars. Cutting at the bound
    // would leave half of it, so the whole pair goes and one unit fewer is kept.
    QTest::newRow("pair across the bound")
        << x.left(maxChars - 1) + u"😀z"_qs << x.left(maxChars - 1) + u'…';
    // CR LF is treated like such a pair: a CR left alone before the ellipsis would be half a line
    // end.
    QTest::newRow("CR LF across the bound")
        << x.left(maxChars - 1) + u"\r\nz"_qs << x.left(maxChars - 1) + u'…';
}

// What the notice box shows; a real notice, a few lines, stays whole.
void TestServerList::noticeText()
{
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QCOMPARE(ui::notice_text(value), shown);
}

// The class with Q_OBJECT is defined in this .cpp, so moc's output has to be included below, after
// the class is complete.
QTEST_MAIN(TestServerList)
#include "tst_server_list.moc"
