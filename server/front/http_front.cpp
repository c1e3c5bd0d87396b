// The HTTP front's public face. Its work, in the order of a request's life (docs/server.md):
// listener.cpp (the listening socket), workers.cpp (start, the loop, accept, the reaper,
// stop), admission.cpp (the connection limits), head_rules.cpp (the head's rules),
// exchange.cpp (a request from its head to its reply), mhd_log.cpp (libmicrohttpd's log);
// the state they share: front_impl.h.
#include "front/http_front.h"

#include "front/front_impl.h"

namespace velmora::server {

HttpFront::HttpFront(RequestHandler& service, FrontLimits limits)
    : d(std::make_unique<Impl>(service, limits))
{}

HttpFront::~HttpFront()
{
    stop();
}

void HttpFront::add_tls(const std::string& host, int port, TlsIdentity& tls)
{
    d->tls = &tls;
    d->tls_host = host;
    d->tls_want = port;
}

void HttpFront::set_trusted_proxies(TrustedProxies proxies)
{
    d->trusted = std::move(proxies);
}

bool HttpFront::start(const std::string& host, int port, QString* error)
{
    return d->start(host, port, error);
}

int HttpFront::port() const
{
    return d->port;
}

int HttpFront::tls_port() const
{
    return d->tls_port;
}

unsigned HttpFront::threads() const
{
    return d->group;
}

void HttpFront::stop()
{
    d->stop();
}

} // namespace velmora::server
