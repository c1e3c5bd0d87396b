// The copy confirmation window as the design gives it, and its life: loaded fresh,
// shown modally in the middle of the main window, unloaded by its timer or its close box.
#include "support/fake_platform.h"
#include "support/raises.h"
#include "ui/fmain.h"
#include "ui/fts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>

using namespace velmora;

// QFETCH and addColumn pass values through QVariant, which needs the type declared to Qt. The
// macro has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(std::function<form::Form*()>)

namespace {

using Make = std::function<form::Form*()>;

// Hidden windows are skipped, so one that is closed but not yet deleted does not count as open.
// Returns null when there is none.
ui::Fts* openFts()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<ui::Fts*>(w); f && f->isVisible())
            return f;
    return nullptr;
}

// Runs check on the window shown by show_fts_modal, then closes it.
void whileShown(QObject* context, std::function<void(ui::Fts&)> check)
{
    // show_fts_modal blocks, so the check has to be queued before that call and runs from the
    // event loop inside it. 50 ms is well short of the window's own 500 ms timer. If no window is
    // found, check is not called, which is why the callers keep a flag.
    QTimer::singleShot(50, context, [check] {
        if (ui::Fts* f = openFts()) {
            check(*f);
            f->close();
        }
    });
}

// Uses the frame and not the client area, so windows with title bars of different heights compare
// correctly.
QPoint centre(const QWidget& w)
{
    return w.frameGeometry().center();
}

} // namespace

// The first two tests hold the window on the heap with delete-on-close switched off and look at
// its design; the others leave its lifetime to the window and follow it through QPointer or
// show_fts_modal.
class TestFts : public QObject {
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void controls_data();
    void controls();
    void timerUnloadsAfterHalfSecond();
    void closeBoxUnloads();
    void modalOnTheMainWindow();
    void centredOnScreenWithoutMainWindow();
    void freshWindowEachTime();
};

void TestFts::window_data()
{
    QTest::addColumn<Make>("make");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("inner"); // pixels
    QTest::addColumn<QColor>("back");
    QTest::addColumn<bool>("minimise");

    QTest::newRow("Fts") << Make([] { return new ui::Fts; }) << "信息提示窗口" << QSize(128, 47)
                         << QColor(0, 255, 0) << false;
}

void TestFts::window()
{
    QFETCH(Make, make);
    QFETCH(QString, caption);
    QFETCH(QSize, inner);
    QFETCH(QColor, back);
    QFETCH(bool, minimise);

    std::unique_ptr<form::Form> w(make());
    // The unique_ptr owns the window here. If closing also deleted it, as its own timer would
    // bring about after half a second, it would be deleted twice.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    QCOMPARE(w->windowTitle(), caption);
    QCOMPARE(w->accessibleName(), caption);
    QCOMPARE(w->size(), inner);
    // Fixed single border: no resizing, no maximise, the close box present.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    const Qt::WindowFlags f = w->windowFlags();
    QCOMPARE(bool(f & Qt::WindowMinimizeButtonHint), minimise);
    QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
    QVERIFY(f & Qt::WindowCloseButtonHint);
    QVERIFY(!w->windowIcon().isNull());
    QCOMPARE(w->palette().color(QPalette::Window), back);
    // What the window shows on screen is its back colour where nothing lies.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QImage shot = w->grab().toImage();
    QCOMPARE(shot.pixelColor(2, 2), back);
    // Two pixels in from the opposite corner: for a window of 128 by 47 this is the point (125,
    // 44).
    QCOMPARE(shot.pixelColor(inner.width() - 3, inner.height() - 3), back);
}

void TestFts::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPoint>("place"); // twips
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<int>("interval"); // timers

    QTest::newRow("Label1") << "Label1" << QPoint(270, 180) << "复制成功！" << 12.0 << true << 0;
    // A timer has neither place nor text, so those columns stay empty; the interval that is not 0
    // is what sends controls() down its timer branch.
    QTest::newRow("Timer1") << "Timer1" << QPoint() << "" << 0.0 << false << 500;
}

