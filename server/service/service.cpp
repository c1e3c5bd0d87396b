#include "service/service.h"

#include "core/codepage.h"
#include "core/protocol.h"
#include "core/text_rules.h"
#include "log/journal.h"
#include "log/operator_text.h"
#include "service/blocks.h"
#include "service/form_decode.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>

namespace velmora::server {

namespace {

// The content types of the replies: in the client's code page.
QByteArray content_type(const char* type)
{
    return QByteArray(type) + "; charset=" + mycode::codepage_charset();
}

// Written in the client's code page, since it reads every reply that way.
void reply(HttpReply& res, int status, const QString& text)
{
    res.status = status;
    res.body = mycode::to_codepage(text);
    res.content_type = content_type("text/plain");
}

// The install id goes into the log line; the rest of a payload does not.
void note_install_id(HttpReply& res, const QString& install_id)
{
    res.log_note = install_id;
}

// Without a value, `res` already holds the 400 and the caller only has to send it.
std::optional<QString> read_field(const HttpRequest& req, HttpReply& res)
{
    const DecodedField f =
        decode_id_field(std::string_view(req.body.constData(), size_t(req.body.size())));
    if (f.error == DecodeError::MissingField) {
        reply(res, 400, QStringLiteral("expected one form field \"id\""));
        return std::nullopt;
    }
    if (f.error != DecodeError::None) {
        reply(res, 400, QStringLiteral("malformed escape in field \"id\""));
        return std::nullopt;
    }
    return f.value;
}

// Refused by an abuse counter: no marker, so the client reports a failed submission, and
// the code typed is not judged at all.
HttpReply too_many(HttpReply res)
{
    reply(res, 429, QStringLiteral("too many requests; try again later"));
    return res;
}

// No field of the client can hold a NUL, and no text column of a store can keep one: such
// a request is refused whole, on every engine alike.
bool holds_nul(HttpReply& res, const QString& value)
{
    if (!value.contains(QChar(0)))
        return false;
    reply(res, 422, QStringLiteral("a field holds a NUL character"));
    return true;
}

// True means refused, with the 422 already in `res`. The limit itself is allowed: with 256, a
// value of 256 passes and 257 does not. QString::size() counts UTF-16 units, so a character beyond
// U+FFFF counts as two.
bool too_long(HttpReply& res, const QString& value, int limit, const char* name)
{
    if (value.size() <= limit)
        return false;
    reply(res, 422,
          QStringLiteral("%1 too long: %2 characters, at most %3")
              .arg(QLatin1String(name))
              .arg(value.size())
              .arg(limit));
    return true;
}

} // namespace

QString peer_group(const QString& peer)
{
    // An IPv6 customer is given a /64 (RFC 6177), and every address in it is theirs to use.
    in6_addr a{};
    const QByteArray text = peer.toLatin1();
    // An IPv4 address has no colon and is its own group, as is text that does not parse as IPv6.
    if (!peer.contains(u':') || ::inet_pton(AF_INET6, text.constData(), &a) != 1)
        return peer;
    // This has to come before the /64 cut. Mapped addresses have eight zero bytes in front, so the
    // cut would put every IPv4 client into one group and one shared counter. The IPv4 address
    // itself is the last four of the sixteen bytes.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        char v4[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, a.s6_addr + 12, v4, sizeof v4);
        return QString::fromLatin1(v4);
    }
    // Clearing the last 8 of 16 bytes leaves the 64-bit prefix, so all addresses of one /64 give
    // the same text.
    std::memset(a.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, out, sizeof out);
    return QString::fromLatin1(out) + u"/64"_qs;
}

