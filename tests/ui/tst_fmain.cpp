// The main window as the design gives it: every control's place, text, colours, font
// and state, and the behaviours of the window that a wrong table or wiring would break.
#include "support/fake_platform.h"
#include "support/raises.h"
#include "ui/fmain.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace velmora;

namespace {
constexpr quint32 kDefaultText = 0x80000012;
constexpr quint32 kNone = 0xFFFFFFFF; // the control has no such property

// A main window whose startup chain does not run: these tests look at the window only.
struct Window : ui::Fmain {
    // An interval of 0 stops the timer, as loadTimerAt20ms checks. The timer fires only from the
    // event loop, so stopping it in the constructor is early enough.
    Window() { c("Timer_load").set("Interval", 0); }
    test::FakePlatform fake;
};
} // namespace

// Each test builds its own window, so no state passes from one to the next. The table checks the
// controls one by one as they stand after construction; the other tests cover the window itself,
// the full set of controls, focus, keys, stacking order and the load timer.
class TestFmain : public QObject {
    Q_OBJECT
private slots:
    void table_data();
    void table();
    void windowSettings();
    void everyControlIsListed();
    void unseenPanelsAndFocusSink();
    void firstFocusOnUnseenPanel();
    void enterAndEscapeTriggerNoButton();
    void advertisingDotIsCovered();
    void loadTimerAt20ms();
};

