// The exchange: one request on its connection's worker thread, from the request line to
// the reply, in the order libmicrohttpd calls in. A new request as soon as the request
// line is in; on request once the head is in (the request built, the head's rules), for
// each piece of the body, and once more at its end; the hand-over to the service, which
// may suspend the connection; the reply when ready, on the call after the resumption; the
// send with the request-log line; on completed when libmicrohttpd is done with it.
#include "front/front_impl.h"

#include "front/head_rules.h"
#include "front/mhd_log.h"
#include "front/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::server {

namespace {

MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size)
{
    static_cast<std::vector<HeadField>*>(cls)->push_back(
        {key, key_size, value ? value : "", value ? value_size : 0});
    return MHD_YES;
}

// The fields of `kind` (the head's, the trailer's) where libmicrohttpd found them.
std::vector<HeadField> fields_of(MHD_Connection* c, MHD_ValueKind kind)
{
    std::vector<HeadField> fields;
    MHD_get_connection_values_n(c, kind, collect_field, &fields);
    return fields;
}

// The TCP peer's address as text.
std::string peer_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    return address_text(info->client_addr);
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

} // namespace

void* HttpFront::Impl::uri_cb(void* cls, const char* uri, MHD_Connection*)
{
    return static_cast<Impl*>(cls)->new_request(uri);
}

// Called by MHD as soon as it has the request line, before it touches the target.
Request* HttpFront::Impl::new_request(const char* uri)
{
    auto* r = new Request;
    ++in_flight;
    if (uri) {
        r->raw_target = uri;
        r->raw_at = uri;
    }
    return r;
}

MHD_Result HttpFront::Impl::access_cb(void* cls, MHD_Connection* c, const char* url,
                                      const char* method, const char* version, const char* data,
                                      size_t* size, void** ctx)
{
    return static_cast<Impl*>(cls)->on_request(c, url, method, version, data, size, ctx);
}

// Called once the header is in, then once per piece of body, then once more.
MHD_Result HttpFront::Impl::on_request(MHD_Connection* c, const char* url, const char* method,
                                       const char* version, const char* data, size_t* size,
                                       void** ctx)
{
    auto* r = static_cast<Request*>(*ctx);
    if (!r) {
        // Only where MHD skipped the URI log callback.
        r = new_request(nullptr);
        *ctx = r;
    }
    if (!r->started) {
        take_head(c, r, url, method);
        return check_header(c, r, method, version);
    }
    if (*size > 0)
        return read_body(r, data, size);
    if (r->linger_bytes >= 0)
        return MHD_NO;
    if (r->answered)
        return MHD_YES;
    if (r->handoff)
        return reply_if_ready(c, r); // resumed: the reply is in
    if (const char* why = check_trailer(fields_of(c, MHD_FOOTER_KIND)))
        return refuse(c, r, 400, why);
    return hand_over(c, r);
}

// The request as the service sees it, from the head.
void HttpFront::Impl::take_head(MHD_Connection* c, Request* r, const char* url, const char* method)
{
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
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match"))
        r->req.if_none_match = v;
    if (const MHD_ConnectionInfo* i =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        r->conn = static_cast<Connection*>(i->socket_context);
    // A whole head is in: the connection no longer waits for one.
    if (r->conn)
        r->conn->awaiting_since = kNever;
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION))
        r->last = has_token(v, "close");
}

// The address the request is from: the TCP peer, or for a trusted proxy the client
// it names.
std::string HttpFront::Impl::client_of(MHD_Connection* c)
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
    // A proxy set up for the other field makes every customer its one address: said once,
    // since it says so on every request.
    static std::atomic<bool> warned{false};
    if (other_only && !warned.exchange(true))
        log_front("the trusted proxy %s names clients in %s only, but --forwarded-header is %s: "
                  "its clients are counted as the proxy's own address",
                  peer.c_str(),
                  trusted.header() == ForwardedHeader::Forwarded ? "X-Forwarded-For" : "Forwarded",
                  trusted.header() == ForwardedHeader::Forwarded ? "forwarded" : "x-forwarded-for");
    return client;
}

