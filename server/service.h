#pragma once
// The service under "/m/gjc2/": the configuration list, the showcase page, the usage
// report and the submission protocol.
#include "store.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace velmora::server {

inline constexpr const char* kBasePath = "/m/gjc2/";
// The largest request body the service reads.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

// How long a verification code stays good unless the operator sets another time.
inline constexpr qint64 kCodeLifetimeMs = 24LL * 3600 * 1000;

// Longest accepted values, in characters.
struct Limits {
    int install_id = 64;
    int code = 16;
    int keyword = 100;
    int site = 300;
    int mail = 100;
};

struct ServiceConfig {
    QString content_dir;
    QString server_name;
    qint64 code_ttl_ms = kCodeLifetimeMs;
    Limits limits;
    // Injected in tests; the wall clock otherwise.
    std::function<qint64()> now_ms;
    // One line per request; stderr when empty.
    std::function<void(const std::string&)> log;
};

// A fresh code: six characters from digits and upper-case letters without the look-alikes
// 0/O and 1/I/L, drawn from the system's secure random source.
QString make_code();
inline constexpr const char* kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

class Service {
public:
    Service(Store& store, ServiceConfig config);
    // Registers the routes, the limits and the request log on `http`.
    void install(httplib::Server& http);

    void list(const httplib::Request& req, httplib::Response& res);
    void pic_show(const httplib::Request& req, httplib::Response& res);
    void ip(const httplib::Request& req, httplib::Response& res);
    void tijiao(const httplib::Request& req, httplib::Response& res);

private:
    qint64 now() const;
    void serve_content(const char* file, const char* type, httplib::Response& res);
    Store& m_store;
    ServiceConfig m_config;
};

} // namespace velmora::server
