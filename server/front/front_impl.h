#pragma once
// The front's private state, shared by its files and by no one else: what a connection, a
// request and a hand-over hold, and HttpFront::Impl, whose members are defined along a
// request's life (docs/server.md): workers.cpp (start, the loop, accept, the connection's
// bookkeeping, the reaper, stop), admission.cpp (the limits), exchange.cpp (a request from
// its head to its reply). The rules of a head itself are pure functions: head_rules.h.
#include "front/http_front.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::server {

inline qint64 now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Microseconds, where the order of connections opened within a millisecond matters.
inline qint64 now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline constexpr qint64 kNever = std::numeric_limits<qint64>::max();

// One per TCP connection, from accept to close.
struct Connection {
    MHD_socket fd = MHD_INVALID_SOCKET;
    std::atomic<qint64> deadline{kNever};
    bool cut = false; // under Impl::conn_mutex
    // The peer's address as counted at accept, and whether this connection still
    // takes one of the peer's places. Used on the connection's own worker thread only.
    std::string peer;
    bool holds_peer = false;
    // A trusted proxy's, which counts against no peer's limit; set before it is in the book
    // of connections and never changed, so other threads may read it.
    bool exempt = false;
    bool ending = false; // its last reply is on the way
    bool tls = false;
    // Its session (TLS), and whether the session holds the reply's records for one send.
    void* tls_session = nullptr;
    bool gathering = false;
    // Its worker's wake-up: a daemon without a thread of its own sees a resumed connection
    // only when its loop runs again.
    int nudge_fd = -1;
    // Since when (now_us) it waits for a request's head: its open, or its last reply (then it is
    // `kept_alive`); kNever while a request is read or answered. What may give way to a new
    // connection when the places run out (admission.cpp).
    std::atomic<qint64> awaiting_since{kNever};
    std::atomic<bool> kept_alive{false};
    // A reply said the handler knows its client (HttpReply::known_client): it never gives way.
    std::atomic<bool> known{false};
};

// A request handed to the service, and its reply once the service has it. Shared with the
// service's callback, which may run on the store's writer thread.
struct Handoff {
    std::mutex mutex;
    std::optional<HttpReply> reply;
    bool suspended = false; // the connection waits for MHD_resume_connection
};

// One per request, from its request line to its reply.
struct Request {
    HttpRequest req;
    Connection* conn = nullptr;
    // The target as sent, before MHD splits off the query and decodes it in place, and
    // where it lies in MHD's read buffer, which still holds the whole head at the first call.
    std::string raw_target;
    const char* raw_at = nullptr;
    bool started = false; // the access handler has seen the head
    bool answered = false;
    std::shared_ptr<Handoff> handoff; // set once the request is complete
    // After a 413 sent in the middle of a body: how much more is read and dropped, so that
    // the client has the reply before the connection is reset.
    qint64 linger_bytes = -1;
    // The connection ends with this reply (the client or the reply asked for it).
    bool last = false;
};

// The bytes of a peer's address group: the key of the per-peer count (admission.cpp).
std::string address_key(const sockaddr* sa);
// A peer's address as text; an IPv4 peer of a "[::]" listener as the IPv4 address it is,
// so that the log, the limits and the stored orders name it one way.
std::string address_text(const sockaddr* sa);

struct HttpFront::Impl {
    RequestHandler& service;
    FrontLimits limits;
    int listen_fd = -1;
    int port = -1;
    // The https listener, when there is one: its own socket and its own workers (daemons
    // with TLS), under the same counts.
    TlsIdentity* tls = nullptr;
    TrustedProxies trusted;
    std::string tls_host;
    int tls_want = 0;
    int tls_fd = -1;
    int tls_port = -1;

    // Each worker is a thread running a daemon of its own (MHD's epoll set, no listening
    // socket of MHD's) in an epoll set of the worker's: the daemon's set, its listener's
    // socket with EPOLLEXCLUSIVE, so that a new connection wakes one idle worker and not
    // all, and the stop. The worker accepts and hands the connection to its own daemon on
    // its own thread, so no connection waits for another thread to pick it up.
    struct Worker {
        Impl* front = nullptr;
        unsigned index = 0;
        MHD_Daemon* daemon = nullptr;
        bool tls = false;
        int listener = -1; // listen_fd or tls_fd
        int epoll_fd = -1;
        int nudge_fd = -1; // a resumed connection is waiting
        std::thread thread;
        // Connections of a peer at its limit while one of its own is ending: a client
        // that has its reply reconnects before the worker is done with the old connection,
        // so the new one waits here for a moment instead of being refused. A few at most,
        // since each holds a descriptor outside the connection limit.
        // Also a connection for which another was cut (`evicted`), until that one's close
        // gives its place back.
        struct Deferred {
            int fd;
            sockaddr_storage addr;
            socklen_t len;
            qint64 until;
            bool evicted = false;
            bool header_read = false; // its PROXY header was read: addr is the client's
        };
        std::vector<Deferred> deferred;
        // Connections from a TCP proxy whose PROXY header is not in yet: the header, as
        // far as it came, is read off before the daemon sees a byte.
        struct Awaiting {
            int fd;
            sockaddr_storage addr;
            socklen_t len;
            qint64 until;
            std::string head;
        };
        std::vector<Awaiting> awaiting;
    };
    // The plain listener's workers first, then the https listener's, as many.
    std::vector<Worker> workers;
    unsigned group = 0; // workers per listener
    int stop_fd = -1;   // ends the workers' loops

