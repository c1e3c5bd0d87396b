#pragma once
// What the console reads and changes, apart from HTTP: the orders with their workflow, the
// daily counts, the staff accounts with their sessions, the operation log and the content
// checks. The server implements it on its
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
    QString changed_by;  // "console 127.0.0.1", "cli alice"; empty while never changed
    QString changed_at;  // UTC, ISO 8601
    QString assigned_to; // a staff account's name; empty: nobody
    bool hidden = false; // junk, left out of the list unless asked for; never deleted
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
    QString detail; // what else the change did: "assigned NAME", "hidden", "shown"
};

// The keys the orders list sorts by, and the console's names of them. A key the store does
// not know sorts by time.
struct OrderSortKey {
    const char* name;
    const char16_t* label;
};
inline constexpr OrderSortKey kOrderSorts[] = {{"number", u"编号"},
                                               {"time", u"下单时间"},
                                               {"keyword", u"关键词"},
                                               {"status", u"状态与备注"},
                                               {"changed", u"最后修改"}};
bool is_order_sort(const QString& name);

struct OrderQuery {
    QString text; // in the keyword, the site or the mail
    QString status;
    QString server;
    qint64 from_ms = -1;  // created at or after; -1: no bound
    qint64 until_ms = -1; // created before; -1: no bound
    QString assigned;     // only those assigned to this account; empty: anyone's
    bool with_hidden = false;
    QString sort = QStringLiteral("time"); // one of kOrderSorts; ties by number
    bool ascending = false;
    qint64 offset = 0;
    qint64 limit = 50;
};

// Longest note an operator keeps with an order, in characters. A batch adds a note only to
// the orders whose note stays within it.
inline constexpr int kMaxNote = 2000;

// The same change of many orders at once.
enum class BatchAction { status, note, assign, hide, show };
struct OrderBatch {
    std::vector<qint64> ids;
    BatchAction action = BatchAction::status;
    QString value; // the status, the note to add, the account to assign (empty: nobody)
    QString changed_by;
    QString account, peer; // of the operation log's rows
    qint64 now_ms = 0;
};

struct OrderPage {
    std::vector<WorkedOrder> rows; // in the order asked for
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

// A named staff account. Accounts are disabled, never removed: their names stay in the
// history and the operation log.
inline constexpr const char* kAdminRole = "admin"; // everything, accounts and content included
inline constexpr const char* kStaffRole = "staff"; // orders and notes
bool is_role(const QString& name);
// The console's label of a role: 管理员, 客服.
QString role_label(const QString& name);
// A name an account may have: 1 to 32 letters, digits, "." "_" "-", no blank, so that it
// reads the same in the log, the history and the command line.
bool is_account_name(const QString& name);

struct Account {
    QString name;
    QString role;
    QString password_hash; // Argon2id, as hash_password writes it
    bool disabled = false;
    QString created_at;      // UTC, ISO 8601
    QString last_login_at;   // empty: never
    QString last_login_peer; // the address of that login
};

// A console session as the store keeps it: the SHA-256 of its token, never the token.
struct StoredSession {
    QByteArray token_hash; // hex
    QString account;
    QString role; // the account's, read with it
    QString peer;
    qint64 created_ms = 0;
    qint64 last_used_ms = 0;
};

// One line of the operation log: who (an account, or "cli alice"), from where, what.
struct AuditEntry {
    qint64 id = 0;
    QString at; // UTC, ISO 8601
    QString account;
    QString peer;    // empty from the command line
    QString kind;    // one of kAuditKinds
    QString subject; // the order number, the file, the account the line is about
    QString detail;
};
struct AuditKind {
    const char* name;
    const char16_t* label;
};
inline constexpr AuditKind kAuditKinds[] = {
    {"login", u"登录"},
    {"login-failed", u"登录失败"},
    {"logout", u"退出登录"},
    {"order", u"订单修改"},
    {"content-save", u"内容保存"},
    {"content-restore", u"内容恢复"},
    {"account-add", u"新建账户"},
    {"account-password", u"修改密码"},
    {"account-disable", u"停用账户"},
    {"account-enable", u"启用账户"},
    {"session-end", u"结束会话"},
    {"block-add", u"拉黑"},
    {"block-end", u"解除拉黑"},
};
bool is_audit_kind(const QString& name);
QString audit_kind_label(const QString& name);

struct AuditQuery {
    QString account;
    QString kind;
    qint64 from_ms = -1;  // at or after; -1: no bound
    qint64 until_ms = -1; // before; -1: no bound
    qint64 offset = 0;
    qint64 limit = 100;
};

// One kept version of a content file.
struct ContentVersion {
    qint64 id = 0;
    QString file; // "list.txt", "pic_show.html"
    QString server_name;
    QString author;     // the console account that saved it, or "file"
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
    // Every order of `b` there is changed in one commit, each with a history row and a row of
    // the operation log (kind "order"). How many were changed.
    virtual qint64 change_orders(const OrderBatch& b) = 0;
    virtual std::vector<HistoryEntry> history(qint64 id) = 0; // oldest first
    // Every day of `zone` from `first` to `last`, those without events included.
    virtual std::vector<DayCounts> daily(QDate first, QDate last, const QTimeZone& zone) = 0;
    virtual std::vector<std::pair<QString, qint64>> orders_by_status() = 0;
    virtual std::vector<std::pair<QString, qint64>> orders_by_server() = 0;
    // How many NULs of stored texts the migration to text columns replaced by U+FFFD.
    virtual qint64 replaced_nul_characters() = 0;
    // The accounts, by name. False when the name is taken.
    virtual bool add_account(const Account& a, qint64 now_ms) = 0;
    virtual std::optional<Account> account(const QString& name) = 0;
    virtual std::vector<Account> accounts() = 0;
    // Each ends every session of the account, in the same commit. False: no such account.
    virtual bool set_account_password(const QString& name, const QString& hash) = 0;
    virtual bool set_account_disabled(const QString& name, bool disabled) = 0;
    virtual void note_login(const QString& name, const QString& peer, qint64 now_ms) = 0;

    // The sessions, shared by every server on the store. A session of a disabled account
    // is never found.
    virtual void add_session(const StoredSession& s) = 0;
    virtual std::optional<StoredSession> session(const QByteArray& token_hash) = 0;
    virtual void touch_session(const QByteArray& token_hash, qint64 now_ms) = 0;
    virtual void end_session(const QByteArray& token_hash) = 0;
    // Those last used before `idle_before` or made before `made_before` go; of the rest,
    // only the `keep` used last stay.
    virtual void drop_sessions(qint64 idle_before, qint64 made_before, int keep) = 0;
    virtual std::vector<StoredSession> sessions() = 0; // last used first

    virtual void add_audit(const AuditEntry& e, qint64 now_ms) = 0;
    virtual std::vector<AuditEntry> audit(const AuditQuery& q) = 0; // newest first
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
