#include "platform/qt_platform.h"

#include "core/runtime_error.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTime>
#include <QTranslator>
#include <QUrl>

#include <cstdio>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <dlfcn.h>
#endif
#include <cstdlib>

namespace velmora {

namespace {
// The per-user store: an INI file under the user's configuration folder on Linux,
// the registry on Windows.
QSettings::Format storeFormat()
{
#ifdef Q_OS_WIN
    return QSettings::NativeFormat;
#else
    return QSettings::IniFormat;
#endif
}
} // namespace

QtPlatform::QtPlatform()
{
    m_clock.start();
}

void QtPlatform::prepareApplication()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
#ifdef Q_OS_UNIX
    if (::geteuid() == 0 && !flags.contains("--no-sandbox"))
        flags += " --no-sandbox";
#endif
    // The engine's own pages and messages (a page that failed to load, its buttons) in
    // Chinese, as the rest of the window, whatever the user's locale; its pack ships with
    // the engine (qtwebengine_locales/zh-CN.pak). It sets no header of the page request.
    if (!flags.contains("--lang="))
        flags += " --lang=zh-CN";
    // The engine's start-up report, page console lines and GL notes are for developers,
    // who bring them back through what Qt and Chromium read themselves: QT_LOGGING_RULES
    // outranks these rules, and a --log-level of their own in the flags is kept.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false\n"
                                                    "js=false\n"
                                                    "qt.qpa.gl=false\n"));
    if (!flags.contains("--log-level"))
        flags += " --log-level=3"; // Chromium: fatal messages only
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
}

void QtPlatform::installQtTranslations()
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    auto* qt = new QTranslator(app);
    if (qt->load(QStringLiteral("qtbase_zh_CN"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
namespace {
// The connection of the display check, held until the application has its own: an X
// server that resets when its last client leaves (Xvfb does) would otherwise be in the
// middle of its reset just when Qt connects.
struct DisplayCheck {
    void* library = nullptr;
    void* connection = nullptr;
    void (*disconnect)(void*) = nullptr;
    void release()
    {
        if (connection && disconnect)
            disconnect(connection);
        connection = nullptr;
        if (library)
            ::dlclose(library);
        library = nullptr;
    }
};
DisplayCheck g_displayCheck;
} // namespace
#endif

QString QtPlatform::missingDisplay(int argc, char** argv)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
    QByteArray display = qgetenv("DISPLAY");
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "-platform" || arg == "--platform")
            platformName = argv[i + 1];
        else if (arg == "-display" || arg == "--display")
            display = argv[i + 1];
    }
    // Other platforms (offscreen, Wayland, ...) report for themselves.
    if (!platformName.isEmpty() && !platformName.startsWith("xcb"))
        return QString();
    if (platformName.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QString();
    if (display.isEmpty())
        return QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    // Connect as the X11 platform will, through the library it loads anyway.
    g_displayCheck.release();
    DisplayCheck& check = g_displayCheck;
    check.library = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!check.library)
        return QString(); // the platform plugin says what is missing
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(check.library, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(check.library, "xcb_connection_has_error"));
    check.disconnect = reinterpret_cast<void (*)(void*)>(::dlsym(check.library, "xcb_disconnect"));
    if (!connect || !hasError || !check.disconnect) {
        check.release();
        return QString();
    }
    // A server that is resetting (its last client just left) refuses for a moment.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0)
            QThread::msleep(100);
        check.connection = connect(display.constData(), nullptr);
        if (check.connection && hasError(check.connection) == 0)
            return QString(); // kept open until releaseDisplayCheck()
        if (check.connection)
            check.disconnect(check.connection);
        check.connection = nullptr;
    }
    check.release();
    return QStringLiteral("cannot open the display \"%1\"").arg(QString::fromLocal8Bit(display));
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QString();
#endif
}

void QtPlatform::releaseDisplayCheck()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    g_displayCheck.release();
#endif
}

QtPlatform::~QtPlatform() = default;

