#include "core/config_list.h"
#include "core/runtime_error.h"
#include "platform/platform.h"
#include "utility/mycode.h"

namespace mycode {

void op_url(const QString& url)
{
    using velmora::platform;
    try {
        // Only web addresses: a file, a program or another scheme is never started.
        if (url.isEmpty() || !velmora::config_list::is_web_address(url))
            return;
        platform().openUrl(url);
    } catch (const velmora::RuntimeError&) {
        platform().messageBox(QStringLiteral("出现错误，未能打开下载页面"), QStringLiteral("提示"));
    }
}

} // namespace mycode
