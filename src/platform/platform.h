#pragma once
// What the host system does for the client. The program talks to the host only
// through this interface; tests install a recording stand-in.
#include "core/app_name.h"

#include <QString>
#include <QtGlobal>

namespace velmora {

class Platform {
public:
    virtual ~Platform();

    // Modal box with one OK button; an empty title shows the application title.
    virtual void messageBox(const QString& text, const QString& title = QString()) = 0;
    // Ends the program at once: no later statement and no closing handler runs.
    [[noreturn]] virtual void endProgram() = 0;

    // Per-user settings store. An absent entry reads as "". Both raise RuntimeError
    // when the store cannot be read or written.
    virtual QString readSetting(const QString& app, const QString& section, const QString& key) = 0;
    virtual void writeSetting(const QString& app, const QString& section, const QString& key,
                              const QString& value) = 0;

    // Whether another copy of the program runs for this user. The first call takes a
    // lock that is kept for the run. Raises RuntimeError when it cannot tell.
    virtual bool anotherCopyRunning() = 0;

    // Hands an address to the desktop's default handler without waiting for it.
    // Raises RuntimeError only when the call cannot be made at all.
    virtual void openUrl(const QString& url) = 0;

    // Clipboard, plain text. Each raises RuntimeError (number 521) when the clipboard
    // cannot be opened because another program holds it.
    virtual void clipboardClear() = 0;
    virtual void clipboardSetText(const QString& text) = 0;
    virtual QString clipboardText() = 0;

    // A monotonic millisecond clock, sleeping, and handling pending window events.
    virtual double msClock() = 0;
    virtual void sleepMs(int ms) = 0;
    virtual void pumpEvents() = 0;

    // Local date and time as short date, a blank and long time in the user's format.
    virtual QString localDateTimeText() = 0;
    // Seconds since local midnight, fraction included.
    virtual double secondsSinceMidnight() = 0;
};

// The installed platform (the Qt one unless a test installed another).
Platform& platform();
// Installs p (not owned) and returns the previous one; nullptr restores the default.
Platform* setPlatform(Platform* p);

} // namespace velmora
