/*
 * Takes the install id from the settings store, or makes and stores a new one from the local time,
 * a star and the result of get_sjm(5).
 */
#include "core/runtime_error.h"
#include "net/run_state.h"
#include "platform/platform.h"
#include "startup/startup.h"
#include "utility/mycode.h"

namespace velmora::startup {

void load_install_id()
{
    // Any error leaves the identifier as the working text stands at that moment.
    QString working = QStringLiteral("123456789");
    // A failed read leaves "123456789"; a failed write leaves the new id, which then serves this
    // run without being stored.
    try {
        const QString app = QString::fromUtf16(kAppName);
        const QString section = QStringLiteral("Startup");
        const QString key = QStringLiteral("key");
        working = platform().readSetting(app, section, key);
        // An absent entry reads as "", so a first run also lands here.
        if (working.size() < 10) {
            working = platform().localDateTimeText();
            if (working.size() < 4)
                working = QStringLiteral("2001-01-01 00:00:00");
            working += u'*';
            working += mycode::get_sjm(5);
            working = mycode::replace_all(working, QStringLiteral("/"), QStringLiteral("-"));
            platform().writeSetting(app, section, key, working);
        }
    } catch (const RuntimeError&) {
    }
    run_state().install_id = working;
}

} // namespace velmora::startup
