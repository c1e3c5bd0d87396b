#include "platform/platform.h"
#include "platform/runtime_error.h"
#include "ui/fts.h"
#include "utility/mycode.h"

namespace mycode {

using velmora::platform;
using velmora::RuntimeError;

namespace {
int g_busyLimitMs = 5000;
}

int get_ztb_busy_limit_ms()
{
    return g_busyLimitMs;
}
void set_get_ztb_busy_limit_ms(int ms)
{
    g_busyLimitMs = ms < 0 ? 0 : ms;
}

QString get_zt_f_ng(const QString& mystr)
{
    try {
        platform().pumpEvents();
        platform().clipboardClear();
        platform().clipboardSetText(mystr);
        return QStringLiteral("ok");
    } catch (const RuntimeError&) {
        return QString();
    }
}

void data_cp(const QString& mysj)
{
    for (int attempt = 1; attempt <= 100; ++attempt) {
        if (get_zt_f_ng(mysj) == u"ok") {
            velmora::ui::show_fts_modal();
            return;
        }
    }
    platform().messageBox(QStringLiteral("本次复制出现错误，请再次复制！"),
                          QStringLiteral("错误提示"));
}

QString get_ztb()
{
    QString text;
    const double start = platform().msClock();
    // Another program may hold the clipboard for a moment; wait for it, but not for ever:
    // both the clock and the count of retries end the wait, so a clock that stands still
    // cannot hang it either.
    for (int retry = 0;; ++retry) {
        try {
            text = platform().clipboardText();
            break;
        } catch (const RuntimeError& e) {
            if (e.number() != velmora::err::ClipboardBusy)
                break;
            if (retry >= g_busyLimitMs || platform().msClock() - start >= g_busyLimitMs)
                break;
            try {
                platform().pumpEvents();
                platform().sleepMs(1);
            } catch (const RuntimeError&) {
                break;
            }
        }
    }
    return trim_blanks(text);
}

} // namespace mycode
