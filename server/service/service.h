#pragma once
// The service under "/m/gjc2/": the configuration list, the showcase page, the usage
// report and the submission protocol.
#include "front/message.h"
#include "log/line_writer.h"
#include "service/content_check.h"
#include "service/good_copy.h"
#include "service/pictures.h"
#include "store/store.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::server {

class BlockList;

inline constexpr const char* kBasePath = "/m/gjc2/";

// How long an unused verification code stays good unless the operator sets another time:
// long enough for a window left open for days; replaced and used codes go at once.
inline constexpr qint64 kCodeLifetimeMs = 30LL * 24 * 3600 * 1000;

// Longest accepted values, in characters.
struct Limits {
    int install_id = 256;
    int code = 16;
    int keyword = 100;
    int site = 300;
    int mail = 100;
};

// Abuse counters, per fixed window. A genuine client asks for one code per run and rarely
// mistypes one; offices behind one address share the per-peer counts.
struct AbuseLimits {
    qint64 window_ms = 10 * 60 * 1000;
    qint64 code_requests_per_install = 30;
    qint64 code_requests_per_peer = 60;
    qint64 wrong_codes_per_install = 10;
    qint64 wrong_codes_per_peer = 30;
    // Orders: a customer types each keyword by hand; an office shares its address.
    qint64 orders_per_install = 200;
    qint64 orders_per_peer = 1000;
    // Usage reports of install ids not seen before, per peer: one per machine that starts.
    qint64 new_installs_per_peer = 200;
    // Live codes per install id and address group: a stranger's request, or a second
    // client on the same (fallback) id, leaves the customer's code good.
    int codes_per_install = 8;
    // And over all address groups, so that one install id's codes stay few however many
    // addresses ask (the store's codes_beyond says which go).
    int codes_per_install_all_groups = 64;
};

struct ServiceConfig {
    QString content_dir;
    // content-encoding: how the content files are read ("auto" or empty, "utf-8", "gbk").
    QString content_encoding;
    QString server_name;
    qint64 code_ttl_ms = kCodeLifetimeMs;
    Limits limits;
    AbuseLimits abuse;
    // Injected in tests; the wall clock otherwise.
    std::function<qint64()> now_ms;
    // One line per request; stderr when empty.
    std::function<void(const std::string&)> log;
    bool quiet = false; // no request log at all
    // A flood of requests is a flood of lines: past this many in a second the lines are
    // counted instead, and one line says how many were left out.
    int log_lines_per_second = 1000;
    // A store about to run out of room refuses new orders, reports and codes with 503 while
    // the list and the page are still served: below this many bytes free on the SQLite
    // file's filesystem, or (when not 0) above this size of the PostgreSQL database.
    qint64 min_free_bytes = 256LL << 20;
    qint64 max_database_bytes = 0;
    // The room is looked at again this long after the last look, and sooner once the
    // changes let through since could have used what room there was.
    qint64 space_check_ms = 1000;
    // Refusals write nothing each: their count goes to the store at most this often, and
    // this long after the last write at the latest (the first after a quiet spell at once).
    qint64 refusals_write_ms = 60'000;
    // The largest picture the console stores for the showcase page.
    qint64 max_picture_bytes = content::kDefaultMaxPictureBytes;
};

// A reply text in the client's code page.
HttpReply text_reply(int status, const QString& text);

// A fresh code: six characters from digits and upper-case letters without the look-alikes
// 0/O and 1/I/L, drawn from the system's secure random source.
QString make_code();

// The address group a per-peer counter counts: an IPv4 address as it is, an IPv6 address
// by its /64 ("2001:db8:1:2::/64"), since one customer holds all of it.
QString peer_group(const QString& peer);
inline constexpr const char* kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

