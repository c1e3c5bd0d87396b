#include "platform/qt_platform.h"
#include "ui/fmain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    velmora::QtPlatform::prepareApplication();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora_tool"));
    velmora::ui::Fmain window;
    window.centreOnScreen();
    window.show();
    return app.exec();
}
