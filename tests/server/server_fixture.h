#pragma once
// A real velmora server on 127.0.0.1, a free port and a fresh database, in this process.
#include "core/escape.h"
#include "front/http_front.h"
#include "http_client.h"
#include "service/service.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>

struct TestServer {
    QTemporaryDir dir;
    std::atomic<qint64> now{1'700'000'000'000};
    // The order of these three matters: members are destroyed last to first, so the front goes
    // before the service it refers to, and the service before its store.
    std::unique_ptr<velmora::server::Store> store;
    std::unique_ptr<velmora::server::Service> service;
    std::unique_ptr<velmora::server::HttpFront> http;
    int port = -1;
    std::vector<std::string> log;
    std::mutex log_mutex;

    explicit TestServer(qint64 code_ttl_ms = 60'000, QString content = VELMORA_SERVER_CONTENT,
                        velmora::server::FrontLimits limits = {})
    {
        velmora::server::ServiceConfig cfg;
        cfg.content_dir = content;
        cfg.code_ttl_ms = code_ttl_ms;
        start(QString(), cfg, limits);
    }
    // On the database `db` (a fresh SQLite file when empty), with the settings of `cfg`.
    TestServer(const QString& db, velmora::server::ServiceConfig cfg) { start(db, cfg, {}); }
    // Listening on `host` (an address of this machine) with the front's `limits`.
    TestServer(const QString& db, velmora::server::ServiceConfig cfg,
               velmora::server::FrontLimits limits, const char* host)
    {
        start(db, cfg, limits, host);
    }
    // Settings for tests that are not about the abuse counters.
    static velmora::server::ServiceConfig unlimited(QString name = QStringLiteral("test-A"))
    {
        velmora::server::ServiceConfig cfg;
        cfg.content_dir = VELMORA_SERVER_CONTENT;
        cfg.code_ttl_ms = 60'000;
        cfg.server_name = name;
        // Each limit becomes a million, so a test meets one only if it makes that many requests.
        cfg.abuse.code_requests_per_install = cfg.abuse.code_requests_per_peer = 1'000'000;
        cfg.abuse.wrong_codes_per_install = cfg.abuse.wrong_codes_per_peer = 1'000'000;
        cfg.abuse.orders_per_install = cfg.abuse.orders_per_peer = 1'000'000;
        cfg.abuse.new_installs_per_peer = 1'000'000;
        return cfg;
    }
    void start(const QString& db, velmora::server::ServiceConfig cfg,
               velmora::server::FrontLimits limits, const char* host = "127.0.0.1")
    {
        store = std::make_unique<velmora::server::Store>(db.isEmpty() ? db_path() : db);
        if (cfg.server_name.isEmpty())
            cfg.server_name = QStringLiteral("test-A");
        // Both callbacks capture `this` and replace whatever the caller had set in `cfg`.
        cfg.now_ms = [this] { return now.load(); };
        cfg.log = [this](const std::string& line) {
            std::lock_guard l(log_mutex);
            log.push_back(line);
        };
        service = std::make_unique<velmora::server::Service>(*store, cfg);
        if (limits.threads == 0)
            limits.threads = 4;
        http = std::make_unique<velmora::server::HttpFront>(*service, limits);
        QString error;
        // Port 0 lets the system choose, and http->port() tells which it took. A failure only
        // warns and leaves `port` at -1.
        if (http->start(host, 0, &error))
            port = http->port();
        else
            qWarning("server did not start: %s", qPrintable(error));
    }
    // Stopped while every member still exists: `log` and its mutex, declared last, are destroyed
    // before the service whose callback uses them.
    ~TestServer() { http->stop(); }
    QString db_path() const { return dir.path() + QStringLiteral("/server.sqlite"); }
    test_http::Client client() const { return test_http::Client(port); }
    // A count straight from the file, past the server's own code.
    qint64 count(const char* table)
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(db_path().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        // The table name is joined in because SQL cannot bind an identifier as a parameter. For an
        // unknown table `st` stays null and the result is -1.
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        qint64 n = -1;
        if (st && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
};

// The body the client sends: "id=" and the payload escaped by the client's own Escape.
inline std::string form_body(const QString& payload)
{
    return "id=" + mycode::Escape(payload).toStdString();
}

inline QString code_request(const QString& install_id)
{
    // The four labels stand where submission() puts code, keyword, site and mail, so the install
    // id is the sixth field in both.
    return QStringLiteral("[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]") + install_id +
           QStringLiteral("[*]");
}

inline QString submission(const QString& code, const QString& keyword, const QString& site,
                          const QString& mail, const QString& install_id)
{
    const QString s = QStringLiteral("[*]");
    return s + u'2' + s + code + s + keyword + s + site + s + mail + s + install_id + s;
}
