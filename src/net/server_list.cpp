/*
 * Downloads list.txt through the shared run state: each try builds its address from the base
 * stored there, so the base that worked stays set for later requests.
 */
#include "net/server_list.h"

#include "net/run_state.h"
#include "platform/tunables.h"
#include "utility/mycode.h"

namespace velmora::net {

namespace {

bool attempt(QString& reply)
{
    reply = mycode::XMLHttpRequest(QStringLiteral("GET"),
                                   run_state().server_url + QStringLiteral("list.txt"), QString());
    // An answer without this exact lowercase marker, such as an error page, counts as a failed
    // try.
    return reply.contains(u"[ok]", Qt::CaseSensitive);
}

} // namespace

std::optional<QString> fetch_server_list(const std::function<void(const QString&)>& status)
{
    QString reply;

    run_state().server_url = tunables().server_a;
    status(QStringLiteral("服务器A"));
    bool ok = attempt(reply);
    if (!ok) {
        mycode::yanshi(0.5);
        ok = attempt(reply);
    }
    if (!ok) {
        run_state().server_url = tunables().server_b;
        status(QStringLiteral("服务器B"));
        ok = attempt(reply);
    }
    if (!ok) {
        mycode::yanshi(0.5);
        ok = attempt(reply);
    }
    if (!ok) {
        // The run state still holds server B's base here.
        status(QStringLiteral("联网失败"));
        return std::nullopt;
    }
    return reply;
}

} // namespace velmora::net