QString make_code()
{
    static constexpr unsigned kAlphabetSize = 31;
    // Ties the alphabet to the 248 below, the largest multiple of 31 that fits in a byte; a
    // different alphabet length needs a different bound.
    static_assert(std::char_traits<char>::length(kCodeAlphabet) == kAlphabetSize);
    QString code;
    // Rejected bytes can leave a round short, so further rounds are drawn until there are six
    // characters. Byte 100 gives 100 % 31 = 7, the character '9'; byte 250 is skipped.
    while (code.size() < 6) {
        unsigned char bytes[16];
        ssize_t got;
        do {
            // A signal may interrupt the call before it delivers anything; that is retried and not
            // treated as a failure.
            got = getrandom(bytes, sizeof bytes, 0);
        } while (got < 0 && errno == EINTR);
        // There is no fallback to a weaker source. Both callers run this before they give `done`
        // away, so handle() can turn the exception into a 500.
        if (got <= 0)
            throw std::runtime_error("no secure random source");
        for (ssize_t i = 0; i < got && code.size() < 6; ++i) {
            // 248 = 8 * 31: rejecting the bytes above keeps every character equally likely.
            if (bytes[i] < 248)
                code += QChar(kCodeAlphabet[bytes[i] % kAlphabetSize]);
        }
    }
    return code;
}

// Index 0 is the list and 1 the page, the same order as in kContent, reload_content() and the
// calls of serve_content(). An entry without a value is answered with 404.
struct Service::Content {
    std::optional<QByteArray> file[2];
};

namespace {

struct ContentFile {
    const char* name;
    const char* type;
};
const ContentFile kContent[2] = {{"list.txt", "text/plain"}, {"pic_show.html", "text/html"}};

} // namespace

Service::Service(Store& store, ServiceConfig config)
    : m_store(store), m_config(std::make_shared<const ServiceConfig>(std::move(config))),
      m_content(std::make_shared<const Content>()),
      m_pictures(std::make_shared<const content::PictureSet>()),
      m_log_lines(
          1000,
          [](int n) {
              return QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() + " " +
                     std::to_string(n) + " request log lines left out";
          },
          [this] { return now(); })
{
    reload_content();
    m_refusal_writer = std::thread([this] { write_refusals(); });
}

Service::~Service()
{
    {
        std::lock_guard l(m_refusal_mutex);
        m_refusals_stop = true;
    }
    m_refusals_noted.notify_all();
    m_refusal_writer.join();
}

std::shared_ptr<const ServiceConfig> Service::config() const
{
    // The lock covers only the copy of the pointer. The caller then works on a snapshot that
    // update_config() cannot change under it.
    std::lock_guard l(m_config_mutex);
    return m_config;
}

void Service::update_config(const ServiceConfig& next)
{
    auto c = std::make_shared<ServiceConfig>(next);
    // Taken before the lock below: config() locks the same non-recursive mutex, so calling it
    // while holding that lock would deadlock.
    const auto old = config();
    // What tests inject stays.
    if (!c->now_ms)
        c->now_ms = old->now_ms;
    if (!c->log)
        c->log = old->log;
    std::lock_guard l(m_config_mutex);
    m_config = std::move(c);
}

content::ContentCheck Service::reload_content()
{
    std::lock_guard reloading(m_reload_mutex);
    reload_pictures(config()->content_dir);
    content::ContentCheck check =
        content::check_folder(config()->content_dir, config()->content_encoding);
    if (check.has_error()) {
        std::lock_guard l(m_content_mutex);
        m_content_errors = check.errors();
        return check;
    }
    serve_checked(check, true);
    return check;
}

void Service::keep_good_copy(const QString& dir)
{
    std::lock_guard reloading(m_reload_mutex);
    m_good_copy_dir = dir;
}

void Service::serve_start(const content::StartContent& start)
{
    std::lock_guard reloading(m_reload_mutex);
    // Content from the copy comes with the copy's pictures, until the folder is read again.
    reload_pictures(start.from_copy() ? m_good_copy_dir : config()->content_dir);
    const content::ContentCheck* served = start.served();
    if (served)
        serve_checked(*served, !start.from_copy());
    std::lock_guard l(m_content_mutex);
    m_content_errors = start.folder.errors();
}

QList<content::Finding> Service::content_errors() const
{
    std::lock_guard l(m_content_mutex);
    return m_content_errors;
}

// Under m_reload_mutex.
void Service::reload_pictures(const QString& dir)
{
    auto pictures =
        std::make_shared<const content::PictureSet>(content::read_pictures(dir).pictures);
    std::lock_guard l(m_content_mutex);
    m_pictures = std::move(pictures);
}