// One row for each control that has a widget, 30 in all, and their tab indices run from 0 to 29
// without a gap or a repeat. Timer_load has no place on the window and is left to loadTimerAt20ms.
void TestFmain::table_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("back");
    QTest::addColumn<quint32>("fore");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");

    const quint32 grey = 0x00E0E0E0, wt = 0x80000008, mid = 0x00808080;
    // An index of -1 marks a control that is not a member of an array. Places are in twips
    // relative to the container, not to the window.
    auto row = [](const char* tag, QString name, int index, QString in, QRect r, int tab,
                  QString text, quint32 back, quint32 fore, double pt, bool bold, bool visible,
                  bool enabled) {
        QTest::newRow(tag) << name << index << in << r << tab << text << back << fore << pt << bold
                           << visible << enabled;
    };
    // Object names of the containers; table() compares them with the name of the widget's parent.
    const QString W = QStringLiteral("Fmain"), P1 = QStringLiteral("Picjb(1)"),
                  P2 = QStringLiteral("Picjb(2)"), PK = QStringLiteral("Pic_kuang"),
                  P4 = QStringLiteral("Picjb(4)");
    // Panels on the window.
    row("Picjb(1)", "Picjb", 1, W, {0, 0, 9795, 1485}, 2, {}, grey, wt, 9, false, true, true);
    // The bands overlap by one pixel: Picjb(1) ends at 1485 twips and this one starts at 1470, 15
    // twips higher. It ends at 1470 + 2085 = 3555, again 15 past the top of Pic_kuang at 3540.
    row("Picjb(2)", "Picjb", 2, W, {0, 1470, 9795, 2085}, 6, {}, grey, wt, 9, false, true, true);
    row("Pic_kuang", "Pic_kuang", -1, W, {0, 3540, 9795, 6975}, 19, {}, grey, wt, 9, false, true,
        true);
    // 10950 twips is 730 pixels, below the window's height of 703, so this panel and Picjb(0) lie
    // outside what is seen.
    row("Picjb(4)", "Picjb", 4, W, {180, 10950, 3735, 555}, 20, {}, grey, wt, 9, false, true, true);
    row("Picjb(0)", "Picjb", 0, W, {6420, 10950, 3735, 435}, 0, {}, grey, wt, 9, false, true, true);
    // Lies inside the area of Pic_kuang, which spans 3540 to 10515 twips; advertisingDotIsCovered
    // checks which of the two is on top.
    row("L_guanggao(0)", "L_guanggao", 0, W, {150, 9990, 90, 180}, 1, ".", grey, 0x00FF0000, 9,
        false, true, true);
    // Header band.
    row("L_ding_ad(0)", "L_ding_ad", 0, P1, {60, 60, 105, 210}, 3, ".", grey, kDefaultText, 10.5,
        false, false, true);
    row("L_ding_ad(1)", "L_ding_ad", 1, P1, {60, 330, 105, 210}, 4, ".", grey, kDefaultText, 10.5,
        false, false, true);
    row("L_ding_ad(2)", "L_ding_ad", 2, P1, {60, 600, 105, 210}, 5, ".", grey, kDefaultText, 10.5,
        false, false, true);
    row("L_ding_ad(3)", "L_ding_ad", 3, P1, {60, 900, 105, 210}, 22, ".", grey, kDefaultText, 10.5,
        false, false, true);
    row("L_ding_ad(4)", "L_ding_ad", 4, P1, {60, 1200, 105, 210}, 23, ".", grey, kDefaultText, 10.5,
        false, false, true);
    row("Lnews", "Lnews", -1, P1, {8820, 1230, 900, 180}, 25, "服务器信息", grey, mid, 9, false,
        true, true);
    // Input band.
    row("Label1(3)", "Label1", 3, P2, {60, 90, 900, 180}, 8, "您的关键词", grey, kDefaultText, 9,
        false, true, true);
    row("Tip(0)", "Tip", 0, P2, {1320, 30, 4665, 315}, 7, "", 0x00FFFFFF, 0, 9, false, true, true);
    row("Label1(7)", "Label1", 7, P2, {6030, 90, 2430, 180}, 13, "举例：广州装修公司 鲁班公司",
        grey, mid, 9, false, true, true);
    row("Label1(4)", "Label1", 4, P2, {30, 450, 1080, 180}, 9, "您的网站网址", grey, kDefaultText,
        9, false, true, true);
    row("Tip(1)", "Tip", 1, P2, {1320, 390, 4665, 315}, 11, "", 0x00FFFFFF, 0, 9, false, true,
        true);
    row("Label1(5)", "Label1", 5, P2, {30, 780, 1080, 180}, 10, "您常用QQ邮箱", grey, kDefaultText,
        9, false, true, true);
    row("Tip(2)", "Tip", 2, P2, {1320, 720, 4665, 315}, 12, "", 0x00FFFFFF, 0, 9, false, true,
        true);
    row("Label1(9)", "Label1", 9, P2, {6030, 780, 1620, 180}, 14, "注意不能乱写QQ邮箱", grey, mid,
        9, false, true, true);
    row("Label1(0)", "Label1", 0, P2, {30, 1110, 1260, 180}, 28, "输入右边验证码", grey,
        kDefaultText, 9, false, true, true);
    row("Tip(3)", "Tip", 3, P2, {1320, 1050, 1575, 315}, 27, "", 0x00FFFFFF, 0, 9, false, true,
        true);
    row("Lyzm", "Lyzm", -1, P2, {2940, 1110, 540, 180}, 29, "XXXXXX", grey, kDefaultText, 9, false,
        true, true);
    // The one control in the table that starts disabled.
    row("C_gn(0)", "C_gn", 0, P2, {30, 1440, 1875, 555}, 15, "提交关键词", grey, kNone, 10.5, true,
        true, false);
    // VELMORA_QQ has to be a string literal from the build, since QStringLiteral takes nothing
    // else.
    row("C_zdy(0)", "C_zdy", 0, P2, {1950, 1440, 1965, 555}, 16,
        QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ), grey, kNone, 9, false, true, true);
    row("C_zdy(1)", "C_zdy", 1, P2, {3960, 1440, 1965, 555}, 17, "官网查看更多成功案例", grey,
        kNone, 9, false, true, true);
    row("Label1(12)", "Label1", 12, P2, {6090, 1530, 2880, 360}, 18, "以下是效果展示图", grey,
        kDefaultText, 18, false, true, true);
    // Showcase band.
    row("Web1", "Web1", -1, PK, {0, 0, 300, 300}, 24, {}, kNone, kNone, 9, false, false, true);
    row("Lpic", "Lpic", -1, PK, {3270, 2520, 2880, 360}, 21, "正在下载展示图片", grey, kDefaultText,
        18, false, true, true);
    // The unseen panel.
    row("Cf", "Cf", -1, P4, {3180, 180, 435, 285}, 26, "Cf", grey, kNone, 9, false, true, true);
}

