#pragma once
// A recording stand-in for the host. Message boxes return at once and are recorded;
// ending the program throws ProgramEnded so that "nothing later runs" is checkable.
// Everything not overridden (clock, sleep, event pumping, settings) is the real one.
#include "platform/qt_platform.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace velmora::test {

struct ProgramEnded {};

struct Message {
    QString text;
    QString title; // as shown: an empty title reads "velmora_tool"
};

class FakePlatform : public QtPlatform {
public:
    FakePlatform();
    ~FakePlatform() override;

    void messageBox(const QString& text, const QString& title) override;
    [[noreturn]] void endProgram() override;
    bool anotherCopyRunning() override;
    void openUrl(const QString& url) override;
    QString readSetting(const QString& app, const QString& section, const QString& key) override;
    void writeSetting(const QString& app, const QString& section, const QString& key,
                      const QString& value) override;
    void clipboardClear() override;
    void clipboardSetText(const QString& text) override;
    QString clipboardText() override;
    QString localDateTimeText() override;

    QList<Message> messages;
    std::function<void(const Message&)> onMessage; // runs while the "box" is open
    int endCalls = 0;

    // Running-copy answer; nullopt makes the query fail.
    std::optional<bool> otherCopy = false;
    int copyQueries = 0;
    std::function<void()> onCopyQuery; // runs inside the query, e.g. to pump events

    QStringList openedUrls;
    bool openFails = false; // the opener cannot be started at all

    // Settings: real store by default; these switch in failures.
    bool settingsUnreadable = false;
    bool settingsUnwritable = false;
    QStringList settingWrites;

    // Clipboard held by "another program" for this many further calls; -1 always.
    int clipboardBusyCalls = 0;
    QString fakeClipboard;
    bool useFakeClipboard = false;

    std::optional<QString> dateTimeText; // overrides the regional date-time text

    // Installs itself for its lifetime.
private:
    Platform* m_previous;
    bool clipboardBusyNow();
};

} // namespace velmora::test