// Under m_reload_mutex.
void Service::serve_checked(const content::ContentCheck& accepted, bool keep)
{
    auto content = std::make_shared<Content>();
    const content::CheckedText* texts[2] = {&accepted.list, &accepted.page};
    for (int i = 0; i < 2; ++i)
        if (texts[i]->text)
            content->file[i] = mycode::to_codepage(*texts[i]->text);
    {
        std::lock_guard l(m_content_mutex);
        m_content = std::move(content);
        m_content_errors.clear();
    }
    if (!keep || m_good_copy_dir.isEmpty())
        return;
    // The content is served all the same; only the next start with a broken folder lacks it.
    if (std::optional<QString> problem =
            content::keep_good_copy(m_good_copy_dir, accepted, config()->content_dir))
        std::fprintf(stderr,
                     "%svelmora_server: warning: the last good copy of the content is "
                     "not kept: %s\n",
                     journal::priority_prefix(journal::Priority::Warning).toStdString().c_str(),
                     problem->toStdString().c_str());
}

qint64 Service::now() const
{
    // The local pointer keeps now_ms alive during the call, even if the settings are replaced
    // meanwhile.
    const auto cfg = config();
    return cfg->now_ms ? cfg->now_ms() : QDateTime::currentMSecsSinceEpoch();
}

HttpReply text_reply(int status, const QString& text)
{
    HttpReply res;
    reply(res, status, text);
    return res;
}

namespace {

// A store failure: the operator's log has the cause, the client a bare 500.
HttpReply internal_error(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        const std::string prefix = journal::priority_prefix(journal::Priority::Error).toStdString();
        std::fprintf(stderr, "%svelmora_server: %s\n", prefix.c_str(),
                     log_escape(x.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "%svelmora_server: unknown failure\n",
                     journal::priority_prefix(journal::Priority::Error).toStdString().c_str());
    }
    return text_reply(500, QStringLiteral("internal error"));
}

// A change the store could not make: the store's health has told the operator (once, not
// per request); the client gets a bare 500, its failed-submission box.
HttpReply store_failure()
{
    return text_reply(500, QStringLiteral("internal error"));
}

} // namespace

HttpReply Service::handle(const HttpRequest& req)
{
    std::mutex m;
    std::condition_variable cv;
    std::optional<HttpReply> out;
    // `done` may run on this thread before handle() returns, or later on the store's thread. In
    // the first case `out` is already set when the wait below begins, so the wait ends at once.
    handle(req, [&](HttpReply r) {
        std::lock_guard l(m);
        out = std::move(r);
        // Notified while the lock is held: otherwise the waiter could wake on its own, return and
        // destroy `cv` before this call reaches it.
        cv.notify_one();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return out.has_value(); });
    return std::move(*out);
}

void Service::handle(const HttpRequest& req, Done done)
{
    // The client's exchange helper posts for every verb but an exact "GET".
    using Handler = void (Service::*)(const HttpRequest&, Done&);
    struct Route {
        const char* file;
        const char* method;
        Handler handler;
        bool prefix = false; // the file names a folder: every name in it
    };
    static const Route routes[] = {{"list.txt", "GET", &Service::list},
                                   {"pic_show.html", "GET", &Service::pic_show},
                                   {"ip.asp", "POST", &Service::usage_report},
                                   {"tijiao.asp", "POST", &Service::submission},
                                   {content::kPicturePrefix, "GET", &Service::picture, true}};
    const std::string_view base = kBasePath;
    const std::string_view path = req.path;
    if (!path.starts_with(base))
        return done(text_reply(404, QStringLiteral("not found")));
    for (const Route& r : routes) {
        const std::string_view file = path.substr(base.size());
        if (r.prefix ? !file.starts_with(r.file) : file != r.file)
            continue;
        if (req.method != r.method) {
            HttpReply res = text_reply(405, QStringLiteral("method not allowed"));
            res.allow = r.method;
            return done(std::move(res));
        }
        // A handler throws only before it has handed `done` on.
        try {
            (this->*r.handler)(req, done);
        } catch (...) {
            if (done)
                done(internal_error(std::current_exception()));
        }
        return;
    }
    done(text_reply(404, QStringLiteral("not found")));
}