void TestFts::controls()
{
    QFETCH(QString, name);
    QFETCH(QPoint, place);
    QFETCH(QString, text);
    QFETCH(double, points);
    QFETCH(bool, bold);
    QFETCH(int, interval);

    std::unique_ptr<ui::Fts> w(new ui::Fts);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    form::Control& c = w->c(name);
    QVERIFY(!c.isArrayMember());
    if (interval) {
        QCOMPARE(c.kind(), form::Kind::Timer);
        QCOMPARE(c.get("Interval").toInt(), interval);
        // Running from the moment the window is loaded, before it is shown.
        QVERIFY(c.timer()->isActive());
        QCOMPARE(c.timer()->interval(), interval);
        return;
    }
    auto* label = qobject_cast<QLabel*>(c.widget());
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), w.get());
    // 270 and 180 twips give the point (18, 12) in pixels.
    QCOMPARE(label->pos(), place / 15);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->accessibleName(), text);
    QCOMPARE(label->font().family(), QStringLiteral("宋体"));
    QCOMPARE(c.get("FontSize").toDouble(), points);
    QCOMPARE(label->font().bold(), bold);
    QCOMPARE(c.get("ForeColor").toUInt(), 0x80000012u); // the default text colour
    // Sized to its text, on a transparent back: the green shows round the letters.
    const QFontMetrics fm(label->font());
    QCOMPARE(label->size(), QSize(fm.horizontalAdvance(text), label->font().pixelSize()));
    QVERIFY(!label->autoFillBackground());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QImage shot = w->grab().toImage();
    // Looks for at least one pixel of pure background and one that is nearly black within the
    // label. Smoothed letter edges mix the two colours, so dark is a range below 60 and not one
    // exact value.
    bool green = false, dark = false;
    for (int x = label->x(); x < label->geometry().right(); ++x)
        for (int y = label->y(); y < label->geometry().bottom(); ++y) {
            const QColor p = shot.pixelColor(x, y);
            green |= p == QColor(0, 255, 0);
            dark |= p.red() < 60 && p.green() < 60 && p.blue() < 60;
        }
    QVERIFY(green);
    QVERIFY(dark);
}

void TestFts::timerUnloadsAfterHalfSecond()
{
    QElapsedTimer clock;
    clock.start();
    // No delete follows: the window must destroy itself when its timer closes it, and the QPointer
    // turns null when that happens.
    QPointer<ui::Fts> w = new ui::Fts;
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 3000);
    // Allows 50 ms below the nominal 500 for coarse timers. The clock starts before the window is
    // built, so a slow start cannot make the time look too short.
    QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
}

void TestFts::closeBoxUnloads()
{
    QPointer<ui::Fts> w = new ui::Fts;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    w->close();
    // Deletion after a close goes through the event loop, so the test waits for it, but for less
    // than the timer's 500 ms.
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 200);
}

void TestFts::modalOnTheMainWindow()
{
    test::FakePlatform fake;
    ui::Fmain main;
    main.c("Timer_load").set("Interval", 0);
    // Gives the main window a position of its own, so that its centre need not be the centre of
    // the screen.
    main.move(40, 30);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    bool checked = false;
    whileShown(this, [&](ui::Fts& f) {
        checked = true;
        // A failed check leaves only this lambda; whileShown still closes the window, so the modal
        // call below returns.
        QCOMPARE(f.windowModality(), Qt::ApplicationModal);
        QCOMPARE(QApplication::activeModalWidget(), &f);
        QVERIFY(qAbs(centre(f).x() - centre(main).x()) <= 1);
        QVERIFY(qAbs(centre(f).y() - centre(main).y()) <= 1);
    });
    ui::show_fts_modal();
    // Without this the test would pass even if no window had appeared and none of the checks had
    // run.
    QVERIFY(checked);
    QCOMPARE(openFts(), nullptr);
}

void TestFts::centredOnScreenWithoutMainWindow()
{
    // Clears the main form explicitly, so that the result does not depend on which tests ran
    // before.
    form::setMainForm(nullptr);
    bool checked = false;
    whileShown(this, [&](ui::Fts& f) {
        checked = true;
        const QRect avail = f.screen()->availableGeometry();
        QVERIFY(qAbs(centre(f).x() - avail.center().x()) <= 1);
        QVERIFY(qAbs(centre(f).y() - avail.center().y()) <= 1);
    });
    ui::show_fts_modal();
    QVERIFY(checked);
}

void TestFts::freshWindowEachTime()
{
    QPointer<ui::Fts> first, second;
    whileShown(this, [&](ui::Fts& f) {
        first = &f;
        // Something the user or the program did to this window...
        f.c("Label1").setCaption(QStringLiteral("changed"));
    });
    ui::show_fts_modal();
    QVERIFY(first.isNull()); // unloaded is gone
    QString label;
    // Unlike whileShown, this leaves the window open, so that its own timer has to end the modal
    // call.
    QTimer::singleShot(50, this, [&] {
        second = openFts();
        if (second)
            label = second->c("Label1").caption();
    });
    QElapsedTimer clock;
    clock.start();
    // Returns only once the second window is gone. A timer carried over from the first window
    // would have less than its full 500 ms left and end the call too soon.
    ui::show_fts_modal();
    // ...is not seen by the next one, whose timer starts from zero.
    QVERIFY(clock.elapsed() >= 450);
    QCOMPARE(label, QStringLiteral("复制成功！"));
    QVERIFY(second.isNull());
}

QTEST_MAIN(TestFts)
#include "tst_fts.moc"
