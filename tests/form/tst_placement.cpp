// Where a window goes on the screen: centred where it fits, else with its top-left corner
// (top edge and title bar) kept on the available area. Screens in logical pixels, as Qt
// reports them under a scale factor.
#include "form/form.h"

#include <QApplication>
#include <QTest>

using namespace velmora;

class TestPlacement : public QObject {
    Q_OBJECT
private slots:
    void placeOnScreen_data();
    void placeOnScreen();
};

void TestPlacement::placeOnScreen_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPoint>("place");
    const QSize fmain(655, 703);  // the main window without a frame (9825 x 10545 twips)
    const QSize framed(657, 728); // with a window manager's border and title bar
    QTest::newRow("1024x768: centred") << QRect(0, 0, 1024, 768) << fmain << QPoint(184, 32);
    QTest::newRow("1024x768, panel below: centred")
        << QRect(0, 0, 1024, 728) << fmain << QPoint(184, 12);
    QTest::newRow("exact fit") << QRect(0, 0, 655, 703) << fmain << QPoint(0, 0);
    QTest::newRow("1024x600: top edge on the screen")
        << QRect(0, 0, 1024, 600) << fmain << QPoint(184, 0);
    QTest::newRow("1024x600 framed: title bar on the screen")
        << QRect(0, 0, 1024, 600) << framed << QPoint(183, 0);
    QTest::newRow("1024x600, panel on top: below the panel")
        << QRect(0, 27, 1024, 573) << fmain << QPoint(184, 27);
    QTest::newRow("one pixel too low: top edge stays")
        << QRect(0, 0, 1024, 702) << fmain << QPoint(184, 0);
    QTest::newRow("narrower too: left edge on the screen")
        << QRect(0, 0, 640, 480) << fmain << QPoint(0, 0);
    QTest::newRow("second screen to the right")
        << QRect(1920, 0, 1024, 600) << fmain << QPoint(2104, 0);
    QTest::newRow("screen left of and above the first")
        << QRect(-1024, -768, 1024, 768) << fmain << QPoint(-840, -736);
    QTest::newRow("1920x1080 at scale 1.5: centred")
        << QRect(0, 0, 1280, 720) << fmain << QPoint(312, 8);
    QTest::newRow("1920x1080 at 1.5 with a task bar: top on the screen")
        << QRect(0, 0, 1280, 693) << fmain << QPoint(312, 0);
    QTest::newRow("2560x1600 at scale 2: centred")
        << QRect(0, 0, 1280, 800) << framed << QPoint(311, 36);
    QTest::newRow("1366x768 at scale 2: top on the screen")
        << QRect(0, 0, 683, 384) << fmain << QPoint(14, 0);
}

void TestPlacement::placeOnScreen()
{
    QFETCH(QRect, available);
    QFETCH(QSize, frame);
    QFETCH(QPoint, place);
    QCOMPARE(form::placeOnScreen(available, frame), place);
}

QTEST_MAIN(TestPlacement)
#include "tst_placement.moc"
