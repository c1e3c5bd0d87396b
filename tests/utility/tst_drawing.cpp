// The drawing helpers on a real picture box: the pixels of its persistent image, the
// drawing state they leave on the box, and what the box refuses.
#include "form/form.h"
#include "support/raises.h"
#include "utility/mycode.h"

#include <QLabel>
#include <QTest>

using namespace velmora;
using form::ControlSpec;
using form::Kind;

namespace {

constexpr quint32 kRed = 0x000000FF; // 0x00BBGGRR
constexpr quint32 kGreen = 0x0000FF00;
constexpr quint32 kBlue = 0x00FF0000;

// A window with two boxes of 200 x 200 pixels (198 x 198 inside the border): Pic counts
// in twips, PicPx in pixels. Pic holds a label, to show that its font stays its own.
struct Window : form::Form {
    Window() : form::Form(windowSpec(), controlSpecs()) {}
    static form::WindowSpec windowSpec()
    {
        form::WindowSpec w;
        w.name = QStringLiteral("Fdraw");
        w.innerWidth = 6300;
        w.innerHeight = 3150;
        return w;
    }
    static std::vector<ControlSpec> controlSpecs()
    {
        std::vector<ControlSpec> v;
        ControlSpec s;
        s.name = QStringLiteral("Pic");
        s.kind = Kind::Panel;
        s.width = 3000, s.height = 3000;
        v.push_back(s);
        s.name = QStringLiteral("PicPx");
        s.left = 3150;
        s.pixelUnits = true;
        v.push_back(s);
        ControlSpec l;
        l.name = QStringLiteral("Lab");
        l.kind = Kind::Label;
        l.container = QStringLiteral("Pic");
        l.left = 2400, l.top = 2700;
        l.text = QStringLiteral("L");
        v.push_back(l);
        return v;
    }
    form::Control& pic() { return at(QStringLiteral("Pic")); }
    form::Control& picPx() { return at(QStringLiteral("PicPx")); }
    form::PictureBox& box() { return *pic().pictureBox(); }
    const QImage& image() { return box().canvas(); }
};

QColor px(const QImage& img, int x, int y)
{
    return img.pixelColor(x, y);
}

bool blank(const QImage& img)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).alpha() != 0)
                return false;
    return true;
}

// Pixels of one colour down a column.
int countDown(const QImage& img, int x, const QColor& c)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        n += img.pixelColor(x, y) == c;
    return n;
}

// The smallest rectangle around everything drawn.
QRect drawnArea(const QImage& img)
{
    QRect r;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).alpha() != 0)
                r |= QRect(x, y, 1, 1);
    return r;
}

} // namespace

class TestDrawing : public QObject {
    Q_OBJECT
private slots:
    void lineWidth_data();
    void lineWidth();
    void lineInEitherScale();
    void widthStaysForOutlines();
    void circle();
    void rectangle_data();
    void rectangle();
    void text();
    void emptyTextAndRefusedSize();
    void drawingPersistsOnScreen();
    void notAPictureBox();
};

void TestDrawing::lineWidth_data()
{
    QTest::addColumn<float>("dx");
    QTest::addColumn<int>("width"); // 0: refused
    QTest::addColumn<int>("error");
    QTest::addColumn<quint32>("colour");

    QTest::newRow("0.4 refused") << 0.4f << 0 << err::InvalidCall << kRed;
    QTest::newRow("0.5 rounds to 0") << 0.5f << 0 << err::InvalidCall << kRed;
    QTest::newRow("negative") << -3.0f << 0 << err::InvalidCall << kRed;
    QTest::newRow("beyond 16 bits") << 40000.0f << 0 << err::Overflow << kRed;
    QTest::newRow("1") << 1.0f << 1 << 0 << kRed;
    QTest::newRow("1.5 rounds to 2") << 1.5f << 2 << 0 << kRed;
    QTest::newRow("2.5 rounds to 2") << 2.5f << 2 << 0 << kRed;
    QTest::newRow("3.5 rounds to 4") << 3.5f << 4 << 0 << kRed;
    QTest::newRow("blue is the third byte") << 5.0f << 5 << 0 << kBlue;
}

void TestDrawing::lineWidth()
{
    QFETCH(float, dx);
    QFETCH(int, width);
    QFETCH(int, error);
    QFETCH(quint32, colour);

    Window w;
    w.box().drawWidth = 3;
    // 300..2700 twips across at 1500: pixels 20..180 on row 100.
    auto draw = [&] { mycode::pic_line(w.pic(), 300, 1500, 2700, 1500, dx, colour); };
    if (width == 0) {
        QVERIFY(test::raises(draw, error));
        QVERIFY(blank(w.image()));
        QCOMPARE(w.box().drawWidth, 3);
        return;
    }
    draw();
    const QColor want = form::toQColor(colour);
    QCOMPARE(countDown(w.image(), 100, want), width);
    QCOMPARE(px(w.image(), 100, 100), want);
    QCOMPARE(px(w.image(), 10, 100).alpha(), 0);
    QCOMPARE(w.box().drawWidth, width);
    // The end point becomes the current position.
    QCOMPARE(w.box().currentX, 2700.0);
    QCOMPARE(w.box().currentY, 1500.0);
}