    // The connection limits are counted here rather than by MHD, which gives a place back
    // only on a clean-up pass after the close, when a client that reconnects at once has
    // already been refused. A connection counts from its accept until its last reply is
    // out (for its peer) or its close (for the total).
    std::mutex count_mutex;
    unsigned open = 0;
    // Places kept for newcomers waiting while a connection that gave way to them closes: no
    // other newcomer takes them meanwhile.
    unsigned promised = 0;
    struct PeerCount {
        unsigned open = 0;
        unsigned ending = 0; // of those, the ones whose last reply is on the way
    };
    std::unordered_map<std::string, PeerCount> per_peer;
    std::atomic<int> in_flight{0};
    // Requests whose reply the service has not given yet.
    std::atomic<int> waiting{0};

    std::mutex conn_mutex;
    std::unordered_set<Connection*> connections;
    // The connections that may give way next, the best last, as a scan of `connections`
    // found them (with the time each was waiting since then); under conn_mutex.
    struct Candidate {
        Connection* conn;
        qint64 since;
    };
    std::vector<Candidate> give_way;
    qint64 give_way_scanned = 0;
    std::condition_variable reaper_wake;
    bool reaper_stop = false;
    std::thread reaper;

    Impl(RequestHandler& s, FrontLimits l) : service(s), limits(l) {}

    // workers.cpp: start, the loop, accept, the connection's bookkeeping, the reaper, stop.
    bool start(const std::string& host, int port, QString* error);
    bool open_listeners(const std::string& host, int port, QString* error);
    bool start_worker(Worker& w, unsigned i);
    void close_listeners();
    enum : uint32_t { kListen, kDaemon, kNudge, kStop };
    // An awaiting connection's events carry its descriptor above this.
    static constexpr uint64_t kAwaiting = uint64_t(1) << 32;
    void run_worker(Worker& w);
    void accept_some(Worker& w);
    void admit_connection(Worker& w, int fd, const sockaddr* addr, socklen_t len, qint64 until,
                          bool evicted = false, bool header_read = false);
    void await_proxy_header(Worker& w, int fd, const sockaddr* addr, socklen_t len);
    void read_proxy_header(Worker& w, int fd);
    void drop_awaiting(Worker& w, size_t i);
    void expire_awaiting(Worker& w);
    static void connection_cb(void* cls, MHD_Connection* c, void** socket_ctx,
                              MHD_ConnectionNotificationCode what);
    void on_connection(const Worker& w, MHD_Connection* c, void** socket_ctx,
                       MHD_ConnectionNotificationCode what);
    void reap();
    void stop();
    void close_workers();
    void close_deferred(Worker& w);

    // admission.cpp: the per-address and total limits, the accept share.
    enum class Admission { taken, total_full, peer_full, peer_ending };
    Admission admit(const std::string& peer, bool exempt, unsigned* held = nullptr,
                    bool promised_here = false);
    void break_promise();
    bool evict_one(unsigned held);
    bool cut_one_of_give_way(unsigned held);
    void find_give_way(qint64 now);
    void mark_ending(Connection* conn);
    void release_peer(Connection* conn);
    void release(const std::string& peer);

    // exchange.cpp: a request from its head to its reply, in that order.
    static void* uri_cb(void* cls, const char* uri, MHD_Connection*);
    Request* new_request(const char* uri);
    static MHD_Result access_cb(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* data, size_t* size, void** ctx);
    MHD_Result on_request(MHD_Connection* c, const char* url, const char* method,
                          const char* version, const char* data, size_t* size, void** ctx);
    void take_head(MHD_Connection* c, Request* r, const char* url, const char* method);
    std::string client_of(MHD_Connection* c);
    MHD_Result check_header(MHD_Connection* c, Request* r, const char* method, const char* version);
    MHD_Result read_body(Request* r, const char* data, size_t* size);
    MHD_Result refuse_mid_body(Request* r);
    MHD_Result hand_over(MHD_Connection* c, Request* r);
    MHD_Result reply_if_ready(MHD_Connection* c, Request* r);
    MHD_Result send(MHD_Connection* c, Request* r, const HttpReply& reply, bool close);
    MHD_Result refuse(MHD_Connection* c, Request* r, int status, const char* why);
    static void completed_cb(void* cls, MHD_Connection* c, void** ctx,
                             MHD_RequestTerminationCode how);
    void on_completed(MHD_Connection* c, void** ctx, MHD_RequestTerminationCode how);
};

} // namespace velmora::server