// Looks one control up by name and index and compares it with its row. The window is not shown
// here, so the values are those the controls get when they are built.
void TestFmain::table()
{
    QFETCH(QString, name);
    QFETCH(int, index);
    QFETCH(QString, container);
    QFETCH(QRect, twips);
    QFETCH(int, tab);
    QFETCH(QString, text);
    QFETCH(quint32, back);
    QFETCH(quint32, fore);
    QFETCH(double, points);
    QFETCH(bool, bold);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);

    Window w;
    form::Control& c = w.c(name, index);
    QWidget* widget = c.widget();
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), container);
    // Places in pixels: 15 twips to the pixel.
    const QRect px(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15);
    // Tip(0), for example, is {1320, 30, 4665, 315} in twips and must come out as {88, 2, 311, 21}
    // in pixels.
    QCOMPARE(widget->geometry(), px);
    QCOMPARE(c.get("TabIndex").toInt(), tab);
    // The text is read from the widget itself, so a control that stores its caption without
    // passing it on fails here. A widget of another kind is not checked for text at this point.
    if (auto* l = qobject_cast<QLabel*>(widget))
        QCOMPARE(l->text(), text);
    else if (auto* b = qobject_cast<QAbstractButton*>(widget))
        QCOMPARE(b->text(), text);
    else if (auto* e = qobject_cast<QLineEdit*>(widget))
        QCOMPARE(e->text(), text);
    // A property the control lacks must raise an error when read; returning some default would
    // hide a mistake in the calling code.
    if (back == kNone)
        QVERIFY(test::raises([&] { c.get("BackColor"); }));
    else
        QCOMPARE(c.get("BackColor").toUInt(), back);
    if (fore == kNone)
        QVERIFY(test::raises([&] { c.get("ForeColor"); }));
    else
        QCOMPARE(c.get("ForeColor").toUInt(), fore);
    // The browser control is left out of the font checks, so the points and bold values in its row
    // are not used.
    if (c.kind() != form::Kind::Browser) {
        QCOMPARE(widget->font().family(), QStringLiteral("宋体"));
        QCOMPARE(c.get("FontSize").toDouble(), points);
        QCOMPARE(widget->font().bold(), bold);
    }
    QCOMPARE(c.isVisible(), visible);
    QCOMPARE(c.isEnabled(), enabled);
    QCOMPARE(c.tag(), QString());
    QCOMPARE(c.isArrayMember(), index >= 0);
    // Index follows the same rule as the colours: it can be read on an array member and raises on
    // a single control.
    if (index >= 0)
        QCOMPARE(c.get("Index").toInt(), index);
    else
        QVERIFY(test::raises([&] { c.get("Index"); }));
    // Screen readers find every control by its text.
    if (!text.isEmpty())
        QCOMPARE(widget->accessibleName().isEmpty() ? qobject_cast<QAbstractButton*>(widget)->text()
                                                    : widget->accessibleName(),
                 text);
}

void TestFmain::windowSettings()
{
    Window w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Zenlor百度关键词排名优化软件"));
    QCOMPARE(w.size(), QSize(655, 703));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    const Qt::WindowFlags f = w.windowFlags();
    QVERIFY(f & Qt::WindowMinimizeButtonHint);
    QVERIFY(f & Qt::WindowCloseButtonHint);
    QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.palette().color(QPalette::Window), QColor(224, 224, 224));
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(form::mainForm(), &w);
    // Only Pic_kuang counts its inner area in pixels.
    QCOMPARE(w.c("Pic_kuang").get("ScaleWidth").toInt(), 651);
    // Both panels are 9795 twips wide, 653 pixels, and 651 inside. Pic_kuang reports 651, while
    // this one reports the same width in twips, 9765.
    QCOMPARE(w.c("Picjb", 1).get("ScaleWidth").toInt(), 651 * 15);
    // A label whose text changes sizes itself to it.
    w.c("Lnews").setCaption(QStringLiteral("联网失败"));
    // Four characters of 12 pixels each give 48 by 12. The text in the table has five characters
    // and is 900 twips wide, which is 60 pixels.
    QCOMPARE(w.c("Lnews").widget()->size(), QSize(48, 12));
    // The window is put in the middle of the screen.
    w.centreOnScreen();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect avail = w.screen()->availableGeometry();
    // Within the few pixels of a window frame that appears only once the window is shown.
    QVERIFY(qAbs(w.geometry().center().x() - avail.center().x()) <= 3);
    QVERIFY(qAbs(w.geometry().center().y() - avail.center().y()) <= 3);
    // The Tip array runs from 0 to 3, so asking for member 4 must raise an error and not hand back
    // some other control.
    QVERIFY(test::raises([&] { w.c("Tip", 4); }));
    QVERIFY(test::raises([&] { w.c("Lyzm").get("Value"); }));
}

// Finds what the table cannot: a control that exists on the window but has no row. Both lists are
// sorted, so the order in which the controls were created does not matter.
void TestFmain::everyControlIsListed()
{
    Window w;
    QStringList keys;
    for (const auto& c : w.controls())
        keys << c->key();
    keys.sort();
    // The 30 controls of the table and Timer_load. The gaps in the numbering, such as Picjb(3) or
    // Label1(1), are part of the expected result.
    QStringList want = {
        "Picjb(0)",      "Picjb(1)",     "Picjb(2)",     "Picjb(4)",     "Pic_kuang",
        "L_guanggao(0)", "L_ding_ad(0)", "L_ding_ad(1)", "L_ding_ad(2)", "L_ding_ad(3)",
        "L_ding_ad(4)",  "Lnews",        "Label1(0)",    "Label1(3)",    "Label1(4)",
        "Label1(5)",     "Label1(7)",    "Label1(9)",    "Label1(12)",   "Tip(0)",
        "Tip(1)",        "Tip(2)",       "Tip(3)",       "Lyzm",         "C_gn(0)",
        "C_zdy(0)",      "C_zdy(1)",     "Web1",         "Lpic",         "Cf",
        "Timer_load"};
    want.sort();
    QCOMPARE(keys, want);
}

