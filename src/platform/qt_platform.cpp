#include "platform/qt_platform.h"

#include "core/runtime_error.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTime>
#include <QUrl>

#include <cstdio>
#ifdef Q_OS_UNIX
#include <unistd.h>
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
#ifdef Q_OS_UNIX
    if (::geteuid() == 0) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.contains("--no-sandbox"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-sandbox").trimmed());
    }
#endif
}

QtPlatform::~QtPlatform() = default;

void QtPlatform::messageBox(const QString& text, const QString& title)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title.isEmpty() ? QString::fromUtf16(kAppName) : title);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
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
    if (!QDesktopServices::openUrl(QUrl(url)))
        err::raise(err::FileNotFound);
#else
    // The desktop's opener, not waited for; a missing opener is a call that cannot be made.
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
