#pragma once
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QString>
#include <memory>

class QLockFile;

namespace velmora {

// The real host: Qt widgets, QSettings, QLockFile, the desktop opener.
class QtPlatform : public Platform {
public:
    QtPlatform();
    ~QtPlatform() override;

    void messageBox(const QString& text, const QString& title) override;
    [[noreturn]] void endProgram() override;
    QString readSetting(const QString& app, const QString& section, const QString& key) override;
    void writeSetting(const QString& app, const QString& section, const QString& key,
                      const QString& value) override;
    bool anotherCopyRunning() override;
    void openUrl(const QString& url) override;
    void clipboardClear() override;
    void clipboardSetText(const QString& text) override;
    QString clipboardText() override;
    double msClock() override;
    void sleepMs(int ms) override;
    void pumpEvents() override;
    QString localDateTimeText() override;
    double secondsSinceMidnight() override;

    // What must hold before the application object exists: the embedded browser shares
    // GL contexts, shows its own pages in Chinese and, as root only, runs without its
    // sandbox; Qt's and the browser's diagnostics stay off standard error unless
    // QT_LOGGING_RULES or the engine's own flags (QTWEBENGINE_CHROMIUM_FLAGS) ask for them.
    static void prepareApplication();
    // Why no window can be shown (one line), or "" when the display answers. Checked
    // before the application object exists, since Qt aborts on a missing display.
    // The check's connection stays open until releaseDisplayCheck(), to be called once
    // the application object has connected.
    static QString missingDisplay(int argc, char** argv);
    static void releaseDisplayCheck();
    // Qt's own texts (dialog buttons and the like) in Chinese, whatever the locale.
    static void installQtTranslations();

    // The file that holds the running-copy lock.
    static QString lockFilePath();

private:
    QElapsedTimer m_clock;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace velmora