void TestFmain::unseenPanelsAndFocusSink()
{
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (int i : {4, 0}) {
        QWidget* p = w.c("Picjb", i).widget();
        // The panel's top is compared with the window's height: 730 against 703 pixels. An empty
        // visible region then confirms that no part of it is painted.
        QVERIFY(p->geometry().top() >= w.height());
        QVERIFY(p->visibleRegion().isEmpty());
    }
    QWidget* cf = w.c("Cf").widget();
    QVERIFY(cf->visibleRegion().isEmpty());
    // A widget has the keyboard focus only while its window is active, so the window is activated
    // before the focus is asked for.
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.c("Cf").setFocus();
    // Being clipped away does not make a widget hidden to Qt, so Cf can still take the focus
    // although no part of it is on screen.
    QTRY_VERIFY(cf->hasFocus());
}

void TestFmain::firstFocusOnUnseenPanel()
{
    Window w;
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(w.focusWidget(), w.c("Picjb", 0).widget());
    // Tab moves on in the design's order: 0, then L_guanggao (a label, skipped), then 2.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The 2 above is a tab index and not an array index: TabIndex 2 belongs to Picjb(1).
    QCOMPARE(QApplication::focusWidget(), w.c("Picjb", 1).widget());
}

void TestFmain::enterAndEscapeTriggerNoButton()
{
    Window w;
    // C_gn(0) starts disabled, and a disabled button emits no clicked signal; without this line
    // the test could not notice a key that triggers it.
    w.c("C_gn", 0).setEnabled(true);
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QList<QSignalSpy*> spies;
    for (const auto& c : w.controls())
        if (auto* b = qobject_cast<QPushButton*>(c->widget())) {
            QVERIFY(!b->isDefault());
            QVERIFY(!b->autoDefault());
            spies << new QSignalSpy(b, &QPushButton::clicked);
        }
    // Guards the loop above: if it found no buttons, the checks on the spies would pass without
    // testing anything.
    QCOMPARE(spies.size(), 4);
    QWidget* tip = w.c("Tip", 0).widget();
    tip->setFocus();
    QTRY_VERIFY(tip->hasFocus());
    QTest::keyClicks(tip, "abc");
    // Return and the keypad's Enter are separate key codes in Qt, so both are sent.
    QTest::keyClick(tip, Qt::Key_Return);
    QTest::keyClick(tip, Qt::Key_Enter);
    QTest::keyClick(tip, Qt::Key_Escape);
    for (QSignalSpy* s : spies)
        QCOMPARE(s->count(), 0);
    // Shows that the keys did arrive at the field, and that neither Return nor Escape changed what
    // was typed.
    QCOMPARE(w.c("Tip", 0).text(), QStringLiteral("abc"));
    qDeleteAll(spies);
}

void TestFmain::advertisingDotIsCovered()
{
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QWidget* dot = w.c("L_guanggao", 0).widget();
    // The dot and Pic_kuang are both direct children of the window, so their geometries and
    // childAt share one coordinate system. The dot is at (10, 666) and 6 by 12 pixels, which makes
    // its centre a point inside both.
    const QPoint centre = dot->geometry().center();
    QVERIFY(w.c("Pic_kuang").widget()->geometry().contains(dot->geometry()));
    QWidget* top = w.childAt(centre);
    QVERIFY(top != dot);
    // childAt returns the innermost widget at the point, so a child of Pic_kuang is as good an
    // answer as Pic_kuang itself.
    QVERIFY(top == w.c("Pic_kuang").widget() || w.c("Pic_kuang").widget()->isAncestorOf(top));
}

void TestFmain::loadTimerAt20ms()
{
    // Fmain is used directly here because Window would already have stopped the timer. No event
    // loop runs in this test, so the timer is seen active but does not fire.
    test::FakePlatform fake;
    ui::Fmain w;
    form::Control& t = w.c("Timer_load");
    QCOMPARE(t.get("Interval").toInt(), 20);
    QVERIFY(t.get("Enabled").toBool());
    QVERIFY(t.timer()->isActive());
    QVERIFY(test::raises([&] { t.get("Visible"); }));
    // The other tests rely on this: setting the interval to 0 is how Window keeps the startup
    // chain from running.
    t.set("Interval", 0);
    QVERIFY(!t.timer()->isActive());
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here at the end.
QTEST_MAIN(TestFmain)
#include "tst_fmain.moc"
