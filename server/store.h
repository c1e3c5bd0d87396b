#pragma once
// The server's embedded store: usage reports, live verification codes and orders, in one
// SQLite file. Every statement binds its values; no text from a request is ever part of SQL.
#include <QString>

#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;

namespace velmora::server {

struct Order {
    qint64 id = 0;
    QString created_at; // UTC, ISO 8601
    QString keyword;
    QString site;
    QString mail;
    QString install_id;
    QString peer;
    QString server_name;
};

struct Stats {
    qint64 installs = 0;
    qint64 reports = 0;
    qint64 orders = 0;
    qint64 orders_last_day = 0;
    qint64 live_codes = 0;
    QString last_order_at;
    std::vector<std::pair<QString, qint64>> orders_by_server;
};

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Store {
public:
    // Opens (creating when missing) the database and its tables; throws StoreError.
    explicit Store(const QString& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void record_report(const QString& install_id, const QString& peer, qint64 now_ms);
    // Binds a new code to the install id, replacing any earlier one.
    void set_code(const QString& install_id, const QString& code, qint64 now_ms, qint64 expires_ms);
    // In one transaction: when `code` is the live code of the install id, stores the order,
    // replaces the code by `next_code` and commits; true then. False, and nothing changed,
    // otherwise.
    bool redeem_code(const QString& code, const QString& next_code, qint64 expires_ms,
                     const Order& order, qint64 now_ms);
    std::optional<QString> live_code(const QString& install_id, qint64 now_ms);

    std::vector<Order> orders();
    Stats stats(qint64 now_ms);

private:
    void exec(const char* sql);
    sqlite3* m_db = nullptr;
    std::mutex m_mutex; // one connection, one writer at a time
};

// UTC ISO 8601 with milliseconds, as stored.
QString iso_time(qint64 ms);

} // namespace velmora::server
