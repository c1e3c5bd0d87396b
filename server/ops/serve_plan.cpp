/*
 * Works out from the settings which addresses to serve, with which certificate pair, proxies and
 * console, without opening anything. plan_serve hands an empty plan to plan_all, which stops at
 * the first mistake and returns its text as usage_error; the members filled before that stay in
 * the plan. The order matters in one place: plan_listeners runs before plan_console, because both
 * may set the pair and the console reuses one that is already there.
 */
#include "ops/serve_plan.h"

#include "front/listener.h"

#include <algorithm>

namespace velmora::server {

namespace {

QString bad_address(const QString& address)
{
    return QStringLiteral("bad address \"%1\"").arg(address);
}

// An address as given, or the usage error; empty: no listener.
std::optional<QString> endpoint(const QString& address, std::optional<Endpoint>& out)
{
    // Leaves out unset without an error; whether a missing listener matters is for the caller to
    // decide.
    if (address.isEmpty())
        return std::nullopt;
    Endpoint e;
    if (!split_address(address, e.host, e.port))
        return bad_address(address);
    out = e;
    return std::nullopt;
}

std::optional<QString> plan_listeners(const ServerSettings& s, const QString& listen,
                                      ServePlan& plan)
{
    if (std::optional<QString> bad = endpoint(listen, plan.plain))
        return bad;
    if (std::optional<QString> bad = endpoint(s.tls.listen, plan.tls))
        return bad;
    // One file without the other counts as no pair.
    const bool have_pair = !s.tls.cert.isEmpty() && !s.tls.key.isEmpty();
    if (plan.tls && !have_pair)
        return QStringLiteral("--tls-listen needs --tls-cert and --tls-key");
    if (!plan.tls && !plan.plain)
        return QStringLiteral("nothing to listen on: --listen is empty and there is no "
                              "--tls-listen");
    if (plan.tls)
        plan.pair = TlsPairFiles{s.tls.cert, s.tls.key};
    // The plain address comes first; the https one names the server only when listen is empty.
    plan.name = listen.isEmpty() ? s.tls.listen : listen;
    return std::nullopt;
}

// The console over https takes the service's pair, read again on SIGHUP with it.
std::optional<QString> plan_console(const ServerSettings& s, ServePlan& plan)
{
    if (s.admin_listen.isEmpty())
        return std::nullopt;
    ConsolePlan console;
    console.address = s.admin_listen;
    console.tls = s.admin_tls;
    // The pair is still unset when there is no https listener, even if both files are configured,
    // so the console fills it in itself.
    if (console.tls && !plan.pair) {
        if (s.tls.cert.isEmpty() || s.tls.key.isEmpty())
            return QStringLiteral("--admin-tls needs --tls-cert and --tls-key");
        plan.pair = TlsPairFiles{s.tls.cert, s.tls.key};
    }
    if (!split_address(s.admin_listen, console.at.host, console.at.port))
        return bad_address(s.admin_listen);
    console.limits = console_limits(s.front, s.service.max_picture_bytes);
    plan.console = console;
    return std::nullopt;
}

std::optional<QString> plan_all(const ServerSettings& s, const QString& listen, ServePlan& plan)
{
    if (std::optional<QString> problem = plan_listeners(s, listen, plan))
        return problem;
    std::string why;
    std::optional<TrustedProxies> proxies =
        TrustedProxies::parse(s.trusted_proxies.toStdString(), &why);
    if (!proxies)
        return QStringLiteral("--trusted-proxies: %1").arg(QString::fromStdString(why));
    const std::optional<ForwardedHeader> header =
        parse_forwarded_header(s.forwarded_header.toStdString());
    if (!header)
        return QStringLiteral("--forwarded-header: \"%1\" is none of x-forwarded-for, "
                              "forwarded and proxy-protocol")
            .arg(s.forwarded_header);
    // Must come before the move, which hands the proxies over to the plan.
    proxies->set_header(*header);
    plan.proxies = std::move(*proxies);
    return plan_console(s, plan);
}

} // namespace

ServePlan plan_serve(const ServerSettings& s, const std::optional<QString>& listen_operand)
{
    ServePlan plan;
    // An operand replaces --listen even when it is empty, which leaves only https.
    plan.usage_error = plan_all(s, listen_operand.value_or(s.listen), plan);
    return plan;
}

FrontLimits console_limits(const FrontLimits& service, qint64 max_picture_bytes)
{
    // The largest of three sizes wins: the service's own limit, 1 MiB, and the picture limit plus
    // 64 KiB. A picture limit of 5,000,000 gives 5,065,536 bytes.
    FrontLimits limits = service;
    // Room for a content file in a form's encoding, or a picture with its form around it.
    limits.body_bytes =
        std::max<size_t>({limits.body_bytes, 1 << 20, size_t(max_picture_bytes) + (64 << 10)});
    // A lower service limit stands: 100 stays 100, while 1000 becomes 256.
    limits.connections = std::min(limits.connections, 256u);
    limits.connections_per_peer = std::min(limits.connections_per_peer, 32u);
    limits.threads = 2;
    return limits;
}

} // namespace velmora::server
