// Input during an exchange, with a real X server: a click that arrives while the
// exchange waits is not handled until the exchange is over, so nothing re-enters.
#include "platform/tunables.h"
#include "support/loopback_server.h"
#include "utility/mycode.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace velmora::test;

class TestHttpInput : public QObject {
    Q_OBJECT
private slots:
    void clickDuringAnExchangeWaitsForItsEnd();
};

void TestHttpInput::clickDuringAnExchangeWaitsForItsEnd()
{
    // CTest runs this on a display of its own (tests/support/real_x.sh).
    if (QGuiApplication::platformName() != u"xcb" ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs a real X server and xdotool");
    velmora::tunables().http_phase_timeout_ms = 3000;
    LoopbackServer srv;
    srv.route("/slow", Reply::ok("done").after(1200));

    QPushButton button(QStringLiteral("提交关键词"));
    button.setGeometry(100, 100, 200, 60);
    int clicks = 0;
    int clicksDuringExchange = -1;
    bool inExchange = false;
    connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        if (inExchange)
            clicksDuringExchange = clicks;
    });
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    const QString wid = QString::number(button.winId());

    bool clickSent = false;
    QTimer::singleShot(100, [&] {
        // Blocks this thread while the X server takes the click; it is then queued for us.
        clickSent = QProcess::execute(QStringLiteral("xdotool"),
                                      {QStringLiteral("mousemove"), QStringLiteral("--window"), wid,
                                       QStringLiteral("50"), QStringLiteral("30"),
                                       QStringLiteral("click"), QStringLiteral("1")}) == 0;
    });
    inExchange = true;
    const QString answer = mycode::XMLHttpRequest(QStringLiteral("GET"), srv.url("/slow"), {});
    inExchange = false;
    QCOMPARE(answer, QStringLiteral("done"));
    QVERIFY(clickSent);
    QCOMPARE(clicksDuringExchange, -1);
    // Handled once the exchange is over.
    QTRY_COMPARE(clicks, 1);
    velmora::reset_tunables();
}

QTEST_MAIN(TestHttpInput)
#include "tst_http_input.moc"
