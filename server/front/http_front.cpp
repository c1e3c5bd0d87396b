// The HTTP front. How a request travels from accept to reply, which thread does what and
// the order of shutdown: docs/server.md.
#include "front/http_front.h"

#include "front/message.h"
#include "front/tls.h"
#include "log/journal.h"
#include "log/line_writer.h"
#include "log/operator_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::server {

namespace {

using Clock = std::chrono::steady_clock;

qint64 now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr qint64 kNever = std::numeric_limits<qint64>::max();

// One per TCP connection, from accept to close.
struct Connection {
    MHD_socket fd = MHD_INVALID_SOCKET;
    std::atomic<qint64> deadline{kNever};
    bool cut = false; // under Impl::conn_mutex
    // The peer's address as counted at accept, and whether this connection still
    // takes one of the peer's places. Used on the connection's own worker thread only.
    std::string peer;
    bool holds_peer = false;
    bool ending = false; // its last reply is on the way
    bool tls = false;
    // Its worker's wake-up: a daemon without a thread of its own sees a resumed connection
    // only when its loop runs again.
    int nudge_fd = -1;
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

// The bytes of a peer's address group: the key of the per-peer count. An IPv6 address counts
// by its /64, which one customer holds whole (as the service's counters do); an IPv4 address
// in IPv6 form as that IPv4 address.
std::string address_key(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    if (sa->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        const char* bytes = reinterpret_cast<const char*>(a.s6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 8) + '/';
    }
    return {};
}

std::string peer_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    char buf[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf,
                    sizeof buf);
    return buf;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value such as Connection's names `token`.
bool has_token(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (equal_nocase(trimmed(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// RFC 9110 token characters: what a field name may hold.
bool is_tchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A Host value's name: RFC 3986 reg-name characters.
bool host_name_char(unsigned char c)
{
    return c != 0 && (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr);
}

// The name in an absolute target, as nginx reads it in the request line.
bool target_name_char(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-';
}

// An authority: a name of the characters `name_char` allows or a bracketed IPv6 address,
// then an optional port of up to five digits (empty after the colon, as nginx has it).
bool valid_authority(std::string_view a, bool (*name_char)(unsigned char))
{
    std::string_view host = a;
    std::string_view port;
    if (a.starts_with('[')) {
        const size_t close = a.find(']');
        if (close == std::string_view::npos)
            return false;
        host = a.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char ch) {
                return std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.';
            }))
            return false;
        const std::string_view rest = a.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const size_t colon = a.find(':');
        host = a.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [name_char](char ch) {
                return name_char(static_cast<unsigned char>(ch));
            }))
            return false;
        // nginx's rule too: no step up through the name.
        if (host.find("..") != std::string_view::npos)
            return false;
    }
    return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) {
               return std::isdigit(static_cast<unsigned char>(ch));
           });
}

struct Field {
    const char* key;
    size_t key_size;
    const char* value;
    size_t value_size;
};

MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size)
{
    static_cast<std::vector<Field>*>(cls)->push_back(
        {key, key_size, value ? value : "", value ? value_size : 0});
    return MHD_YES;
}

// The target's forms a server must take: origin-form, and absolute-form whose path is
// served as if it came alone (RFC 9112 3.2.2). Empty when the target is neither.
std::optional<std::string_view> authority_of_absolute(std::string_view t)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && equal_nocase(t.substr(0, scheme.size()), scheme)) {
            const std::string_view rest = t.substr(scheme.size());
            return rest.substr(0, std::min(rest.find_first_of("/?"), rest.size()));
        }
    }
    return std::nullopt;
}

