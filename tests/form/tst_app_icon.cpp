// The window's icon: every size is the PNG that the packages install into the hicolor theme,
// compiled in, and read when first asked for.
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
    void otherSizes_data();
    void otherSizes();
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

void TestAppIcon::otherSizes_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("file"); // the PNG it is made from
    QTest::newRow("between two files: the larger, made smaller") << 20 << 20 << 22;
    QTest::newRow("below the least") << 8 << 8 << 16;
    QTest::newRow("beyond the largest: never made larger") << 512 << 256 << 256;
}

// Sizes no file has, as a task bar or a high-DPI screen asks for them.
void TestAppIcon::otherSizes()
{
    QFETCH(int, asked);
    QFETCH(int, shown);
    QFETCH(int, file);
    const QIcon icon = form::appIcon();
    QCOMPARE(icon.actualSize(QSize(asked, asked)), QSize(shown, shown));
    const QImage picture = icon.pixmap(QSize(asked, asked), 1.0)
                               .toImage()
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(picture.size(), QSize(shown, shown));
    const QImage expected =
        QImage(QStringLiteral(VELMORA_TEST_SOURCE_DIR "/data/icons/%1x%1/io.velmora.Tool.png")
                   .arg(file))
            .convertToFormat(QImage::Format_ARGB32_Premultiplied)
            .scaled(shown, shown, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QVERIFY(picture == expected);
    // At scale 2 the picture of twice the size, for twice the pixels.
    const QPixmap sharp = icon.pixmap(QSize(16, 16), 2.0);
    QCOMPARE(sharp.size(), QSize(32, 32));
    QCOMPARE(sharp.devicePixelRatio(), 2.0);
}

QTEST_MAIN(TestAppIcon)
#include "tst_app_icon.moc"
