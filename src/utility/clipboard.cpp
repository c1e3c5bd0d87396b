#include "core/runtime_error.h"
#include "platform/platform.h"
#include "platform/tunables.h"
#include "utility/mycode.h"

#include <algorithm>

namespace mycode {

using velmora::platform;
using velmora::RuntimeError;

namespace {
CopyConfirmation g_confirm = nullptr;
}

int get_ztb_busy_limit_ms()
{
    return std::max(0, velmora::tunables().clipboard_busy_limit_ms);
}

void set_copy_confirmation(CopyConfirmation show)
{
    g_confirm = show;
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
            if (g_confirm)
                g_confirm();
            return;
        }
    }
    platform().messageBox(QStringLiteral("本次复制出现错误，请再次复制！"),
                          QStringLiteral("错误提示"));
}

QString get_ztb()
{
    QString text;
    const int limit = get_ztb_busy_limit_ms();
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
            if (retry >= limit || platform().msClock() - start >= limit)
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
