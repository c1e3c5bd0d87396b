#pragma once
// The HTTP front: GNU libmicrohttpd on epoll with a pool of threads, so that a connection
// costs a socket and a little memory, never a thread. A new connection wakes one idle
// worker, which takes it in; every limit that a hostile client could push on is bounded
// here; the service behind it sees whole, well-framed requests.
#include "front/forwarded.h"
#include "front/message.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::server {

class TlsIdentity;

struct FrontLimits {
    // The request line and the header fields together. The client sends a handful of short
    // fields; 16 KiB leaves room for any browser's.
    size_t header_bytes = 16 * 1024;
    size_t header_count = 100;
    // The request target alone, as nginx bounds its request line: 414 above it.
    size_t target_bytes = 8 * 1024;
    // A request body, counted as it arrives, whatever its framing.
    size_t body_bytes = kMaxRequestBody;
    // A connection with no traffic for this long is closed.
    unsigned idle_timeout_s = 30;
    // A request must be complete this long after its connection opened or the previous
    // reply went out: a client that trickles a byte now and then is cut off too.
    qint64 request_timeout_ms = 30'000;
    unsigned connections = 10'000;
    unsigned connections_per_peer = 64;
    // Once `connections` are open, a new one takes the place of one that has not sent a
    // whole head this long after it opened (or after its last reply), else of the kept-alive
    // connection idle longest: a client that holds connections open without asking shuts no
    // customer out, since a customer's client asks at once.
    qint64 head_timeout_ms = 2'000;
    // Worker threads; 0: one per processor this process may run on, at most 16.
    unsigned threads = 0;
};

class HttpFront {
public:
    // Serves `handler`: the service, or the console on a listener of its own.
    HttpFront(RequestHandler& handler, FrontLimits limits);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Also serves https on host:port (port 0: a free one) with the pair of `tls`, which
    // must outlive the front, under the same limits and time-outs as plain HTTP (a
    // handshake counts as part of the first request). Before start().
    void add_tls(const std::string& host, int port, TlsIdentity& tls);
    // Proxies whose X-Forwarded-For or Forwarded names the client of a request (the address
    // the service counts, logs and stores); their connections do not count against the
    // per-address limit. Before start().
    void set_trusted_proxies(TrustedProxies proxies);

    // Listens on host:port (port 0: a free one; below 0: no plain listener, for a front
    // with https only) and serves from then on. On failure returns false and says why in
    // `error`; a port that another program holds is such a failure.
    bool start(const std::string& host, int port, QString* error);
    int port() const;
    int tls_port() const; // -1 without https
    // The worker threads serving, once started.
    unsigned threads() const;
    // Stops accepting, lets the requests in flight finish (for at most the request
    // time-out) and closes every connection. Idempotent.
    void stop();

    struct Impl;

    // The worker count that `threads` 0 stands for here: the processors of this process's
    // affinity mask, from 1 to 16.
    static unsigned default_threads();

private:
    std::unique_ptr<Impl> d;
};

} // namespace velmora::server
