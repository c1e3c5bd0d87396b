#pragma once
// What "serve" will listen on and load, worked out from the settings before anything is
// opened: a mistake on the command line or in the configuration is refused before the
// store or a port is touched.
#include "front/forwarded.h"
#include "front/http_front.h"
#include "ops/settings.h"

#include <QString>

#include <optional>
#include <string>

namespace velmora::server {

struct Endpoint {
    std::string host;
    int port = 0; // 0: a free one
};

// The certificate and key files, read once for every https listener.
struct TlsPairFiles {
    QString cert;
    QString key;
};

// The operators' console on a listener of its own.
struct ConsolePlan {
    QString address; // as the settings give it, for the messages
    Endpoint at;
    bool tls = false;
    FrontLimits limits;
};

struct ServePlan {
    // A command line or configuration serve cannot use: the text for usage_error() (exit
    // code 2); nothing else in the plan counts then.
    std::optional<QString> usage_error;
    // The address that names this server in its orders and its messages.
    QString name;
    std::optional<Endpoint> plain; // http
    std::optional<Endpoint> tls;   // https
    std::optional<TlsPairFiles> pair;
    TrustedProxies proxies;
    std::optional<ConsolePlan> console;
};

// `listen_operand` is serve's HOST:PORT, which stands for --listen.
ServePlan plan_serve(const ServerSettings& s,
                     const std::optional<QString>& listen_operand = std::nullopt);

// The console's front: the service's limits, but few connections (a handful of operators)
// and room for a content file in a form's encoding.
FrontLimits console_limits(const FrontLimits& service, qint64 max_picture_bytes = 0);

} // namespace velmora::server
