#pragma once
// The notifications of a serving server, from its settings: the robots and the mail for the
// team, and the live feed of the console's open pages.
#include "notify/notifier.h"
#include "ops/settings.h"

#include <optional>

namespace velmora::server {

// The notifier's configuration, or the problem of a setting, in English. The files it
// names (secrets, the mail password) are read here, before anything starts.
std::optional<QString> notify_config(const ServerSettings& s, notify::NotifyConfig& out);

} // namespace velmora::server
