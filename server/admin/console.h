#pragma once
// The operator console: Chinese pages rendered by the server behind a login, on a listener
// of its own. Orders with their workflow and CSV, figures as SVG, the content folder.
#include "admin/auth.h"
#include "admin/console_data.h"
#include "admin/content_versions.h"
#include "admin/hash_queue.h"
#include "admin/login_guard.h"
#include "admin/web.h"
#include "front/message.h"
#include "store/blocks.h"

#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::server::admin {

struct ConsoleConfig {
    QString content_dir;
    SessionLimits sessions;
    LoginLimits login;
    // Wrong passwords per account and per device cookie; the count per address group and the
    // window are `login`'s.
    GuardLimits guard;
    // The password checks' own threads and queue.
    HashQueueLimits hashing;
    // The device cookies' secret; one made for this run when unset.
    std::function<QByteArray()> device_key;
    qint64 page_size = 50;
    // The checks a content file passes before it is saved; check_content when unset.
    ContentCheck check;
    // The setting content-encoding: how the editor reads a file and checks its save.
    QString content_encoding;
    // Told after a content file was saved (by the operator at `author`), so that the
    // service serves it at once.
    std::function<void(const QString& file, const QString& author)> content_saved;
    // Where saves are kept as versions, to list and restore; saves keep none when unset.
    ContentVersions* versions = nullptr;
    // The errors the content folder had when the service last read it, until it reads good
    // content (meanwhile it serves the last good copy, the content read before, or content
    // whose only errors a start does not stop for): the page shell shows them in a banner.
    // None when unset.
    std::function<std::vector<Finding>()> content_errors;
    // Failed store requests this server has not yet written to the store's daily counts
    // (those written are read there), by the start of their UTC hour (ms), when known.
    std::function<std::vector<std::pair<qint64, qint64>>()> store_failures;
    // The blacklist the operators change (its page is missing when unset), and what is
    // told after each change, so that this server's service holds it at once.
    BlockStore* blocks = nullptr;
    std::function<void()> blocks_changed;
    // The zone of every day the console counts and every time it shows (the setting
    // console-time-zone).
    QTimeZone zone = QTimeZone::systemTimeZone();
    // Injected in tests; the wall clock otherwise.
    std::function<qint64()> now_ms;
    // The largest picture the console stores (the setting max-picture-bytes).
    qint64 max_picture_bytes = 2 << 20;
    // Set when the listener speaks TLS: the cookie is then sent over TLS only.
    bool secure_cookie = false;
    // One request-log line per request (stderr when unset); none at all when `quiet`.
    bool quiet = false;
    std::function<void(const std::string&)> log;
    // New orders for an open page (GET /events?after=ID, logged in): `answer` gets the
    // JSON, at once or later from another thread. The route is off when unset.
    std::function<void(qint64 after, std::function<void(QByteArray)> answer)> live_events;
    // The notification channels' troubles, a line each, for the figures page.
    std::function<std::vector<QString>()> notify_problems;
};

inline constexpr const char* kSessionCookie = "velmora_console";

// Served by an HTTP front of its own, on the front's worker threads.
class Console : public RequestHandler {
public:
    Console(ConsoleStore& store, ConsoleConfig config);
    ~Console() override;
    // The reply, at once, a login's password checked on the calling thread. Safe to call
    // from many threads at once.
    HttpReply respond(const HttpRequest& req);
    // As respond(), but a login's password is checked on the hashing queue and a page's wait
    // for new orders is answered later: no other request waits behind either.
    void handle(const HttpRequest& req, Done done) override;
    // The path and the status, never the query or the body: a search names customers, and
    // a login carries the password.
    void log_request(const HttpRequest& req, const HttpReply& res) const override;

    struct Impl;

private:
    // A login, its password checked on the hashing queue.
    void log_in_later(const HttpRequest& req, Done done);
    std::unique_ptr<Impl> d;
};

} // namespace velmora::server::admin
