#include "app/server_bases.h"
#include "core/app_name.h"
#include "net/server_list.h"
#include "platform/qt_platform.h"
#include "startup/startup.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

namespace {

// --help and --version are answered before any window exists. The client has no other
// options of its own; Qt's (-platform, -display, ...) pass through to the application.
// Returns the exit status when the run ends here, -1 when the window is to come.
int answer_command_line(int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // "-platform" is one word, not the letters p, l, a, ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Orders the promotion of a keyword from the service's server: type the keyword, "
        "web site, QQ mail and the code shown, and press \"提交关键词\"."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(args);
    if (parser.isSet(version)) {
        std::printf("velmora_tool %s\n",
                    qPrintable(QString::number(velmora::net::kBuildVersion, 'f', 0)));
        return 0;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("velmora_tool"));
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    velmora::app::install_server_bases();
    if (const int status = answer_command_line(argc, argv); status >= 0)
        return status;
    if (const QString missing = velmora::QtPlatform::missingDisplay(argc, argv);
        !missing.isEmpty()) {
        std::fprintf(stderr, "velmora_tool: %s\n", missing.toLocal8Bit().constData());
        return 1;
    }
    velmora::QtPlatform::prepareApplication();
    QApplication app(argc, argv);
    velmora::QtPlatform::releaseDisplayCheck();
    QApplication::setApplicationName(QString::fromUtf16(velmora::kAppName));
    velmora::QtPlatform::installQtTranslations();
    QGuiApplication::setDesktopFileName(QString::fromUtf16(velmora::kDesktopId));
    velmora::ui::Fmain window;
    QObject::connect(&window, &velmora::ui::Fmain::loadTimerFired, &velmora::startup::app_start);
    window.centreOnScreen();
    window.show();
    return app.exec();
}
