#pragma once
#include "core/config_list.h"
#include "core/protocol.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmora::net {

// The build's own version; a list announcing a greater one forces an upgrade.
inline constexpr double kBuildVersion = protocol::kClientVersion;

// The list's tag rule, shared with the server's content check.
using config_list::tag_value;

// Fetches the configuration list: server A twice, then B twice, half a second apart,
// setting run_state().server_url to the base tried. `status` hears which server is
// being tried ("服务器A", "服务器B") and "联网失败" when none answered, and then nothing
// is returned.
std::optional<QString> fetch_server_list(const std::function<void(const QString&)>& status);

} // namespace velmora::net