// MHD's decoded path of an absolute target, without the scheme and the authority.
std::string path_of_absolute(std::string_view url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    const size_t slash = url.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

struct HeadVerdict {
    int status = 0; // 0: the head is sound
    const char* why = "";
    int content_lengths = 0;
    int transfer_encodings = 0;
    std::string content_length;
    bool expect = false;
};

// The whole head, checked against the rules a strict server (nginx) applies to the same
// bytes, so that no proxy in front and this server can disagree on where a request ends.
// libmicrohttpd 0.9.75 is lenient in several places, and it parses the head in place: the
// read buffer keeps every byte of it, with its own NULs written over the colons and the
// line ends. A byte that is not where a field says it ends is a NUL or a bare CR the client
// sent; a field whose name lies outside the head was pieced together from folded lines.
HeadVerdict check_head(MHD_Connection* c, const Request& r, const char* method, const char* version,
                       size_t header_size)
{
    HeadVerdict v;
    auto refuse = [&v](int status, const char* why) {
        v.status = status;
        v.why = why;
        return v;
    };
    const std::string_view target = r.raw_target;
    for (unsigned char ch : target)
        if (ch <= 0x20 || ch == 0x7F)
            return refuse(400, "control character or blank in the target");
    for (size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1))
        if (at + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(target[at + 2])))
            return refuse(400, "malformed escape in the target");
    if (target.find("%00") != std::string_view::npos)
        return refuse(400, "NUL in the target");
    const std::optional<std::string_view> authority = authority_of_absolute(target);
    if (authority ? !valid_authority(*authority, target_name_char) : !target.starts_with('/'))
        return refuse(400, "malformed target");

    std::vector<Field> fields;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, collect_field, &fields);
    const bool http11 = equal_nocase(version ? version : "", MHD_HTTP_VERSION_1_1);

    // The head from the method on. MHD 0.9.75 lays it out as "METHOD\0TARGET\0VERSION"; any
    // other layout is a request line with more than its two single blanks, or a NUL in it.
    if (!r.raw_at || !method || !version || r.raw_at != method + std::strlen(method) + 1 ||
        version != r.raw_at + target.size() + 1)
        return refuse(400, "malformed request line");
    const char* head = method;
    const char* head_end = head + header_size;
    auto inside = [&](const char* p) { return p >= head && p < head_end; };
    // The bytes MHD wrote over a line end: one (LF) or two (CRLF), each line alike, so that
    // the empty line that ends the head has a known length.
    size_t line_end = 0;
    auto line_end_ok = [&line_end](size_t n) {
        if (n < 1 || n > 2 || (line_end != 0 && n != line_end))
            return false;
        line_end = n;
        return true;
    };
    auto all_nul = [](const char* from, const char* to) {
        return std::all_of(from, to, [](char ch) { return ch == '\0'; });
    };
    {
        const char* version_end = version + std::strlen(version);
        const char* next = fields.empty() ? head_end : fields.front().key;
        if (next > head_end || next < version_end || !all_nul(version_end, next))
            return refuse(400, "NUL or bare CR in the request line");
        const size_t n = size_t(next - version_end);
        if (fields.empty() ? n != 2 && n != 4 : !line_end_ok(n))
            return refuse(400, "mixed line ends");
    }

    // nginx takes upper-case letters, '_' and '-' only. A method it refuses but HTTP allows
    // ("POS%T") would otherwise have its body read here and answered 405, while a proxy in
    // front stops at the head: refused at the head, both read the same.
    const std::string_view method_name = method;
    if (method_name.empty() || !std::all_of(method_name.begin(), method_name.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
        }))
        return refuse(400, "malformed method");

    int hosts = 0;
    int expects = 0;
    std::string_view host;
    // Fields that a request carries once at most; nginx refuses a second one as well.
    static constexpr const char* kOnce[] = {"Authorization", "Content-Range", "If-Modified-Since",
                                            "If-Range", "If-Unmodified-Since"};
    std::array<int, std::size(kOnce)> once{};
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const std::string_view key(f.key, f.key_size);
        const std::string_view value(f.value, f.value_size);
        if (!inside(f.key))
            return refuse(400, "folded header line");
        if (key.empty())
            return refuse(400, "empty header field name");
        if (key.find_first_of(" \t") != std::string_view::npos)
            return refuse(400, "blank in a header field name");
        if (!std::all_of(key.begin(), key.end(),
                         [](char ch) { return is_tchar(static_cast<unsigned char>(ch)); }))
            return refuse(400, "invalid header field name");
        if (value.find('\r') != std::string_view::npos)
            return refuse(400, "bare CR in a header field");
        {
            // Between the name and the value: the colon (a NUL now) and blanks.
            const char* after_key = f.key + f.key_size;
            if (!inside(f.value) && f.value_size > 0)
                return refuse(400, "folded header line");
            if (inside(f.value) || f.value_size == 0) {
                const char* gap_end = inside(f.value) ? f.value : after_key + 1;
                if (gap_end <= after_key || *after_key != '\0' ||
                    !std::all_of(after_key + 1, gap_end,
                                 [](char ch) { return ch == ' ' || ch == '\t'; }))
                    return refuse(400, "malformed header field");
            }
            // After the value: the line end, then the next field or the end of the head.
            const char* value_end = inside(f.value) ? f.value + f.value_size : after_key + 1;
            const bool last = i + 1 == fields.size();
            const char* next = last ? head_end : fields[i + 1].key;
            if (next < value_end || !all_nul(value_end, next))
                return refuse(400, "NUL in a header field");
            const size_t n = size_t(next - value_end);
            if (last ? (line_end == 0 ? n != 2 && n != 4 : n != 2 * line_end) : !line_end_ok(n))
                return refuse(400, "mixed line ends");
        }
        if (equal_nocase(key, MHD_HTTP_HEADER_HOST)) {
            ++hosts;
            host = value;
        } else if (equal_nocase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            ++v.content_lengths;
            v.content_length = std::string(value);
        } else if (equal_nocase(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
            ++v.transfer_encodings;
            // MHD drops the blanks before a value, not those after it: "chunked " is no
            // chunked body to MHD, so it must be none to anyone.
            if (!equal_nocase(value, "chunked"))
                return refuse(400, "unsupported Transfer-Encoding");
        } else if (equal_nocase(key, MHD_HTTP_HEADER_EXPECT)) {
            ++expects;
            v.expect = true;
        } else {
            for (size_t k = 0; k < once.size(); ++k)
                if (equal_nocase(key, kOnce[k]) && ++once[k] > 1)
                    return refuse(400, "a field twice that is allowed once");
        }
    }
    if (hosts > 1)
        return refuse(400, "more than one Host");
    if (expects > 1)
        return refuse(400, "more than one Expect");
    // MHD keeps what follows a value; nginx drops trailing blanks but not tabs.
    while (host.ends_with(' '))
        host.remove_suffix(1);
    if (hosts == 1 && !valid_authority(host, host_name_char))
        return refuse(400, "invalid Host");
    // An absolute target names the host as well; HTTP/1.1 still requires the field.
    if (hosts == 0 && http11)
        return refuse(400, "HTTP/1.1 without Host");
    return v;
}