class Service : public RequestHandler {
public:
    // Reads the content folder once (as reload_content()).
    Service(Store& store, ServiceConfig config);
    ~Service();
    // Checks the content folder and serves it from now on unless the check found an error:
    // then what was served before stays (nothing, at first: 404). A missing page alone is
    // answered with 404. Requests in flight finish with what they had.
    // Content it serves is also kept in the good copy folder, once keep_good_copy() named one;
    // the errors of content it refuses are content_errors() until good content comes.
    content::ContentCheck reload_content();
    // Where the content accepted from now on is kept (content::keep_good_copy).
    void keep_good_copy(const QString& dir);
    // At start: serves what `start` chose (kept as the good copy when it is the folder's);
    // the folder's errors are content_errors() until good content comes.
    void serve_start(const content::StartContent& start);
    // The errors the content folder had when last read (at start, or by reload_content),
    // empty once its content is good: what the console shows the operator.
    QList<content::Finding> content_errors() const;
    // The settings that change while the service runs (the configuration read again):
    // requests from now on use them; an empty now_ms or log keeps the one in use.
    void update_config(const ServiceConfig& next);
    std::shared_ptr<const ServiceConfig> config() const;
    // Routes a request to the resource it names; 404 for any other, 500 when the store
    // fails. Safe to call from many threads at once. `done` gets the reply exactly once: at
    // once, or, for a request that changes the store, from the store's writer once the
    // change is durable (the calling thread does not wait for that).
    void handle(const HttpRequest& req, Done done) override;
    // The same, waiting for the reply.
    HttpReply handle(const HttpRequest& req);
    // One line in the request log (config.log, stderr when that is empty).
    void log_request(const HttpRequest& req, const HttpReply& res) const override;
    // The blacklist that code requests and orders are checked against (403); none when unset.
    // It must outlive the service.
    void use_blocks(const BlockList* blocks) { m_blocks = blocks; }

private:
    // The resources, reached through the route table of handle().
    void list(const HttpRequest& req, Done& done);
    void pic_show(const HttpRequest& req, Done& done);
    void picture(const HttpRequest& req, Done& done);
    void usage_report(const HttpRequest& req, Done& done);
    // Both request modes share one resource: the payload's mode picks one of the two below.
    void submission(const HttpRequest& req, Done& done);
    // `peer`: the request's address group (peer_group).
    void code_request(const QString& peer, const QStringList& pieces, HttpReply res, Done& done);
    void keyword_order(const HttpRequest& req, const QString& peer, const QStringList& pieces,
                       HttpReply res, Done& done);
    void redeem(Redemption r, HttpReply res, Done& done);

    qint64 now() const;
    HttpReply serve_content(int which);
    Store& m_store;
    std::shared_ptr<const ServiceConfig> m_config;
    mutable std::mutex m_config_mutex;
    // list.txt and pic_show.html as sent: read and encoded once, swapped whole on reload.
    struct Content;
    std::shared_ptr<const Content> m_content;
    mutable std::mutex m_content_mutex;
    // The pictures, read again at every reload whatever the texts' check says: a picture
    // proves itself by its bytes, alone.
    std::shared_ptr<const content::PictureSet> m_pictures; // under m_content_mutex
    void reload_pictures(const QString& dir);
    // One read of the folder at a time (signal, watch, console), so that the good copy ends
    // as the content served last.
    std::mutex m_reload_mutex;
    void serve_checked(const content::ContentCheck& accepted, bool keep);
    QString m_good_copy_dir;
    QList<content::Finding> m_content_errors; // under m_content_mutex
    // Whether the store is short of room, looked at now and then; logs the start and the end
    // of the condition and at most a line a minute between.
    bool store_is_full();
    void log_line(const std::string& line) const;
    std::mutex m_space_mutex;
    bool m_space_checked = false;
    qint64 m_space_checked_at = 0;
    qint64 m_space_left = 0; // the room at the last look, less what was let through since
    std::pair<qint64, qint64> m_space_bounds; // the floor and the size limit of that look
    bool m_space_low = false;
    qint64 m_space_logged_at = 0;
    // A refusal writes nothing; the count of them, by UTC hour, is added now and then by a
    // thread of its own, and what is left when the service ends.
    void note_refusal();
    void write_refusals();
    void count_refusals(const std::map<qint64, qint64>& hours, bool wait = false);
    bool refusals_due() const;                // under m_refusal_mutex
    std::map<qint64, qint64> take_refusals(); // under m_refusal_mutex
    std::mutex m_refusal_mutex;
    std::condition_variable m_refusals_noted;
    std::map<qint64, qint64> m_refusals_pending; // the start of the UTC hour -> how many
    bool m_refusals_written = false;
    std::chrono::steady_clock::time_point m_refusals_written_at;
    bool m_refusals_stop = false;
    std::thread m_refusal_writer;
    mutable log::LineWriter m_log_lines;
    std::atomic<const BlockList*> m_blocks{nullptr};
    bool refused_by_blocks(const QString& install_id, const QString& peer, HttpReply& res);
};

} // namespace velmora::server
