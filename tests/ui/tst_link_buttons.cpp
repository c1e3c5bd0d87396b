// The two link buttons on the real main window: focus to Cf, the clicked button disabled
// while its address opens, then enabled again; only web addresses open.
#include "support/fake_platform.h"
#include "support/stand_in_opener.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

using namespace velmora;

namespace {
// The defaults are the opposite of what click() expects, so a field that was not filled in fails
// the test and does not pass by chance.
struct Seen {
    QString url;
    bool clickedEnabled = true;
    bool otherEnabled = false;
    QWidget* focus = nullptr;
};

// Records the state of the window at the moment the address is handed on.
struct Recording : test::FakePlatform {
    std::function<Seen(const QString&)> look;
    QList<Seen> seen;
    bool useRealOpener = false;
    // Takes the record first, while the click handler is still waiting for this call to return. It
    // then passes the address to the real opening code or to the fake, which keeps a list of
    // addresses.
    void openUrl(const QString& url) override
    {
        if (look)
            seen << look(url);
        if (useRealOpener)
            QtPlatform::openUrl(url);
        else
            FakePlatform::openUrl(url);
    }
};

// The main window without its startup chain.
struct Window : ui::Fmain {
    // No platform is built in here, since each test supplies its own Recording.
    Window() { c("Timer_load").set("Interval", 0); }
};
} // namespace

class TestLinkButtons : public QObject {
    Q_OBJECT
private slots:
    void click_data();
    void click();
    void failingOpenStillEnablesTheButton();
    void realOpener();

private:
    void showActive(Window& w);
};

void TestLinkButtons::showActive(Window& w)
{
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
}

// Only http and https count as web addresses, in upper or lower case. The rejected tags cover an
// empty one, a bare word, a file path and an address with another scheme.
void TestLinkButtons::click_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("opens");
    QTest::newRow("0, web address") << 0 << "http://wpa.example.com/msgrd?uin=800012345" << true;
    QTest::newRow("1, web address") << 1 << "https://www.example.com/cases.html" << true;
    QTest::newRow("1, upper-case scheme") << 1 << "HTTPS://WWW.EXAMPLE.COM/" << true;
    QTest::newRow("0, empty tag") << 0 << "" << false;
    QTest::newRow("1, plain word") << 1 << "guanwang" << false;
    QTest::newRow("0, file path") << 0 << "C:\\Windows\\notepad.exe" << false;
    QTest::newRow("1, other scheme") << 1 << "tencent://message/?uin=800012345" << false;
}

void TestLinkButtons::click()
{
    QFETCH(int, index);
    QFETCH(QString, tag);
    QFETCH(bool, opens);
    Window w;
    Recording p;
    showActive(w);
    form::Control& button = w.c("C_zdy", index);
    // 1 - index picks the other of the two buttons: 1 for 0 and 0 for 1.
    form::Control& other = w.c("C_zdy", 1 - index);
    QWidget* cf = w.c("Cf").widget();
    button.setTag(tag);
    // A valid address on the other button means that opening the wrong tag shows up in openedUrls.
    other.setTag(QStringLiteral("http://other.example.com/"));
    // The focus starts on the button itself, so finding it on Cf later proves that the click moved
    // it.
    button.widget()->setFocus();
    p.look = [&](const QString& url) {
        return Seen{url, button.widget()->isEnabled(), other.widget()->isEnabled(),
                    QApplication::focusWidget()};
    };

    // mouseClick delivers the events directly, so the handler has finished when it returns and the
    // results can be compared without waiting.
    QTest::mouseClick(button.widget(), Qt::LeftButton);

    QCOMPARE(p.openedUrls, opens ? QStringList{tag} : QStringList{});
    if (opens) {
        QCOMPARE(p.seen.size(), 1);
        QCOMPARE(p.seen[0].url, tag);
        QVERIFY(!p.seen[0].clickedEnabled); // disabled while the address opens
        QVERIFY(p.seen[0].otherEnabled);    // the other button is left alone
        QCOMPARE(p.seen[0].focus, cf);
    }
    // A tag that is not a web address is passed over in silence: nothing opens and no message
    // appears, yet the focus still moves to Cf.
    QVERIFY(p.messages.isEmpty());
    QVERIFY(button.widget()->isEnabled());
    QVERIFY(other.widget()->isEnabled());
    QCOMPARE(QApplication::focusWidget(), cf);
}

void TestLinkButtons::failingOpenStillEnablesTheButton()
{
    Window w;
    Recording p;
    p.openFails = true;
    showActive(w);
    form::Control& button = w.c("C_zdy", 0);
    button.setTag(QStringLiteral("http://example.com/"));
    QTest::mouseClick(button.widget(), Qt::LeftButton);
    // The failure must be reported once, and the button must be enabled again on this path as well
    // as after a success.
    QCOMPARE(p.messages.size(), 1);
    QCOMPARE(p.messages[0].text, QStringLiteral("出现错误，未能打开下载页面"));
    QCOMPARE(p.messages[0].title, QStringLiteral("提示"));
    QVERIFY(button.widget()->isEnabled());
    QCOMPARE(QApplication::focusWidget(), w.c("Cf").widget());
}

void TestLinkButtons::realOpener()
{
    test::StandInOpener opener;
    Window w;
    Recording p;
    // Sends the addresses through QtPlatform::openUrl, so the calls are recorded by StandInOpener
    // and not by the fake's own list.
    p.useRealOpener = true;
    showActive(w);
    w.c("C_zdy", 0).setTag(QStringLiteral("http://127.0.0.1:9/qq?uin=800012345"));
    w.c("C_zdy", 1).setTag(QStringLiteral("https://127.0.0.1:9/cases"));
    QTest::mouseClick(w.c("C_zdy", 1).widget(), Qt::LeftButton);
    // Waiting for each call before the next click fixes the order of the calls: button 1 first,
    // then button 0. The list below also requires that each call got the address as its only
    // argument.
    QVERIFY(opener.waitForCalls(1));
    QTest::mouseClick(w.c("C_zdy", 0).widget(), Qt::LeftButton);
    QVERIFY(opener.waitForCalls(2));
    QCOMPARE(opener.calls(),
             (QList<QStringList>{{QStringLiteral("https://127.0.0.1:9/cases")},
                                 {QStringLiteral("http://127.0.0.1:9/qq?uin=800012345")}}));
    // Both returned while their openers still run: nothing waited for them.
    QVERIFY(opener.stillRunning());
    QVERIFY(w.c("C_zdy", 0).widget()->isEnabled());
    QVERIFY(w.c("C_zdy", 1).widget()->isEnabled());
    QVERIFY(p.messages.isEmpty());
}

QTEST_MAIN(TestLinkButtons)
#include "tst_link_buttons.moc"