void TestDrawing::lineInEitherScale()
{
    Window w;
    mycode::pic_line(w.pic(), 150, 150, 150, 1500, 1, kRed); // twips: x = 10 px
    mycode::pic_line(w.picPx(), 10, 10, 10, 100, 1, kRed);   // pixels
    const QImage a = w.image();
    const QImage b = w.picPx().pictureBox()->canvas();
    QCOMPARE(px(a, 10, 50), QColor(255, 0, 0));
    QCOMPARE(px(a, 11, 50).alpha(), 0);
    QCOMPARE(a, b);
}

void TestDrawing::widthStaysForOutlines()
{
    Window w;
    mycode::pic_line(w.pic(), 0, 0, 15, 0, 4.4f, kRed); // width 4
    w.box().canvas().fill(Qt::transparent);
    // A rectangle from pixel 50 to 150: its left edge is 4 pixels thick in a row.
    mycode::pic_fangkuai(w.pic(), 750, 750, 2250, 2250, kBlue);
    int thick = 0;
    for (int x = 40; x < 60; ++x)
        thick += px(w.image(), x, 100) == QColor(0, 0, 255);
    QCOMPARE(thick, 4);
    QCOMPARE(w.box().drawWidth, 4);
    // And the circle's outline.
    w.box().canvas().fill(Qt::transparent);
    mycode::pic_yuan(w.pic(), 1500, 1500, 600, kGreen, kBlue);
    QCOMPARE(countDown(w.image(), 100, QColor(0, 0, 255)), 8); // top and bottom, 4 each
}

void TestDrawing::circle()
{
    Window w;
    w.box().fillStyle = 1;
    w.box().fillColor = kRed;
    // Centre pixel 100,100; radius 600 twips = 40 pixels.
    mycode::pic_yuan(w.pic(), 1500, 1500, 600, kGreen, kBlue);
    QCOMPARE(w.box().fillStyle, 0);
    QCOMPARE(w.box().fillColor, kGreen);
    const QImage& img = w.image();
    QCOMPARE(px(img, 100, 100), QColor(0, 255, 0));
    QCOMPARE(px(img, 130, 100), QColor(0, 255, 0));
    QCOMPARE(px(img, 140, 100), QColor(0, 0, 255)); // on the outline
    QCOMPARE(px(img, 100, 60), QColor(0, 0, 255));
    QCOMPARE(px(img, 145, 100).alpha(), 0);
    QCOMPARE(px(img, 131, 131).alpha(), 0); // a circle, not a square
    QCOMPARE(drawnArea(img), QRect(60, 60, 81, 81));
    QCOMPARE(w.box().currentX, 1500.0);
    // A second circle takes the new inner colour.
    mycode::pic_yuan(w.pic(), 1500, 1500, 150, kRed, kRed);
    QCOMPARE(w.box().fillColor, kRed);
    QCOMPARE(px(img, 100, 100), QColor(255, 0, 0));
    QVERIFY(test::raises([&] { mycode::pic_yuan(w.pic(), 0, 0, -15, kRed, kRed); }));
}

void TestDrawing::rectangle_data()
{
    QTest::addColumn<bool>("afterCircle"); // pic_yuan left the fill solid first
    QTest::addColumn<QPointF>("from");     // twips
    QTest::addColumn<QPointF>("to");

    QTest::newRow("transparent fill") << false << QPointF(300, 450) << QPointF(1500, 1200);
    QTest::newRow("corners reversed") << false << QPointF(1500, 1200) << QPointF(300, 450);
    QTest::newRow("solid fill of a circle") << true << QPointF(300, 450) << QPointF(1500, 1200);
}

void TestDrawing::rectangle()
{
    QFETCH(bool, afterCircle);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);

    Window w;
    if (afterCircle) {
        mycode::pic_yuan(w.pic(), 2700, 2700, 15, kGreen, kGreen);
        w.box().canvas().fill(Qt::transparent);
    }
    mycode::pic_fangkuai(w.pic(), float(from.x()), float(from.y()), float(to.x()), float(to.y()),
                         kRed);
    const QImage& img = w.image();
    // Pixels 20..100 across, 30..80 down, both corners included.
    QCOMPARE(drawnArea(img), QRect(20, 30, 81, 51));
    for (QPoint p : {QPoint(20, 30), QPoint(100, 80), QPoint(60, 30), QPoint(20, 55)})
        QCOMPARE(px(img, p.x(), p.y()), QColor(255, 0, 0));
    const QColor inside = px(img, 60, 55);
    if (afterCircle)
        QCOMPARE(inside, QColor(0, 255, 0));
    else
        QCOMPARE(inside.alpha(), 0);
    QCOMPARE(w.box().currentX, to.x());
    QCOMPARE(w.box().currentY, to.y());
}

