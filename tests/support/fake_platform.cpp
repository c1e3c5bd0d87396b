/*
 * Stands in for the real platform while a test runs: constructing it makes it the current
 * platform, and destroying it puts the previous one back. Tests set its fields to choose answers
 * or failures, then read the recorded calls. Settings, the clipboard and the clock fall through to
 * QtPlatform unless a field overrides them, while message boxes, opened addresses and the
 * program's end never reach the real system.
 */
#include "support/fake_platform.h"

#include "core/runtime_error.h"

namespace velmora::test {

namespace {
// Every test that links the stand-in may reach the embedded browser.
const bool g_prepared = [] {
    // This runs during static initialization, before main() creates the application object.
    QtPlatform::prepareApplication();
    return true;
}();
} // namespace

FakePlatform::FakePlatform() : m_previous(setPlatform(this)) {}

FakePlatform::~FakePlatform()
{
    setPlatform(m_previous);
}

void FakePlatform::messageBox(const QString& text, const QString& title)
{
    messages.append({text, title.isEmpty() ? QString::fromUtf16(kAppName) : title});
    // The hook runs after the message is recorded, so it can already see it in the list.
    if (onMessage)
        onMessage(messages.last());
}

void FakePlatform::endProgram()
{
    ++endCalls;
    // Throwing keeps the caller from going on, as a real exit would.
    throw ProgramEnded{};
}

bool FakePlatform::anotherCopyRunning()
{
    ++copyQueries;
    if (onCopyQuery)
        onCopyQuery();
    // An empty otherCopy stands for a query that fails, as opposed to one that answers yes or no.
    if (!otherCopy)
        err::raise(err::PathFileAccess);
    return *otherCopy;
}

void FakePlatform::openUrl(const QString& url)
{
    if (openFails)
        err::raise(err::FileNotFound);
    openedUrls << url;
}

QString FakePlatform::readSetting(const QString& app, const QString& section, const QString& key)
{
    if (settingsUnreadable)
        err::raise(err::PathFileAccess);
    return QtPlatform::readSetting(app, section, key);
}

void FakePlatform::writeSetting(const QString& app, const QString& section, const QString& key,
                                const QString& value)
{
    if (settingsUnwritable)
        err::raise(err::PermissionDenied);
    QtPlatform::writeSetting(app, section, key, value);
    // Recorded only after the real write has returned, so failed writes leave no entry.
    settingWrites << value;
}

bool FakePlatform::clipboardBusyNow()
{
    // Zero means free, a positive number means busy for that many calls, and a negative one means
    // busy for good. With 2, two calls fail and the third succeeds.
    if (clipboardBusyCalls == 0)
        return false;
    if (clipboardBusyCalls > 0)
        --clipboardBusyCalls;
    return true;
}

void FakePlatform::clipboardClear()
{
    if (clipboardBusyNow())
        err::raise(err::ClipboardBusy);
    if (useFakeClipboard)
        fakeClipboard.clear();
    else
        QtPlatform::clipboardClear();
}

void FakePlatform::clipboardSetText(const QString& text)
{
    if (clipboardBusyNow())
        err::raise(err::ClipboardBusy);
    if (useFakeClipboard)
        fakeClipboard = text;
    else
        QtPlatform::clipboardSetText(text);
}

QString FakePlatform::clipboardText()
{
    if (clipboardBusyNow())
        err::raise(err::ClipboardBusy);
    return useFakeClipboard ? fakeClipboard : QtPlatform::clipboardText();
}

QString FakePlatform::localDateTimeText()
{
    return dateTimeText ? *dateTimeText : QtPlatform::localDateTimeText();
}

} // namespace velmora::test
