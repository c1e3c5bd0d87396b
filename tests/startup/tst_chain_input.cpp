// Input during the startup chain, with a real X server: a click on the submit button while
// the chain waits for the servers, with the browser engine starting in those waits, is
// handled only once the chain is over.
#include "startup/startup.h"
#include "support/client_fixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

using namespace velmora;
using test::Reply;

class TestChainInput : public QObject {
    Q_OBJECT
private slots:
    void clickDuringTheChainWaitsForItsEnd();
};

void TestChainInput::clickDuringTheChainWaitsForItsEnd()
{
    // CTest runs this on a display of its own (tests/support/real_x.sh).
    if (QGuiApplication::platformName() != u"xcb" ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs a real X server and xdotool");
    test::ClientFixture f;
    f.platform.settingsUnwritable = true;
    // Every answer a customer's distance away, so that the engine starts in the waits.
    f.a.route("/m/gjc2/list.txt", Reply::ok("[ok]").after(400));
    f.a.route("/m/gjc2/ip.asp", Reply::ok("ok").after(800));
    f.a.route("/m/gjc2/tijiao.asp", Reply::ok("[*]login_ok[*]K7P2QX[*]").after(300));
    f.a.route("/m/gjc2/pic_show.html", Reply::ok("<p>show</p>", "text/html"));
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));

    form::Control& submit = f.window.c("C_gn", 0);
    bool inChain = false;
    int clicks = 0;
    int clicksInChain = 0;
    connect(&submit, &form::Control::clicked, [&] {
        ++clicks;
        if (inChain)
            ++clicksInChain;
    });
    // A click, as a person's, through the X server. The window's X id is looked up then:
    // the engine's view makes the window anew.
    auto click = [&] {
        const QPoint at = submit.widget()->mapTo(&f.window, submit.widget()->rect().center());
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                  QString::number(f.window.winId()), QString::number(at.x()),
                                  QString::number(at.y()), QStringLiteral("click"),
                                  QStringLiteral("1")}) == 0;
    };
    // Once the engine's view has its empty document and the usage report waits (the submit
    // button is enabled by then). The view's first document makes the window's X window
    // anew, and a click held back for the old one would be lost with it.
    bool clickSent = false;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        auto* view = f.window.c("Web1").widget()->findChild<QWebEngineView*>();
        if (clickSent || f.a.requestCount() != 2 || !view || view->url() != QUrl("about:blank"))
            return;
        clickSent = click();
    });
    poll.start();
    inChain = true;
    startup::net_startup();
    inChain = false;
    poll.stop();
    QVERIFY(clickSent);
    QCOMPARE(clicksInChain, 0);
    QCOMPARE(test::ClientFixture::files(f.a).mid(0, 3),
             (QStringList{"list.txt", "ip.asp", "tijiao.asp"}));
    QVERIFY(f.window.c("Web1").isVisible());
    // Handled once the chain is over: the empty form is refused.
    QTRY_COMPARE(clicks, 1);
    QTRY_COMPARE(f.platform.messages.size(), 1);
    QCOMPARE(f.platform.messages[0].text, QStringLiteral("请输入完整后在点提交:"));
}

QTEST_MAIN(TestChainInput)
#include "tst_chain_input.moc"
