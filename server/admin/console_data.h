#pragma once
// What the console reads and changes, apart from HTTP: the orders with their workflow, the
// daily counts, the password hash and the content checks. The server implements it on its
// store; the console never sees SQL.
#include "store/store.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::server::admin {

// The workflow of an order: the names the command line and the store use, and the
// console's.
struct StatusName {
    const char* name;
    const char16_t* label;
};
inline constexpr StatusName kStatuses[] = {
    {"new", u"新订单"}, {"contacted", u"已联系"}, {"done", u"已完成"}, {"rejected", u"无效"}};
bool is_status(const QString& name);
// The console's label of a status name; the name itself for one it does not know.
QString status_label(const QString& name);

struct WorkedOrder {
    Order order;
    QString status = QStringLiteral("new");
    QString note;
    QString changed_by; // "console 127.0.0.1", "cli alice"; empty while never changed
    QString changed_at; // UTC, ISO 8601
};

struct OrderChange {
    qint64 id = 0;
    QString status;
    QString note;
    QString changed_by;
    qint64 now_ms = 0;
};

struct HistoryEntry {
    QString at; // UTC, ISO 8601
    QString by;
    QString status;
    QString note;
};

struct OrderQuery {
    QString text; // in the keyword, the site or the mail
    QString status;
    QString server;
    qint64 from_ms = -1;  // created at or after; -1: no bound
    qint64 until_ms = -1; // created before; -1: no bound
    qint64 offset = 0;
    qint64 limit = 50;
};

struct OrderPage {
    std::vector<WorkedOrder> rows; // newest first
    qint64 total = 0;              // matching the query, all pages
};

// The counts of one day of the console's zone. The orders are counted from their times, the
// refusals from their UTC hours; the other kinds are kept per UTC day, and a day is given
// those of the UTC day of the same date.
struct DayCounts {
    QDate day;
    qint64 orders = 0;
    qint64 reports = 0;
    qint64 code_requests = 0;
    qint64 refusals = 0;
    qint64 store_failures = 0;
};

// One kept version of a content file.
struct ContentVersion {
    qint64 id = 0;
    QString file; // "list.txt", "pic_show.html"
    QString server_name;
    QString author;     // the console operator's address ("127.0.0.1"), or "file"
    QString created_at; // UTC, ISO 8601
    qint64 size = 0;
    QByteArray bytes; // empty in a list of versions
};

class ConsoleStore {
public:
    virtual ~ConsoleStore() = default;
    virtual OrderPage find_orders(const OrderQuery& q) = 0;
    virtual std::optional<WorkedOrder> order(qint64 id) = 0;
    // False when there is no such order. The change and its history row are one commit.
    virtual bool change_order(const OrderChange& change) = 0;
    virtual std::vector<HistoryEntry> history(qint64 id) = 0; // oldest first
    // Every day of `zone` from `first` to `last`, those without events included.
    virtual std::vector<DayCounts> daily(QDate first, QDate last, const QTimeZone& zone) = 0;
    virtual std::vector<std::pair<QString, qint64>> orders_by_status() = 0;
    virtual std::vector<std::pair<QString, qint64>> orders_by_server() = 0;
    // How many NULs of stored texts the migration to text columns replaced by U+FFFD.
    virtual qint64 replaced_nul_characters() = 0;
    // Empty when the operator has set none: nobody can log in.
    virtual QString password_hash() = 0;
    virtual void set_password_hash(const QString& hash, const QString& set_by, qint64 now_ms) = 0;
    // Keeps `v` (its file, server, author and bytes) as the newest version, unless its bytes
    // are those of the newest version of that file and server already; then only the newest
    // `keep` of them stay. True when it was kept.
    virtual bool add_version(const ContentVersion& v, qint64 now_ms, int keep) = 0;
    // The versions of one file of one server, newest first, without their bytes.
    virtual std::vector<ContentVersion> versions(const QString& file, const QString& server) = 0;
    // One version with its bytes.
    virtual std::optional<ContentVersion> version(qint64 id) = 0;
};

// The console's data in the server's store (SQLite or PostgreSQL, by the form of `db`, as
// Store picks), on a connection of its own. Throws StoreError.
std::unique_ptr<ConsoleStore> open_console_store(const QString& db);

// What a content check reports about one line of a file.
struct Finding {
    QString file;
    int line = 0;     // 1-based; 0: the file as a whole
    QString kind;     // "error" keeps the file from being saved; "warning" does not
    QString code;     // a short stable name, e.g. "no_ok"
    QStringList args; // what the code's text names, in order
};
using ContentCheck =
    std::function<std::vector<Finding>(const QString& file, const QByteArray& utf8)>;

} // namespace velmora::server::admin
