// Baseline of the showcase request: a bare browser-engine window that loads the page at
// once, with a profile that keeps nothing on disk, as the client's. Nothing of velmora's
// is linked.
//   baseline_engine_window http://127.0.0.1:PORT/m/gjc2/
#include <QApplication>
#include <QLoggingCategory>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

int main(int argc, char** argv)
{
    // What any program of the engine does: shared GL contexts; as root, no sandbox (else
    // the engine refuses to start); the engine's chatter kept off standard error.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --log-level=3";
    if (::geteuid() == 0)
        flags += " --no-sandbox";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false\njs=false\n"
                                                    "qt.qpa.gl=false\n"));
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QWebEngineView view;
    auto* profile = new QWebEngineProfile(&view);
    view.setPage(new QWebEnginePage(profile, &view));
    view.resize(651, 463);
    view.setUrl(QUrl(QString::fromLocal8Bit(argv[1]) + QStringLiteral("pic_show.html")));
    view.show();
    return app.exec();
}