// MHD hands the arguments of the address over decoded; they are encoded again, in order.
MHD_Result gather_query(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* q = static_cast<QByteArray*>(cls);
    if (!q->isEmpty())
        *q += '&';
    *q += QByteArray(key).toPercentEncoding();
    if (value)
        *q += '=' + QByteArray(value).toPercentEncoding();
    return MHD_YES;
}

void free_body(void* cls)
{
    delete static_cast<QByteArray*>(cls);
}

// The status of the last reply MHD made up itself on this thread: MHD refuses some heads
// before the project sees them, and says so only in its own message, on the connection's
// thread, just before it ends the request.
thread_local int mhd_refusal = 0;

void note_mhd_refusal(std::string_view message)
{
    constexpr std::string_view mark = "HTTP response code is ";
    const size_t at = message.find(mark);
    if (at == std::string_view::npos)
        return;
    int status = 0;
    const char* from = message.data() + at + mark.size();
    const auto [end, ec] = std::from_chars(from, message.data() + message.size(), status);
    if (ec == std::errc() && status >= 400 && status < 600)
        mhd_refusal = status;
}

// MHD's own messages. A flood (a refused connection is one message each) is cut to a few
// lines a second, so that an attack does not also fill the journal.
log::LineWriter& mhd_lines()
{
    static log::LineWriter lines(20, [](int n) {
        return "velmora_server: http: " + std::to_string(n) + " more messages left out";
    });
    return lines;
}