namespace {

// A request's field in a log line: at most `max` bytes of it (then "..."), escaped, so that
// a line stays short whatever the request held.
std::string log_field(std::string_view text, size_t max)
{
    // Cut before escaping, so `max` counts bytes of the request. An escape takes at most four
    // characters per input byte, so a path cut at 256 bytes gives at most 1024 characters plus the
    // dots. A UTF-8 sequence split by the cut shows up as \xNN.
    const bool cut = text.size() > max;
    std::string out = operator_text(text.substr(0, max), " \"");
    return cut ? out + "..." : out;
}

} // namespace

void Service::log_request(const HttpRequest& req, const HttpReply& res) const
{
    const auto cfg = config();
    if (cfg->quiet)
        return;
    if (!m_log_lines.admit(cfg->log, cfg->log_lines_per_second))
        return;
    const QString when = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Everything but the time and the status came from the request. A blank inside a field
    // is escaped too: no path can forge the fields after it.
    std::string line = when.toStdString() + " " + log_field(req.peer.toStdString(), 64) + " " +
                       log_field(req.method, 16) + " " + log_field(req.path, 256) + " " +
                       std::to_string(res.status);
    if (!res.log_note.isEmpty())
        line += " install=\"" + log_escape(res.log_note.left(64).toStdString()) + "\"";
    cfg->log ? cfg->log(line) : log::write_stderr(line);
}

HttpReply Service::serve_content(int which)
{
    std::shared_ptr<const Content> content;
    {
        // Locked only to copy the pointer; a reload during the reply swaps m_content but leaves
        // this copy intact.
        std::lock_guard l(m_content_mutex);
        content = m_content;
    }
    const std::optional<QByteArray>& body = content->file[which];
    if (!body)
        return text_reply(404, QStringLiteral("not found"));
    HttpReply res;
    res.body = *body;
    res.content_type = content_type(kContent[which].type);
    return res;
}

void Service::list(const HttpRequest&, Done& done)
{
    done(serve_content(0));
}

void Service::pic_show(const HttpRequest&, Done& done)
{
    done(serve_content(1));
}

void Service::picture(const HttpRequest& req, Done& done)
{
    std::shared_ptr<const content::PictureSet> pictures;
    {
        std::lock_guard l(m_content_mutex);
        pictures = m_pictures;
    }
    const std::string_view name =
        std::string_view(req.path).substr(qstrlen(kBasePath) + qstrlen(content::kPicturePrefix));
    const auto it = pictures->constFind(QString::fromUtf8(name.data(), qsizetype(name.size())));
    if (it == pictures->cend())
        return done(text_reply(404, QStringLiteral("not found")));
    done(content::picture_reply(**it, req.if_none_match));
}

void Service::log_line(const std::string& line) const
{
    // Unlike log_request(), this ignores `quiet` and the per-second limit, so notices about the
    // store still appear when request lines do not.
    const std::string stamped =
        QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() + " " + line;
    const auto cfg = config();
    if (cfg->log)
        cfg->log(stamped);
    else
        std::fprintf(stderr, "%s\n", stamped.c_str());
}

namespace {

// More than one change (an order with the longest fields, its code, the pages of its
// indexes and of the SQLite write-ahead log) can add to the store: past the floor by no
// more than the changes let through at the last look.
constexpr qint64 kBytesPerChange = 64 << 10;
constexpr qint64 kNoFigure = std::numeric_limits<qint64>::max();

} // namespace