// The head's rules (head_rules.h) over MHD's read buffer, which still holds the whole head
// at this first call, and the positions MHD found in it.
MHD_Result HttpFront::Impl::check_header(MHD_Connection* c, Request* r, const char* method,
                                         const char* version)
{
    RawHead head;
    if (const MHD_ConnectionInfo* i =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
        head.size = i->header_size;
    const std::vector<HeadField> fields = fields_of(c, MHD_HEADER_KIND);
    head.method = method;
    head.target = r->raw_target;
    head.target_at = r->raw_at;
    head.version = version;
    head.fields = fields;
    const HeadVerdict v = check_head(head, limits);
    if (v.status != 0)
        return refuse(c, r, v.status, v.why);
    // Complete with its head: answered now, before MHD would continue.
    if (v.complete)
        return hand_over(c, r);
    return MHD_YES;
}

// A piece of the body, counted against the limit whatever its framing.
MHD_Result HttpFront::Impl::read_body(Request* r, const char* data, size_t* size)
{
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

// A body without a declared length grew past the limit. MHD takes a reply only before
// the body or after all of it, so the 413 is written here, on the connection's own
// thread, and the write side closed; the body is dropped as it comes, for a while.
MHD_Result HttpFront::Impl::refuse_mid_body(Request* r)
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
    if (::send(r->conn->fd, wire.constData(), size_t(wire.size()), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        wire.size())
        return MHD_NO;
    ::shutdown(r->conn->fd, SHUT_WR);
    r->linger_bytes = qint64(std::max<size_t>(limits.body_bytes, 1024 * 1024));
    return MHD_YES;
}

// The whole request goes to the service. A reply that needs a durable commit comes
// later from the store's writer: meanwhile the connection is suspended, so that this
// thread serves others and any number of orders can wait for one commit.
MHD_Result HttpFront::Impl::hand_over(MHD_Connection* c, Request* r)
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

MHD_Result HttpFront::Impl::reply_if_ready(MHD_Connection* c, Request* r)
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

namespace {
// The bytes of a reply with its head, as MHD writes it: the fields, and room for the status
// line and MHD's own (date, length, connection).
qint64 reply_bytes(const HttpReply& reply, qint64 body)
{
    qint64 n = body + reply.content_type.size() + reply.allow.size() + 256;
    for (const auto& [name, value] : reply.headers)
        n += qint64(name.size() + value.size()) + 4;
    return n;
}
} // namespace

// Sends `reply`; with `close`, the connection ends after it and nothing more of the
// request is read.
MHD_Result HttpFront::Impl::send(MHD_Connection* c, Request* r, const HttpReply& reply, bool close)
{
    r->answered = true;
    r->last = r->last || close;
    if (r->last && r->conn)
        mark_ending(r->conn);
    if (r->conn) {
        r->conn->deadline = kNever;
        if (reply.known_client)
            r->conn->known = true;
    }
    auto* keep = new QByteArray(reply.body);
    MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(keep->size()), const_cast<char*>(keep->constData()), free_body, keep);
    if (!resp) {
        delete keep;
        return MHD_NO;
    }
    if (!reply.content_type.isEmpty())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.constData());
    if (!reply.allow.isEmpty())
        MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, reply.allow.constData());
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(resp, name.constData(), value.constData());
    if (close)
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    if (r->conn && r->conn->tls)
        r->conn->gathering =
            gather_reply(r->conn->tls_session, r->conn->fd, reply_bytes(reply, keep->size()));
    const MHD_Result queued = MHD_queue_response(c, unsigned(reply.status), resp);
    MHD_destroy_response(resp);
    service.log_request(r->req, reply);
    return queued;
}

MHD_Result HttpFront::Impl::refuse(MHD_Connection* c, Request* r, int status, const char* why)
{
    return send(c, r, plain_reply(status, why), true);
}

void HttpFront::Impl::completed_cb(void* cls, MHD_Connection* c, void** ctx,
                                   MHD_RequestTerminationCode how)
{
    static_cast<Impl*>(cls)->on_completed(c, ctx, how);
}

void HttpFront::Impl::on_completed(MHD_Connection* c, void** ctx, MHD_RequestTerminationCode how)
{
    auto* r = static_cast<Request*>(*ctx);
    const int refused = take_mhd_refusal();
    if (!r)
        return;
    *ctx = nullptr;
    // MHD refused the head or the body itself: the request log has that line too.
    if (!r->answered && (refused != 0 || how == MHD_REQUEST_TERMINATED_WITH_ERROR)) {
        if (r->req.path.empty())
            r->req.path = r->raw_target;
        if (r->req.peer.isEmpty())
            r->req.peer = QString::fromStdString(client_of(c));
        // One character, not a literal copied in: GCC 12 at -O3 (the packages' build) sees
        // an overlap in the copy of a literal that is not there (-Werror=restrict).
        if (r->req.method.empty())
            r->req.method.assign(1, '-');
        HttpReply reply;
        reply.status = refused != 0 ? refused : 400;
        service.log_request(r->req, reply);
    }
    --in_flight;
    // Anything but a reply sent in full ends the connection, and so does a last reply.
    const bool ends = r->last || how != MHD_REQUEST_TERMINATED_COMPLETED_OK;
    delete r;
    const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* conn = i ? static_cast<Connection*>(i->socket_context) : nullptr;
    if (!conn)
        return;
    if (conn->gathering) {
        conn->gathering = false;
        gather_reply_end(conn->tls_session, conn->fd);
    }
    // The client has its reply and may connect again before MHD gets to the close.
    if (ends)
        release_peer(conn);
    // The next request on this connection has its own time.
    conn->deadline = now_ms() + limits.request_timeout_ms;
    conn->kept_alive = true;
    conn->awaiting_since = now_us();
}

} // namespace velmora::server
