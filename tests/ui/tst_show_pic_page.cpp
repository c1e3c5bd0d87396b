// The showcase band: the browser fills the panel's inner area, is shown at once, loads
// server_url + "pic_show.html", and a completed page has no scroll bars.
#include "net/run_state.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "ui/fmain.h"
#include "ui/show_pic_page.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

using namespace velmora;

namespace {
struct Window : ui::Fmain {
    Window() { c("Timer_load").set("Interval", 0); }
    test::FakePlatform fake;
};

QWebEngineView* viewOf(ui::Fmain& w)
{
    return w.c("Web1").widget()->findChild<QWebEngineView*>();
}

QVariant evaluate(QWebEngineView* view, const QString& js)
{
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(js, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        return QStringLiteral("<no answer>");
    return result;
}
} // namespace

class TestShowPicPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void engineStartsOnlyWhenShown();
    void fillsInnerAreaAndShowsAtOnce();
    void pageWithoutScrollBars();
    void unreachableServerStillShowsTheBrowser();
    void enginePagesSpeakChinese();
    void pageRequestAsTheEngineMakesIt();

private:
    QTemporaryDir m_site;
};

void TestShowPicPage::initTestCase()
{
    QVERIFY(m_site.isValid());
    // A page far larger than the band: it would scroll both ways.
    QFile f(m_site.filePath("pic_show.html"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<!DOCTYPE html><html><body><div id='big' "
            "style='width:3000px;height:3000px;background:#8ad'>big</div>"
            "<iframe srcdoc='<p>frame</p>'></iframe></body></html>");
}

void TestShowPicPage::init()
{
    // A window closed with its page: the profile must go after the page, or the engine
    // warns and frees the page's parts wrongly.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^Release of profile requested")));
}

void TestShowPicPage::engineStartsOnlyWhenShown()
{
    Window w;
    QVERIFY(!viewOf(w));
    QVERIFY(!w.c("Web1").isVisible());
    QCOMPARE(w.c("Lpic").caption(), QStringLiteral("正在下载展示图片"));
}

void TestShowPicPage::fillsInnerAreaAndShowsAtOnce()
{
    Window w;
    w.show();
    run_state().server_url = QUrl::fromLocalFile(m_site.path() + "/").toString();
    ui::show_pic_page();
    form::Control& web = w.c("Web1");
    // Visible before the page has arrived.
    QVERIFY(web.isVisible());
    QWidget* panel = w.c("Pic_kuang").widget();
    QCOMPARE(web.widget()->geometry().translated(web.widget()->parentWidget()->pos()),
             panel->contentsRect());
    QCOMPARE(web.widget()->size(), QSize(651, 463));
    QWebEngineView* view = viewOf(w);
    QVERIFY(view);
    QCOMPARE(view->url(), QUrl::fromLocalFile(m_site.filePath("pic_show.html")));
    QTRY_COMPARE(view->size(), QSize(651, 463));
}

void TestShowPicPage::pageWithoutScrollBars()
{
    Window w;
    w.show();
    run_state().server_url = QUrl::fromLocalFile(m_site.path() + "/").toString();
    ui::show_pic_page();
    QWebEngineView* view = viewOf(w);
    QSignalSpy complete(&w.c("Web1"), &form::Control::documentComplete);
    QVERIFY(complete.wait(20000));
    QVERIFY(!view->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
    // The page is larger than the view, yet no scroll bar takes any room.
    QTRY_COMPARE(evaluate(view, "document.getElementById('big') ? document.body.scrollHeight > "
                                "window.innerHeight : 'none'")
                     .toBool(),
                 true);
    QTRY_COMPARE(evaluate(view, "window.innerWidth - document.documentElement.clientWidth").toInt(),
                 0);
    QTRY_COMPARE(
        evaluate(view, "window.innerHeight - document.documentElement.clientHeight").toInt(), 0);
    QTRY_COMPARE(evaluate(view, "getComputedStyle(document.body).overflow").toString(),
                 QStringLiteral("hidden"));
    QVERIFY(w.fake.messages.isEmpty());
}

void TestShowPicPage::unreachableServerStillShowsTheBrowser()
{
    Window w;
    w.show();
    run_state().server_url = QStringLiteral("http://127.0.0.1:9/m/gjc2/");
    ui::show_pic_page();
    QVERIFY(w.c("Web1").isVisible());
    QSignalSpy complete(&w.c("Web1"), &form::Control::documentComplete);
    QVERIFY(complete.wait(20000));
    // A failed load raises nothing and shows nothing of the program's own.
    ui::web1_document_complete();
    QVERIFY(w.fake.messages.isEmpty());
    QCOMPARE(viewOf(w)->url(), QUrl("http://127.0.0.1:9/m/gjc2/pic_show.html"));
}

// The engine's own page for a failed load is in Chinese, as the rest of the window.
void TestShowPicPage::enginePagesSpeakChinese()
{
    Window w;
    w.show();
    run_state().server_url =
        QStringLiteral("http://127.0.0.1:%1/m/gjc2/").arg(test::LoopbackServer::refusedPort());
    ui::show_pic_page();
    QSignalSpy complete(&w.c("Web1"), &form::Control::documentComplete);
    QVERIFY(complete.wait(20000));
    QString text;
    QTRY_VERIFY(
        (text = evaluate(viewOf(w), "document.body ? document.body.innerText : ''").toString())
            .contains(QStringLiteral("ERR_CONNECTION_REFUSED")));
    QVERIFY2(text.contains(QStringLiteral("无法访问此网站")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("重新加载")), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("This site can")), qPrintable(text));
}

// The page's request stays the engine's ordinary one: the language of the engine's own
// pages adds no Accept-Language or any other header to it.
void TestShowPicPage::pageRequestAsTheEngineMakesIt()
{
    test::LoopbackServer server;
    QVERIFY(server.isListening());
    server.route("/m/gjc2/pic_show.html", test::Reply::ok("<p>例子</p>", "text/html"));
    Window w;
    w.show();
    run_state().server_url = server.url(QStringLiteral("/m/gjc2/"));
    ui::show_pic_page();
    QVERIFY(server.waitForRequests(1, 20000));
    const test::HttpRequest first = server.requests().first();
    QCOMPARE(first.method, QByteArray("GET"));
    QCOMPARE(first.target, QByteArray("/m/gjc2/pic_show.html"));
    QByteArrayList names;
    for (const auto& [name, value] : first.headers)
        names << name;
    QCOMPARE(names, (QByteArrayList{"Host", "Connection", "Upgrade-Insecure-Requests", "User-Agent",
                                    "Accept", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-User",
                                    "Sec-Fetch-Dest", "Accept-Encoding"}));
    QCOMPARE(first.header("Accept-Encoding"), QByteArray("gzip, deflate, br"));
    QVERIFY(first.header("Accept").startsWith("text/html,"));
    QVERIFY(first.body.isEmpty());
    if (qEnvironmentVariableIsSet("SHOW_REQUEST")) {
        for (const auto& [name, value] : first.headers)
            qInfo("%s: %s", name.constData(), value.constData());
    }
}

QTEST_MAIN(TestShowPicPage)
#include "tst_show_pic_page.moc"
