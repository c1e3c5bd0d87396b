#include "ui/fmain.h"

#include <QApplication>
#include <QByteArray>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The embedded browser shares GL contexts and, as root only, runs without its sandbox.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#ifdef Q_OS_UNIX
    if (::geteuid() == 0) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.contains("--no-sandbox"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-sandbox").trimmed());
    }
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora_tool"));
    velmora::ui::Fmain window;
    window.centreOnScreen();
    window.show();
    return app.exec();
}