void log_mhd(void*, const char* fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string_view s(buf);
    note_mhd_refusal(s);
    if (!mhd_lines().admit())
        return;
    while (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    std::fprintf(stderr, "%svelmora_server: http: %s\n",
                 journal::priority_prefix(journal::Priority::Warning).toStdString().c_str(),
                 log_escape(s).c_str());
}

// The front's own messages, under the same cut as MHD's.
void log_front(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_mhd(nullptr, fmt, ap);
    va_end(ap);
}

} // namespace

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
        struct Deferred {
            int fd;
            sockaddr_storage addr;
            socklen_t len;
            qint64 until;
        };
        std::vector<Deferred> deferred;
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
    std::condition_variable reaper_wake;
    bool reaper_stop = false;
    std::thread reaper;

    Impl(RequestHandler& s, FrontLimits l) : service(s), limits(l) {}

    // Sends `reply`; with `close`, the connection ends after it and nothing more of the
    // request is read.
    MHD_Result send(MHD_Connection* c, Request* r, const HttpReply& reply, bool close)
    {
        r->answered = true;
        r->last = r->last || close;
        if (r->last && r->conn)
            mark_ending(r->conn);
        if (r->conn)
            r->conn->deadline = kNever;
        auto* keep = new QByteArray(reply.body);
        MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
            size_t(keep->size()), const_cast<char*>(keep->constData()), free_body, keep);
        if (!resp) {
            delete keep;
            return MHD_NO;
        }
        if (!reply.content_type.isEmpty())
            MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    reply.content_type.constData());
        if (!reply.allow.isEmpty())
            MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, reply.allow.constData());
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(resp, name.constData(), value.constData());
        if (close)
            MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued = MHD_queue_response(c, unsigned(reply.status), resp);
        MHD_destroy_response(resp);
        service.log_request(r->req, reply);
        return queued;
    }

    MHD_Result refuse(MHD_Connection* c, Request* r, int status, const char* why)
    {
        return send(c, r, plain_reply(status, why), true);
    }

    // A body without a declared length grew past the limit. MHD takes a reply only before
    // the body or after all of it, so the 413 is written here, on the connection's own
    // thread, and the write side closed; the body is dropped as it comes, for a while.
    MHD_Result refuse_mid_body(Request* r)
    {
        r->answered = true;
        r->req.body.clear();
        r->req.body.squeeze();
        const HttpReply reply = plain_reply(413, "request body too large");
        service.log_request(r->req, reply);
        // Over TLS only the session may write: the connection just ends.
        if (!r->conn || r->conn->fd == MHD_INVALID_SOCKET || r->conn->tls)
            return MHD_NO;
        const QByteArray wire =
            "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: " +
            reply.content_type + "\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
            "\r\n\r\n" + reply.body;
        if (::send(r->conn->fd, wire.constData(), size_t(wire.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT) != wire.size())
            return MHD_NO;
        ::shutdown(r->conn->fd, SHUT_WR);
        r->linger_bytes = qint64(std::max<size_t>(limits.body_bytes, 1024 * 1024));
        return MHD_YES;
    }

    // Called by MHD as soon as it has the request line, before it touches the target.
    Request* new_request(const char* uri)
    {
        auto* r = new Request;
        ++in_flight;
        if (uri) {
            r->raw_target = uri;
            r->raw_at = uri;
        }
        return r;
    }

    // The address the request is from: the TCP peer, or for a trusted proxy the client
    // it names.
    std::string client_of(MHD_Connection* c)
    {
        std::string peer = peer_of(c);
        if (trusted.empty() || !trusted.contains(std::string_view(peer)))
            return peer;
        ForwardedFields f;
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                auto* out = static_cast<ForwardedFields*>(cls);
                if (equal_nocase(key, "X-Forwarded-For"))
                    out->x_forwarded_for.emplace_back(value ? value : "");
                else if (equal_nocase(key, "Forwarded"))
                    out->forwarded.emplace_back(value ? value : "");
                return MHD_YES;
            },
            &f);
        bool other_only = false;
        std::string client = client_address(trusted, peer, f, &other_only);
        // A proxy set up for the other field makes every customer its one address: said
        // once, since it says so on every request.
        static std::atomic<bool> warned{false};
        if (other_only && !warned.exchange(true))
            log_front(
                "the trusted proxy %s names clients in %s only, but --forwarded-header is "
                "%s: its clients are counted as the proxy's own address",
                peer.c_str(),
                trusted.header() == ForwardedHeader::Forwarded ? "X-Forwarded-For" : "Forwarded",
                trusted.header() == ForwardedHeader::Forwarded ? "forwarded" : "x-forwarded-for");
        return client;
    }

    // Called once the header is in, then once per piece of body, then once more.
    MHD_Result on_request(MHD_Connection* c, const char* url, const char* method,
                          const char* version, const char* data, size_t* size, void** ctx)
    {
        auto* r = static_cast<Request*>(*ctx);
        if (!r) {
            // Only where MHD skipped the URI log callback.
            r = new_request(nullptr);
            *ctx = r;
        }
        if (!r->started) {
            r->started = true;
            r->req.method = method;
            r->req.path = authority_of_absolute(r->raw_target) ? path_of_absolute(url) : url;
            r->req.peer = QString::fromStdString(client_of(c));
            MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, gather_query, &r->req.query);
            if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Cookie"))
                r->req.cookie = v;
            if (const char* v =
                    MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE))
                r->req.content_type = v;
            if (const MHD_ConnectionInfo* i =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
                r->conn = static_cast<Connection*>(i->socket_context);
            if (const char* v =
                    MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION))
                r->last = has_token(v, "close");
            return check_header(c, r, method, version);
        }
        if (*size > 0) {
            const size_t n = *size;
            *size = 0;
            if (r->linger_bytes >= 0) {
                r->linger_bytes -= qint64(n);
                return r->linger_bytes >= 0 ? MHD_YES : MHD_NO;
            }
            if (r->answered)
                return MHD_YES;
            if (size_t(r->req.body.size()) + n > limits.body_bytes)
                return refuse_mid_body(r);
            r->req.body.append(data, qsizetype(n));
            return MHD_YES;
        }
        if (r->linger_bytes >= 0)
            return MHD_NO;
        if (r->answered)
            return MHD_YES;
        if (r->handoff)
            return reply_if_ready(c, r); // resumed: the reply is in
        // The trailer of a chunked body follows the head's rules for its fields.
        std::vector<Field> footers;
        MHD_get_connection_values_n(c, MHD_FOOTER_KIND, collect_field, &footers);
        for (const Field& f : footers) {
            const std::string_view key(f.key, f.key_size);
            if (key.empty() || !std::all_of(key.begin(), key.end(), [](char ch) {
                    return is_tchar(static_cast<unsigned char>(ch));
                }))
                return refuse(c, r, 400, "invalid trailer field name");
            if (std::string_view(f.value, f.value_size).find('\r') != std::string_view::npos)
                return refuse(c, r, 400, "bare CR in a trailer field");
        }
        return hand_over(c, r);
    }

    // The whole request goes to the service. A reply that needs a durable commit comes
    // later from the store's writer: meanwhile the connection is suspended, so that this
    // thread serves others and any number of orders can wait for one commit.
    MHD_Result hand_over(MHD_Connection* c, Request* r)
    {
        auto h = std::make_shared<Handoff>();
        r->handoff = h;
        if (r->conn)
            r->conn->deadline = kNever; // complete: the time-out is for reading a request
        ++waiting;
        const int nudge = r->conn ? r->conn->nudge_fd : -1;
        service.handle(r->req, [this, c, h, nudge](HttpReply reply) {
            std::lock_guard l(h->mutex);
            h->reply = std::move(reply);
            if (h->suspended) {
                MHD_resume_connection(c);
                const uint64_t one = 1;
                if (nudge >= 0 && ::write(nudge, &one, sizeof one) < 0)
                    log_front("cannot wake a worker: %s", std::strerror(errno));
            }
            --waiting;
        });
        std::lock_guard l(h->mutex);
        if (!h->reply) {
            // libmicrohttpd (0.9.75) resumes a connection as ready to read in the state it
            // had while reading the body, so a client that half-closed after its request
            // has that end read first and the connection dropped unanswered. A connection
            // with a time-out of its own is taken up before any reading, in the daemon's
            // pass over such connections, and there it gets its reply. The request is
            // whole, so it needs no time-out until the reply is in.
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0U);
            h->suspended = true;
            MHD_suspend_connection(c);
            return MHD_YES;
        }
        return send(c, r, *h->reply, false);
    }

    MHD_Result reply_if_ready(MHD_Connection* c, Request* r)
    {
        std::optional<HttpReply> reply;
        {
            std::lock_guard l(r->handoff->mutex);
            reply.swap(r->handoff->reply);
        }
        if (!reply)
            return MHD_YES;
        // Idle again between requests, as every connection is.
        MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, limits.idle_timeout_s);
        return send(c, r, *reply, false);
    }

    MHD_Result check_header(MHD_Connection* c, Request* r, const char* method, const char* version)
    {
        size_t header_size = 0;
        if (const MHD_ConnectionInfo* i =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
            header_size = i->header_size;
        if (r->raw_target.size() > limits.target_bytes)
            return refuse(c, r, 414, "request target too long");
        const int fields = MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr);
        if (header_size > limits.header_bytes || size_t(std::max(fields, 0)) > limits.header_count)
            return refuse(c, r, 431, "request header too large");

        const HeadVerdict h = check_head(c, *r, method, version, header_size);
        if (h.status != 0)
            return refuse(c, r, h.status, h.why);
        // A body has one framing or none. Two that disagree are how a request is smuggled
        // past a proxy that reads the other one, so any doubt ends the connection.
        if (h.transfer_encodings > 0) {
            // HTTP/1.0 has no chunks: an intermediary of that version forwards them raw.
            if (!equal_nocase(version ? version : "", MHD_HTTP_VERSION_1_1))
                return refuse(c, r, 400, "Transfer-Encoding in HTTP/1.0");
            if (h.content_lengths > 0)
                return refuse(c, r, 400, "both Content-Length and Transfer-Encoding");
            if (h.transfer_encodings > 1)
                return refuse(c, r, 400, "unsupported Transfer-Encoding");
        }
        if (h.content_lengths > 1)
            return refuse(c, r, 400, "more than one Content-Length");
        unsigned long long length = 0;
        if (h.content_lengths == 1) {
            // MHD itself refuses a length that is not a plain decimal number (tested); what
            // is left here is the limit.
            const std::string_view v = trimmed(h.content_length);
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec != std::errc() || end != v.data() + v.size())
                return refuse(c, r, 400, "malformed Content-Length");
            if (length > limits.body_bytes)
                return refuse(c, r, 413, "request body too large");
        }
        // MHD answers "100 Continue" to a request without a body too, and then takes the
        // next pipelined request for that body and closes without an answer. Such a request
        // is complete with its head, so it is answered now, before MHD would continue.
        if (h.expect && h.transfer_encodings == 0 && length == 0)
            return hand_over(c, r);
        return MHD_YES;
    }

    void on_completed(MHD_Connection* c, void** ctx, MHD_RequestTerminationCode how)
    {
        auto* r = static_cast<Request*>(*ctx);
        const int refused = std::exchange(mhd_refusal, 0);
        if (!r)
            return;
        *ctx = nullptr;
        // MHD refused the head or the body itself: the request log has that line too.
        if (!r->answered && (refused != 0 || how == MHD_REQUEST_TERMINATED_WITH_ERROR)) {
            if (r->req.path.empty())
                r->req.path = r->raw_target;
            if (r->req.peer.isEmpty())
                r->req.peer = QString::fromStdString(client_of(c));
            if (r->req.method.empty())
                r->req.method = "-";
            HttpReply reply;
            reply.status = refused != 0 ? refused : 400;
            service.log_request(r->req, reply);
        }
        --in_flight;
        // Anything but a reply sent in full ends the connection, and so does a last reply.
        const bool ends = r->last || how != MHD_REQUEST_TERMINATED_COMPLETED_OK;
        delete r;
        const MHD_ConnectionInfo* i =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* conn = i ? static_cast<Connection*>(i->socket_context) : nullptr;
        if (!conn)
            return;
        // The client has its reply and may connect again before MHD gets to the close.
        if (ends)
            release_peer(conn);
        // The next request on this connection has its own time.
        conn->deadline = now_ms() + limits.request_timeout_ms;
    }

    enum class Admission { taken, total_full, peer_full, peer_ending };

    // Takes one place of the total and one of the peer's, or says which limit is reached.
    // A trusted proxy (`exempt`) takes a place of the total only: it bounds its own.
    Admission admit(const std::string& peer, bool exempt)
    {
        std::lock_guard l(count_mutex);
        if (open >= limits.connections)
            return Admission::total_full;
        if (!exempt) {
            PeerCount& n = per_peer[peer];
            if (n.open >= limits.connections_per_peer) {
                if (n.open == 0)
                    per_peer.erase(peer);
                else if (n.ending > 0)
                    return Admission::peer_ending;
                return Admission::peer_full;
            }
            ++n.open;
        }
        ++open;
        return Admission::taken;
    }

    void mark_ending(Connection* conn)
    {
        if (!conn->holds_peer || conn->ending)
            return;
        conn->ending = true;
        std::lock_guard l(count_mutex);
        ++per_peer[conn->peer].ending;
    }

    void release_peer(Connection* conn)
    {
        if (!conn->holds_peer)
            return;
        conn->holds_peer = false;
        std::lock_guard l(count_mutex);
        const auto it = per_peer.find(conn->peer);
        if (it == per_peer.end())
            return;
        if (conn->ending)
            --it->second.ending;
        if (--it->second.open == 0)
            per_peer.erase(it);
    }

    // `peer` empty: a connection that took no place of its peer.
    void release(const std::string& peer)
    {
        std::lock_guard l(count_mutex);
        const auto it = peer.empty() ? per_peer.end() : per_peer.find(peer);
        if (it != per_peer.end() && --it->second.open == 0)
            per_peer.erase(it);
        --open;
    }

    enum : uint32_t { kListen, kDaemon, kNudge, kStop };

    // A worker's loop: accept what its listener has for it, then let its daemon do whatever
    // is ready, until the stop.
    void run_worker(Worker& w)
    {
        for (;;) {
            int timeout = -1;
            MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
            if (MHD_get_timeout(w.daemon, &mhd_timeout) == MHD_YES)
                timeout = int(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, 60'000));
            if (!w.deferred.empty())
                timeout = timeout < 0 ? 1 : std::min(timeout, 1);
            epoll_event events[4];
            const int n = ::epoll_wait(w.epoll_fd, events, 4, timeout);
            bool incoming = false;
            for (int i = 0; i < n; ++i) {
                const uint32_t what = events[i].data.u32;
                if (what == kStop) {
                    close_deferred(w);
                    return;
                }
                incoming = incoming || what == kListen;
                if (what == kNudge) {
                    uint64_t count = 0;
                    if (::read(w.nudge_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                        log_front("cannot read a worker's wake-up: %s", std::strerror(errno));
                }
            }
            if (!w.deferred.empty()) {
                std::vector<Worker::Deferred> again;
                again.swap(w.deferred);
                for (const Worker::Deferred& x : again)
                    admit_connection(w, x.fd, reinterpret_cast<const sockaddr*>(&x.addr), x.len,
                                     x.until);
            }
            if (incoming)
                accept_some(w);
            MHD_run(w.daemon);
        }
    }

    // After the loops have ended (or never started).
    void close_workers()
    {
        for (Worker& w : workers) {
            close_deferred(w);
            if (w.daemon)
                MHD_stop_daemon(w.daemon);
            if (w.epoll_fd >= 0)
                ::close(w.epoll_fd);
            if (w.nudge_fd >= 0)
                ::close(w.nudge_fd);
        }
        workers.clear();
    }

    void close_deferred(Worker& w)
    {
        for (const Worker::Deferred& x : w.deferred)
            ::close(x.fd);
        w.deferred.clear();
    }

    // Whether the worker's daemon holds more than its share of the open connections (and
    // one over): MHD counts its own, on this thread.
    bool above_share(Worker& w)
    {
        const MHD_DaemonInfo* i =
            MHD_get_daemon_info(w.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        const unsigned held = i ? i->num_connections : 0;
        std::lock_guard l(count_mutex);
        return held * group > open + group;
    }

    // One at least, then more while this worker holds no more than its share: a burst of
    // new connections (a client opening its kept-alive pool) is spread over the workers
    // it wakes instead of landing on the first. What is left wakes another worker, or
    // this one again.
    void accept_some(Worker& w)
    {
        for (int k = 0; k < 16; ++k) {
            if (k > 0 && above_share(w))
                return;
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(w.listener, reinterpret_cast<sockaddr*>(&addr), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: the waiting connections stay queued
                    // until closes give some back.
                    log_front("cannot accept a connection: %s", std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return;
            }
            admit_connection(w, fd, reinterpret_cast<const sockaddr*>(&addr), len, 0);
        }
    }

    // Hands `fd` to the worker's daemon, or refuses it: closed at once, before MHD spends
    // anything on it. `until`: how long a connection waiting for a place of its peer may
    // wait (0: it has not waited yet).
    void admit_connection(Worker& w, int fd, const sockaddr* addr, socklen_t len, qint64 until)
    {
        const std::string peer = address_key(addr);
        const bool exempt = trusted.contains(addr);
        const Admission a = admit(peer, exempt);
        if (a == Admission::peer_ending) {
            const qint64 now = now_ms();
            if (until == 0)
                until = now + 50;
            if (now < until && w.deferred.size() < 64) {
                Worker::Deferred x{fd, {}, len, until};
                std::memcpy(&x.addr, addr, std::min<size_t>(len, sizeof x.addr));
                w.deferred.push_back(x);
                return;
            }
        }
        if (a != Admission::taken) {
            const char* full = a == Admission::total_full ? "the connection limit"
                                                          : "the per-address connection limit";
            ::close(fd);
            char shown[INET6_ADDRSTRLEN] = {};
            if (addr->sa_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, shown,
                            sizeof shown);
            else if (addr->sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr,
                            shown, sizeof shown);
            log_front("%s is reached: a connection from %s refused", full, shown);
            return;
        }
        // GnuTLS writes a handshake flight and a record in pieces of its own, which Nagle's
        // algorithm would hold back for the peer's delayed acknowledgement: tens of
        // milliseconds per handshake. MHD sees to this for plain sockets only.
        if (w.tls) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // On this thread, the daemon takes the connection in at once. MHD closes the socket
        // whatever the outcome; on failure nothing will report it.
        if (MHD_add_connection(w.daemon, fd, addr, len) != MHD_YES)
            release(exempt ? std::string() : peer);
    }

    void on_connection(const Worker& w, MHD_Connection* c, void** socket_ctx,
                       MHD_ConnectionNotificationCode what)
    {
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Connection;
            if (const MHD_ConnectionInfo* i =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
                conn->fd = i->connect_fd;
            conn->holds_peer = true;
            if (const MHD_ConnectionInfo* i =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
                i && i->client_addr) {
                conn->peer = address_key(i->client_addr);
                // As it was counted at accept: a trusted proxy took no place of its address.
                conn->holds_peer = !trusted.contains(i->client_addr);
            }
            conn->tls = w.tls;
            if (w.tls && tls)
                if (const MHD_ConnectionInfo* i =
                        MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION))
                    tls->enable_resumption(i->tls_session);
            conn->nudge_fd = w.nudge_fd;
            conn->deadline = now_ms() + limits.request_timeout_ms;
            *socket_ctx = conn;
            std::lock_guard l(conn_mutex);
            connections.insert(conn);
        } else if (auto* conn = static_cast<Connection*>(*socket_ctx)) {
            // MHD closes the socket after this returns, so no shutdown below can reach
            // a descriptor that has since been reused.
            {
                std::lock_guard l(conn_mutex);
                connections.erase(conn);
            }
            release_peer(conn);
            {
                std::lock_guard l(count_mutex);
                --open;
            }
            delete conn;
            *socket_ctx = nullptr;
        }
    }

    // Cuts connections whose request is overdue. Shutting the socket down makes MHD see
    // the end of the stream and close the connection on its own thread.
    void reap()
    {
        const auto tick =
            std::chrono::milliseconds(std::clamp<qint64>(limits.request_timeout_ms / 4, 10, 250));
        std::unique_lock l(conn_mutex);
        while (!reaper_stop) {
            reaper_wake.wait_for(l, tick);
            const qint64 now = now_ms();
            for (Connection* conn : connections) {
                if (!conn->cut && conn->deadline.load() < now) {
                    conn->cut = true;
                    ::shutdown(conn->fd, SHUT_RDWR);
                }
            }
        }
    }
};

namespace {

MHD_Result access_cb(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char* version, const char* data, size_t* size, void** ctx)
{
    return static_cast<HttpFront::Impl*>(cls)->on_request(c, url, method, version, data, size, ctx);
}

void completed_cb(void* cls, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode how)
{
    static_cast<HttpFront::Impl*>(cls)->on_completed(c, ctx, how);
}

void* uri_cb(void* cls, const char* uri, MHD_Connection*)
{
    return static_cast<HttpFront::Impl*>(cls)->new_request(uri);
}

void connection_cb(void* cls, MHD_Connection* c, void** socket_ctx,
                   MHD_ConnectionNotificationCode what)
{
    const auto* w = static_cast<const HttpFront::Impl::Worker*>(cls);
    w->front->on_connection(*w, c, socket_ctx, what);
}

// The listening socket is made here rather than by MHD so that a failure names its cause.
// It has SO_REUSEADDR, so that a restart is not held up by old connections, and never
// SO_REUSEPORT: a second server on the same port must fail, not share the traffic.
int open_listener(const std::string& host, int port, int& bound, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        *error = QStringLiteral("bad address %1: %2")
                     .arg(QString::fromStdString(host), QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int e = errno;
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            e = errno;
            ::close(fd);
            ::freeaddrinfo(res);
            *error = QString::fromLocal8Bit(std::strerror(e));
            return -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(e));
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return fd;
}

} // namespace

HttpFront::HttpFront(RequestHandler& service, FrontLimits limits)
    : d(std::make_unique<Impl>(service, limits))
{}

HttpFront::~HttpFront()
{
    stop();
}

int HttpFront::port() const
{
    return d->port;
}

int HttpFront::tls_port() const
{
    return d->tls_port;
}

void HttpFront::set_trusted_proxies(TrustedProxies proxies)
{
    d->trusted = std::move(proxies);
}

void HttpFront::add_tls(const std::string& host, int port, TlsIdentity& tls)
{
    d->tls = &tls;
    d->tls_host = host;
    d->tls_want = port;
}

unsigned HttpFront::default_threads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        n = unsigned(CPU_COUNT(&set));
    if (n == 0)
        n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

unsigned HttpFront::threads() const
{
    return d->group;
}

bool HttpFront::start(const std::string& host, int port, QString* error)
{
    QString why;
    if (port >= 0) {
        d->listen_fd = open_listener(host, port, d->port, &why);
        if (d->listen_fd < 0) {
            if (error)
                *error = why;
            return false;
        }
    }
    if (d->tls) {
        d->tls_fd = open_listener(d->tls_host, d->tls_want, d->tls_port, &why);
        if (d->tls_fd < 0) {
            if (d->listen_fd >= 0)
                ::close(d->listen_fd);
            d->listen_fd = -1;
            if (error)
                *error = QStringLiteral("https: ") + why;
            return false;
        }
    }
    d->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const FrontLimits& lim = d->limits;
    const unsigned threads = lim.threads ? lim.threads : default_threads();
    // MHD keeps a request's header in the connection's memory pool, with room to spare for
    // the reply's header; the exact header limit is checked once the header is in.
    const size_t pool = lim.header_bytes + 16 * 1024;
    const unsigned flags = MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
                           MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    // The limits are the front's; MHD's own count lags behind the closes, so its limit is
    // set where it never refuses what the front let in.
    const unsigned mhd_limit =
        lim.connections > 1'000'000 ? lim.connections : 2 * lim.connections + 1024;
    // Both listeners get a full set of workers: the processors are shared by whichever
    // traffic comes, and a worker of the plain listener never holds a TLS session.
    d->group = threads;
    const unsigned total = d->tls ? 2 * threads : threads;
    d->workers.resize(total);
    static const MHD_OptionItem kNoTls[] = {{MHD_OPTION_END, 0, nullptr}};
    bool ok = d->stop_fd >= 0;
    for (unsigned i = 0; i < total && ok; ++i) {
        Impl::Worker& w = d->workers[i];
        w.front = d.get();
        w.index = i;
        w.tls = i >= threads;
        w.daemon = MHD_start_daemon(
            flags | (w.tls ? MHD_USE_TLS : 0), 0, nullptr, nullptr, access_cb, d.get(),
            MHD_OPTION_EXTERNAL_LOGGER, log_mhd, nullptr, MHD_OPTION_CONNECTION_LIMIT, mhd_limit,
            MHD_OPTION_CONNECTION_TIMEOUT, lim.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            pool, MHD_OPTION_NOTIFY_COMPLETED, completed_cb, d.get(), MHD_OPTION_NOTIFY_CONNECTION,
            connection_cb, &w, MHD_OPTION_URI_LOG_CALLBACK, uri_cb, d.get(), MHD_OPTION_ARRAY,
            w.tls ? d->tls->mhd_options() : kNoTls, MHD_OPTION_END);
        const MHD_DaemonInfo* info =
            w.daemon ? MHD_get_daemon_info(w.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
        w.listener = w.tls ? d->tls_fd : d->listen_fd;
        w.epoll_fd = info ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
        w.nudge_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ok = w.epoll_fd >= 0 && w.nudge_fd >= 0;
        auto watch = [&](int fd, uint32_t events, uint32_t tag) {
            epoll_event ev{};
            ev.events = events;
            ev.data.u32 = tag;
            ok = ok && ::epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
        };
        if (ok) {
            // A listener that is not there (https only) leaves its workers idle.
            if (w.listener >= 0)
                watch(w.listener, EPOLLIN | EPOLLEXCLUSIVE, Impl::kListen);
            watch(info->epoll_fd, EPOLLIN, Impl::kDaemon);
            watch(w.nudge_fd, EPOLLIN, Impl::kNudge);
            watch(d->stop_fd, EPOLLIN, Impl::kStop);
        }
    }
    if (!ok) {
        d->close_workers();
        if (d->listen_fd >= 0)
            ::close(d->listen_fd);
        d->listen_fd = -1;
        if (d->tls_fd >= 0)
            ::close(d->tls_fd);
        d->tls_fd = -1;
        if (d->stop_fd >= 0)
            ::close(d->stop_fd);
        d->stop_fd = -1;
        if (error)
            *error = QStringLiteral("the HTTP server did not start");
        return false;
    }
    d->reaper_stop = false;
    d->reaper = std::thread([this] { d->reap(); });
    for (Impl::Worker& w : d->workers)
        w.thread = std::thread([this, &w] { d->run_worker(w); });
    return true;
}

void HttpFront::stop()
{
    if (d->workers.empty())
        return;
    // No new connections from here on. Out of every worker's set first, so that none is
    // woken by a socket that the shutdown makes readable for good; a worker already in
    // accept4 gets EINVAL.
    for (Impl::Worker& w : d->workers)
        if (w.listener >= 0)
            ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, w.listener, nullptr);
    for (int fd : {d->listen_fd, d->tls_fd})
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    const qint64 until = now_ms() + d->limits.request_timeout_ms;
    while (d->in_flight.load() > 0 && now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A reply still to come would resume a connection of a stopped daemon. The store answers
    // every job it took (a commit ends, or fails, within its busy time-out).
    while (d->waiting.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t one = 1;
    if (::write(d->stop_fd, &one, sizeof one) < 0)
        std::fprintf(stderr, "velmora_server: http: cannot stop the workers: %s\n",
                     std::strerror(errno));
    for (Impl::Worker& w : d->workers)
        w.thread.join();
    // The loops are over, so each daemon is stopped from here alone.
    d->close_workers();
    for (int* fd : {&d->listen_fd, &d->tls_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    ::close(d->stop_fd);
    d->stop_fd = -1;
    {
        std::lock_guard l(d->conn_mutex);
        d->reaper_stop = true;
    }
    d->reaper_wake.notify_all();
    d->reaper.join();
}

} // namespace velmora::server
