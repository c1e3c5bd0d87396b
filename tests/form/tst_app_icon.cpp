// The window's icon where no icon theme has it (offscreen, Windows, a build tree): every size
// is the PNG that the packages install into the hicolor theme, compiled in.
#include "form/form.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QTest>

using namespace velmora;

class TestAppIcon : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sizes_data();
    void sizes();
};

void TestAppIcon::initTestCase()
{
    // The test is about the compiled-in pictures: no theme may answer first.
    QIcon::setThemeSearchPaths({});
    QIcon::setThemeName(QString());
}

void TestAppIcon::sizes_data()
{
    QTest::addColumn<int>("size");
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d", n, n) << n;
}

void TestAppIcon::sizes()
{
    QFETCH(int, size);
    const form::WindowSpec spec{
        .name = QStringLiteral("Fx"), .innerWidth = 1500, .innerHeight = 1500};
    form::Form window(spec, {});
    const QIcon icon = window.windowIcon();
    QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    const QString file =
        QStringLiteral(VELMORA_TEST_SOURCE_DIR "/data/icons/%1x%1/io.velmora.Tool.png").arg(size);
    const QImage installed = QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(!installed.isNull(), qPrintable(file));
    const QImage shown = icon.pixmap(QSize(size, size), 1.0)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(shown.size(), installed.size());
    QVERIFY(shown == installed);
}

QTEST_MAIN(TestAppIcon)
#include "tst_app_icon.moc"
