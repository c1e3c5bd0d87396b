// Start-up cost of the main window, and what creating the browser engine up front would add.
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_startup
#include "platform/qt_platform.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char** argv)
{
    velmora::QtPlatform::prepareApplication();
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    const qint64 appReady = clock.elapsed();
    velmora::ui::Fmain w;
    w.c("Timer_load").set("Interval", 0);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return 1;
    const qint64 windowShown = clock.elapsed();
    QElapsedTimer engine;
    engine.start();
    auto* view = new QWebEngineView(w.c("Web1").widget());
    view->setHtml("<p>x</p>");
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    loaded = QTest::qWaitFor([&] { return loaded; }, 20000);
    std::printf("application object: %lld ms\nwindow shown: %lld ms\n"
                "engine created and first page loaded: %lld ms (%s)\n",
                appReady, windowShown, engine.elapsed(), loaded ? "loaded" : "not loaded");
    return 0;
}