void TestDrawing::text()
{
    Window w;
    QLabel* label = qobject_cast<QLabel*>(w.at("Lab").widget());
    const QFont labelFont = label->font();
    mycode::pic_wrid(w.pic(), 300, 450, QStringLiteral("田田"), 9, kBlue);
    const QRect small = drawnArea(w.image());
    QVERIFY(!small.isEmpty());
    // The top-left corner of the text at (300, 450) twips = (20, 30) pixels.
    QVERIFY(small.left() >= 20 && small.left() <= 22);
    QVERIFY(small.top() >= 30 && small.top() <= 33);
    QVERIFY(small.width() <= 24 && small.width() >= 18); // two 12-pixel characters
    // Every drawn pixel is the text colour (edges only lighter).
    for (int y = small.top(); y <= small.bottom(); ++y)
        for (int x = small.left(); x <= small.right(); ++x) {
            const QColor c = px(w.image(), x, y);
            if (c.alpha() > 0)
                QVERIFY2(c.red() < 40 && c.green() < 40 && c.blue() > 200,
                         qPrintable(c.name(QColor::HexArgb)));
        }
    QCOMPARE(w.box().fontSize, 9.0);
    QCOMPARE(w.box().foreColor, kBlue);
    QCOMPARE(w.pic().get("ForeColor").toUInt(), kBlue);
    // Printing leaves the position at the start of the next line.
    QCOMPARE(w.box().currentX, 0.0);
    QVERIFY(w.box().currentY > 450 + 11 * 15 && w.box().currentY < 450 + 20 * 15);

    // A bigger size stays on the box; the label inside keeps its own font.
    w.box().canvas().fill(Qt::transparent);
    mycode::pic_wrid(w.pic(), 300, 450, QStringLiteral("田田"), 18, kRed);
    const QRect big = drawnArea(w.image());
    QVERIFY(big.width() >= 2 * small.width() - 4);
    QCOMPARE(label->font(), labelFont);
    QCOMPARE(w.box().fontSize, 18.0);
}

void TestDrawing::emptyTextAndRefusedSize()
{
    Window w;
    mycode::pic_wrid(w.pic(), 600, 900, QString(), 14, kGreen);
    QVERIFY(blank(w.image()));
    QCOMPARE(w.box().fontSize, 14.0);
    QCOMPARE(w.box().foreColor, kGreen);
    QCOMPARE(w.box().currentX, 0.0);
    QVERIFY(w.box().currentY > 900);
    for (float bad : {0.0f, -2.0f, 5000.0f}) {
        QVERIFY(test::raises([&] { mycode::pic_wrid(w.pic(), 0, 0, "x", bad, kRed); },
                             err::InvalidCall));
        QCOMPARE(w.box().fontSize, 14.0);
        QCOMPARE(w.box().foreColor, kGreen);
    }
    QVERIFY(blank(w.image()));
}

void TestDrawing::drawingPersistsOnScreen()
{
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    mycode::pic_yuan(w.pic(), 1500, 1500, 300, kGreen, kGreen);
    mycode::pic_line(w.pic(), 0, 150, 2970, 150, 1, kRed);
    // Hidden and shown again, the box repaints what was drawn over its back colour;
    // the one-pixel border lies outside the drawing area.
    w.hide();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage shot = w.pic().widget()->grab().toImage();
    QCOMPARE(shot.pixelColor(101, 101), QColor(0, 255, 0));
    QCOMPARE(shot.pixelColor(51, 11), QColor(255, 0, 0));
    QCOMPARE(shot.pixelColor(51, 51), QColor(224, 224, 224));
    QCOMPARE(shot.pixelColor(0, 0), QColor(0, 0, 0));
}

void TestDrawing::notAPictureBox()
{
    Window w;
    form::Control& label = w.at("Lab");
    const int none = err::NoSuchProperty;
    QVERIFY(test::raises([&] { mycode::pic_line(label, 0, 0, 1, 1, 1, kRed); }, none));
    QVERIFY(test::raises([&] { mycode::pic_wrid(label, 0, 0, "x", 9, kRed); }, none));
    QVERIFY(test::raises([&] { mycode::pic_yuan(label, 0, 0, 1, kRed, kRed); }, none));
    QVERIFY(test::raises([&] { mycode::pic_fangkuai(label, 0, 0, 1, 1, kRed); }, none));
}

QTEST_MAIN(TestDrawing)
#include "tst_drawing.moc"