bool Service::store_is_full()
{
    const auto cfg = config();
    std::lock_guard l(m_space_mutex);
    const qint64 t = now();
    const std::pair bounds{cfg->min_free_bytes, cfg->max_database_bytes};
    const bool recent = m_space_checked && m_space_bounds == bounds &&
                        t - m_space_checked_at < cfg->space_check_ms && t >= m_space_checked_at;
    if (recent && (m_space_low || m_space_left >= kBytesPerChange)) {
        if (!m_space_low)
            m_space_left -= kBytesPerChange;
        return m_space_low;
    }
    m_space_checked = true;
    m_space_checked_at = t;
    m_space_bounds = bounds;
    const qint64 free = m_store.free_bytes();
    const qint64 size = cfg->max_database_bytes > 0 ? m_store.database_bytes() : -1;
    const bool low_disk = free >= 0 && free < cfg->min_free_bytes;
    const bool big = size >= 0 && size > cfg->max_database_bytes;
    const bool low = low_disk || big;
    m_space_left = std::min(free >= 0 ? free - cfg->min_free_bytes : kNoFigure,
                            size >= 0 ? cfg->max_database_bytes - size : kNoFigure) -
                   kBytesPerChange;
    const std::string why = low_disk ? std::to_string(free) + " bytes free, under the floor of " +
                                           std::to_string(cfg->min_free_bytes)
                                     : "the database holds " + std::to_string(size) +
                                           " bytes, over the limit of " +
                                           std::to_string(cfg->max_database_bytes);
    if (low && !m_space_low) {
        log_line("store: " + why + ": new orders, reports and codes are refused (503)");
        m_space_logged_at = t;
    } else if (low && (t - m_space_logged_at >= 60'000 || t < m_space_logged_at)) {
        log_line("store: still " + why + ": new orders, reports and codes are refused (503)");
        m_space_logged_at = t;
    } else if (!low && m_space_low) {
        log_line("store: room again: orders, reports and codes are taken");
    }
    m_space_low = low;
    return low;
}

void Service::usage_report(const HttpRequest& req, Done& done)
{
    HttpReply res;
    // Asked before the body is looked at, so a full store costs no decoding.
    if (store_is_full())
        return done(text_reply(503, QStringLiteral("the store is full; try again later")));
    const std::optional<QString> id = read_field(req, res);
    if (!id)
        return done(std::move(res));
    // Noted before the checks, so the log line of a refused request names the id too.
    note_install_id(res, *id);
    if (id->isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return done(std::move(res));
    }
    const auto cfg = config();
    // The || stops at the first refusal, so `res` keeps the reason found first.
    if (too_long(res, *id, cfg->limits.install_id, "install id") || holds_nul(res, *id))
        return done(std::move(res));
    const AbuseLimits& a = cfg->abuse;
    // The counter is keyed by the address group, while the report itself is given the full
    // address.
    const LimitRule new_ids{u"new-ids-peer:"_qs + peer_group(req.peer), a.window_ms,
                            a.new_installs_per_peer};
    // From here `done` belongs to the callback and must not be used in this function. The callback
    // also holds `this`, so the Service has to outlive every callback the store has yet to run.
    m_store.record_report_then(
        *id, req.peer, now(),
        [this, res, done = std::move(done)](bool allowed, std::exception_ptr e) mutable {
            // Looked at before `allowed`, so a store failure is not counted as a refusal.
            if (e)
                return done(store_failure());
            if (!allowed) {
                note_refusal();
                return done(too_many(res));
            }
            reply(res, 200, QStringLiteral("ok"));
            done(std::move(res));
        },
        new_ids);
}

void Service::submission(const HttpRequest& req, Done& done)
{
    HttpReply res;
    if (store_is_full())
        return done(text_reply(503, QStringLiteral("the store is full; try again later")));
    const std::optional<QString> payload = read_field(req, res);
    if (!payload)
        return done(std::move(res));
    // [*]mode[*]code[*]keyword[*]site[*]mail[*]install id[*]: eight pieces, the outer two
    // empty. A value holding "[*]" itself makes more and cannot be told apart.
    const QStringList p = mycode::split_text(*payload, protocol::separator());
    const QString code_request_mode = QString::fromUtf16(protocol::kModeCodeRequest);
    const QString submission_mode = QString::fromUtf16(protocol::kModeSubmission);
    if (p.size() != protocol::kPayloadPieces || !p[0].isEmpty() || !p[7].isEmpty() ||
        (p[1] != code_request_mode && p[1] != submission_mode)) {
        if (p.size() >= 8)
            note_install_id(res, p[p.size() - 2]);
        reply(res, 400,
              QStringLiteral("payload is not [*]mode[*]code[*]keyword[*]site[*]mail"
                             "[*]install id[*]"));
        return done(std::move(res));
    }
    const QString& install_id = p[6];
    note_install_id(res, install_id);
    if (install_id.isEmpty()) {
        reply(res, 400, QStringLiteral("empty install id"));
        return done(std::move(res));
    }
    if (too_long(res, install_id, config()->limits.install_id, "install id") ||
        holds_nul(res, *payload))
        return done(std::move(res));
    const QString peer = peer_group(req.peer);
    if (refused_by_blocks(install_id, peer, res))
        return done(std::move(res));
    if (p[1] == code_request_mode)
        code_request(peer, p, std::move(res), done);
    else
        keyword_order(req, peer, p, std::move(res), done);
}

void Service::code_request(const QString& peer, const QStringList& p, HttpReply res, Done& done)
{
    if (p.mid(2, 4) != protocol::code_request_fields()) {
        reply(res, 400, QStringLiteral("a code request carries the field names"));
        return done(std::move(res));
    }
    const QString& install_id = p[6];
    const auto cfg = config();
    const AbuseLimits& a = cfg->abuse;
    const qint64 t = now();
    CodeIssue issue;
    // The peer's counter first: a request it refuses touches no other. The install id's
    // counter is the install id's from this address group only, so that a stranger who
    // knows the id locks out nobody but the stranger.
    issue.limits = {
        {u"code-peer:"_qs + peer, a.window_ms, a.code_requests_per_peer},
        {u"code-id:"_qs + install_id + u'@' + peer, a.window_ms, a.code_requests_per_install}};
    issue.install_id = install_id;
    issue.peer = peer;
    issue.code = make_code();
    issue.now_ms = t;
    issue.expires_ms = t + cfg->code_ttl_ms;
    issue.keep = a.codes_per_install;
    issue.keep_all = a.codes_per_install_all_groups;
    const QString code = issue.code;
    m_store.issue_code_then(issue, [this, res, code, done = std::move(done)](
                                       bool allowed, std::exception_ptr e) mutable {
        if (e)
            return done(store_failure());
        if (!allowed) {
            note_refusal();
            return done(too_many(res));
        }
        reply(res, 200, protocol::accepted_reply(code));
        done(std::move(res));
    });
}

void Service::keyword_order(const HttpRequest& req, const QString& peer, const QStringList& p,
                            HttpReply res, Done& done)
{
    const auto cfg = config();
    const Limits& lim = cfg->limits;
    if (too_long(res, p[2], lim.code, "code") || too_long(res, p[3], lim.keyword, "keyword") ||
        too_long(res, p[4], lim.site, "site") || too_long(res, p[5], lim.mail, "mail"))
        return done(std::move(res));
    if (p[2].isEmpty() || p[3].isEmpty() || p[4].isEmpty() || p[5].isEmpty()) {
        reply(res, 422, QStringLiteral("code, keyword, site and mail are all required"));
        return done(std::move(res));
    }
    const QString& install_id = p[6];
    const AbuseLimits& a = cfg->abuse;
    const qint64 t = now();
    Redemption r;
    r.wrong_code_limits = {
        {u"wrong-peer:"_qs + peer, a.window_ms, a.wrong_codes_per_peer},
        {u"wrong-id:"_qs + install_id + u'@' + peer, a.window_ms, a.wrong_codes_per_install}};
    r.peer = peer;
    r.order_limits = {
        {u"orders-peer:"_qs + peer, a.window_ms, a.orders_per_peer},
        {u"orders-id:"_qs + install_id + u'@' + peer, a.window_ms, a.orders_per_install}};
    r.code = p[2];
    r.next_code = make_code();
    while (r.next_code == r.code)
        r.next_code = make_code();
    r.now_ms = t;
    r.expires_ms = t + cfg->code_ttl_ms;
    r.keep = a.codes_per_install;
    r.keep_all = a.codes_per_install_all_groups;
    r.order.keyword = p[3];
    r.order.site = p[4];
    r.order.mail = p[5];
    r.order.install_id = install_id;
    r.order.peer = req.peer;
    r.order.server_name = cfg->server_name;
    redeem(std::move(r), std::move(res), done);
}

// A resubmission of an accepted order (its reply lost on the way) gets the same answer, with
// the same next code, and stores nothing.
void Service::redeem(Redemption r, HttpReply res, Done& done)
{
    m_store.redeem_then(
        r, [this, res, done = std::move(done)](RedeemResult result, std::exception_ptr e) mutable {
            if (e)
                return done(store_failure());
            switch (result.outcome) {
            case Outcome::Accepted:
            case Outcome::Replayed:
                // The code comes from the result and not from the request: a replay has to repeat
                // the code given the first time, not the one just drawn.
                reply(res, 200, protocol::accepted_reply(result.next_code));
                return done(std::move(res));
            case Outcome::WrongCode:
                // Also a 200: the client learns of a wrong code from the body. Only a limited
                // request leaves the switch and gets the 429 below.
                reply(res, 200, protocol::refused_reply());
                return done(std::move(res));
            case Outcome::Limited: break;
            }
            note_refusal();
            done(too_many(res));
        });
}

// A blocked customer's code request or order: refused before the store is asked, so that it
// writes nothing; the client shows its failed-submission box, and no reason is given away.
bool Service::refused_by_blocks(const QString& install_id, const QString& peer, HttpReply& res)
{
    const BlockList* blocks = m_blocks;
    if (!blocks || !blocks->blocking(install_id, peer, now()))
        return false;
    note_refusal();
    reply(res, 403, QStringLiteral("forbidden"));
    return true;
}

void Service::note_refusal()
{
    constexpr qint64 kHourMs = 3600 * 1000;
    const qint64 t = now();
    std::map<qint64, qint64> hours;
    {
        std::lock_guard l(m_refusal_mutex);
        ++m_refusals_pending[t - (t % kHourMs + kHourMs) % kHourMs];
        // The first after a quiet spell at once; later ones wait for the writer.
        if (!refusals_due()) {
            m_refusals_noted.notify_all();
            return;
        }
        hours = take_refusals();
    }
    count_refusals(hours);
}

bool Service::refusals_due() const
{
    const auto every = std::chrono::milliseconds(config()->refusals_write_ms);
    return !m_refusals_written || std::chrono::steady_clock::now() - m_refusals_written_at >= every;
}

std::map<qint64, qint64> Service::take_refusals()
{
    m_refusals_written = true;
    m_refusals_written_at = std::chrono::steady_clock::now();
    return std::exchange(m_refusals_pending, {});
}

// At most one write an interval however many are refused, and none lost: what waits is
// written once the interval since the last write has passed, and at the end.
void Service::write_refusals()
{
    std::unique_lock l(m_refusal_mutex);
    const auto stopping = [this] { return m_refusals_stop; };
    for (;;) {
        m_refusals_noted.wait(l, [this] { return m_refusals_stop || !m_refusals_pending.empty(); });
        const auto due =
            m_refusals_written_at + std::chrono::milliseconds(config()->refusals_write_ms);
        if (m_refusals_stop || m_refusals_noted.wait_until(l, due, stopping))
            break;
        if (m_refusals_pending.empty() || !refusals_due())
            continue; // written by a refusal meanwhile
        const auto hours = take_refusals();
        l.unlock();
        count_refusals(hours);
        l.lock();
    }
    const auto hours = std::exchange(m_refusals_pending, {});
    l.unlock();
    count_refusals(hours, true);
}

// At the end the answers are awaited: the store goes next, and drops what it still has queued.
void Service::count_refusals(const std::map<qint64, qint64>& hours, bool wait)
{
    std::vector<std::future<void>> written;
    for (const auto& [hour, n] : hours) {
        auto done = std::make_shared<std::promise<void>>();
        written.push_back(done->get_future());
        m_store.count_day_then(hour_kind(QLatin1String(kDayRefusals), hour), n, hour,
                               [done](bool, std::exception_ptr) { done->set_value(); });
    }
    if (wait)
        for (auto& w : written)
            w.wait();
}

} // namespace velmora::server