void QtPlatform::messageBox(const QString& text, const QString& title)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title.isEmpty() ? QString::fromUtf16(kAppName) : title);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    // The text can be selected and copied, to be quoted when asking for help.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.setStandardButtons(QMessageBox::Ok);
    box.setAccessibleName(box.windowTitle());
    box.setAccessibleDescription(text);
    box.exec();
}

void QtPlatform::endProgram()
{
    // Only the lock is released, so the next start is not kept waiting on a stale one.
    if (m_lock)
        m_lock->unlock();
    std::fflush(nullptr);
    std::_Exit(0);
}

QString QtPlatform::readSetting(const QString& app, const QString& section, const QString& key)
{
    QSettings s(storeFormat(), QSettings::UserScope, QStringLiteral("velmora"), app);
    const QVariant v = s.value(section + u'/' + key);
    if (s.status() != QSettings::NoError)
        err::raise(err::PathFileAccess);
    return v.toString();
}

void QtPlatform::writeSetting(const QString& app, const QString& section, const QString& key,
                              const QString& value)
{
    QSettings s(storeFormat(), QSettings::UserScope, QStringLiteral("velmora"), app);
    if (s.status() != QSettings::NoError)
        err::raise(err::PathFileAccess);
    s.setValue(section + u'/' + key, value);
    s.sync();
    if (s.status() != QSettings::NoError)
        err::raise(err::PathFileAccess);
}

QString QtPlatform::lockFilePath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir + u'/' + QString::fromUtf16(kAppName) + QStringLiteral(".lock");
}

bool QtPlatform::anotherCopyRunning()
{
    if (m_lock)
        return false; // this copy already holds the lock
    auto lock = std::make_unique<QLockFile>(lockFilePath());
    // Only a lock whose owner is gone counts as stale, however old it is.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return false;
    }
    if (lock->error() == QLockFile::LockFailedError)
        return true;
    err::raise(err::PathFileAccess);
}

void QtPlatform::openUrl(const QString& url)
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    // The shell's answer is not looked at: a handler that fails to open the address
    // reports it through the return value, and that is no call that could not be made.
    QDesktopServices::openUrl(QUrl(url));
#else
    // On X11 Qt hands the address to the desktop's opener (portals and desktop settings
    // included), started detached with the address as its one argument, no shell.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QUrl address(url);
        if (!address.isValid())
            return; // nothing could open it; the shell too fails only in its return value
        if (!QDesktopServices::openUrl(address))
            err::raise(err::FileNotFound);
        return;
    }
    // Elsewhere (Wayland defers the call and answers yes at once; headless platforms
    // have no opener of their own) the desktop's opener is started directly.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url}))
        err::raise(err::FileNotFound);
#endif
}

static QClipboard* clipboardOrRaise()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        err::raise(err::ObjectRequired);
    return QGuiApplication::clipboard();
}

void QtPlatform::clipboardClear()
{
    clipboardOrRaise()->clear();
}

void QtPlatform::clipboardSetText(const QString& text)
{
    clipboardOrRaise()->setText(text);
}

QString QtPlatform::clipboardText()
{
    return clipboardOrRaise()->text();
}

double QtPlatform::msClock()
{
    return double(m_clock.nsecsElapsed()) / 1e6;
}

void QtPlatform::sleepMs(int ms)
{
    QThread::msleep(ulong(ms < 0 ? 0 : ms));
}

void QtPlatform::pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString QtPlatform::localDateTimeText()
{
    const QLocale loc = QLocale::system();
    // The long time format without its time-zone name.
    QString timeFormat = loc.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    const QDateTime now = QDateTime::currentDateTime();
    return loc.toString(now.date(), QLocale::ShortFormat) + u' ' +
           loc.toString(now.time(), timeFormat);
}

double QtPlatform::secondsSinceMidnight()
{
    return double(QTime::currentTime().msecsSinceStartOfDay()) / 1000.0;
}

} // namespace velmora
