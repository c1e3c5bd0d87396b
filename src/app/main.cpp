#include "core/app_name.h"
#include "platform/qt_platform.h"
#include "startup/startup.h"
#include "ui/fmain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    velmora::QtPlatform::prepareApplication();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf16(velmora::kAppName));
    QGuiApplication::setDesktopFileName(QString::fromUtf16(velmora::kDesktopId));
    velmora::ui::Fmain window;
    QObject::connect(&window, &velmora::ui::Fmain::loadTimerFired, &velmora::startup::app_start);
    window.centreOnScreen();
    window.show();
    return app.exec();
}
