#pragma once
// What the console's pages share behind Console (admin/console.cpp routes to them): the
// page shell, the replies any page may give, and each page's handlers. Only the console's
// own files include it.
#include "admin/auth.h"
#include "admin/console.h"
#include "admin/console_data.h"
#include "admin/content.h"
#include "admin/web.h"
#include "front/message.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server::admin {

inline constexpr const char* kHtmlType = "text/html; charset=utf-8";

// What every page reads: the console's data and its settings.
struct PageContext {
    ConsoleStore& store;
    const ConsoleConfig& config;

    // The wall clock, or the one a test injected.
    qint64 now() const;
    // A line of the operation log: what the session's account did, from its address.
    void record(const Session& s, const char* kind, const QString& subject,
                const QString& detail = {}) const;
    // Today in the console's zone.
    QDate today() const;
    // A red banner while the content on disk has errors and the server serves its last
    // good copy; empty otherwise.
    QString content_alert() const;
};

// The shell of every page: title, the navigation (with the page `active` marked, and the
// logout form) for a session, an alert above everything (content_alert()), the main part.
QString page(const QString& title, const char* active, const Session* s, const QString& main,
             const QString& alert = {});
HttpReply html(int status, const QString& body);
HttpReply redirect(const QString& to);
HttpReply not_found(const Session* s);
HttpReply refused(int status, const QString& why, const Session* s);
// The reply to a request whose handling failed.
HttpReply server_error();

// Text as an attribute value.
inline QString attr(const QString& s)
{
    return html_escape(s);
}

// The login form, the account's password check with its limits (admin/login_guard.h), the
// session cookie and the device cookie, and the change of one's own password.
class LoginPage {
public:
    LoginPage(const PageContext& context, SessionStore& sessions);
    HttpReply form(int status, const QString& message) const;
    // The password checked on the calling thread.
    HttpReply log_in(const HttpRequest& req);
    // The password checked on the hashing queue, `done` called from there (or at once).
    void log_in(const HttpRequest& req, RequestHandler::Done done);
    HttpReply log_out(const Session& s);
    // Whether the request carries a valid device cookie.
    bool known(const HttpRequest& req) const { return m_guard.any_valid_device(req.cookie); }
    // Ends every session of the account, then opens a new one for this browser.
    HttpReply change_own_password(const QMap<QString, QString>& form, const Session& s);

private:
    struct Pending {
        LoginGuard::Attempt attempt;
        Session who; // the name given and the address, for the operation log
        std::optional<Account> account;
        QString password;
    };
    // The reply when the password need not be looked at, else what its check needs.
    std::optional<HttpReply> prepare(const HttpRequest& req, Pending& p);
    // On the hashing queue: the account exists, is enabled and has this password.
    bool check(const Pending& p) const;
    HttpReply finish(const Pending& p, bool right);
    QByteArray cookie(const QByteArray& name, const QByteArray& value, qint64 max_age_s) const;

    PageContext m_context;
    SessionStore& m_sessions;
    LoginGuard m_guard;
    // Last: its threads end, their jobs done, before what the jobs use goes.
    HashQueue m_hashing;
};

// The orders: the filtered list, one order with its history, a change of its status and
// note, and the list as CSV.
HttpReply orders_page(const PageContext& c, const QMap<QString, QString>& query, const Session& s);
HttpReply order_page(const PageContext& c, const std::string& id_text, const Session& s);
HttpReply change_order(const PageContext& c, const HttpRequest& req, const std::string& id_text,
                       const QMap<QString, QString>& form, const Session& s);
// The same change of many orders at once: the ticked ones, or all the filter finds.
HttpReply change_orders(const PageContext& c, const HttpRequest& req,
                        const QMap<QString, QString>& form, const Session& s);
HttpReply orders_csv_file(const PageContext& c, const QMap<QString, QString>& query,
                          const Session& s);

// The blacklist: the forms that block an order's install id or address (on the order's
// page), the list with its unblock buttons, and the two changes.
QString block_forms(const PageContext& c, const Order& o, const Session& s);
HttpReply blocks_page(const PageContext& c, const Session& s);
HttpReply add_block(const PageContext& c, const HttpRequest& req,
                    const QMap<QString, QString>& form, const Session& s);
HttpReply end_block(const PageContext& c, const HttpRequest& req,
                    const QMap<QString, QString>& form, const Session& s);
// Today at a glance, on top of the orders and the figures: today's orders, those still new,
// this week's, today's refused requests; each a link to what it counts.
QString day_tiles(const PageContext& c, const Session& s);
// The console's zone as the pages name it ("Asia/Shanghai").
QString zone_name(const QTimeZone& zone);

// The last 30 days' counts and the orders by status and server, as charts.
HttpReply figures_page(const PageContext& c, const Session& s);

// The content folder's editor: a file with its preview, a preview or save of a draft, and
// the showcase page (saved, or the session's draft) in its sandboxed frame.
class ContentPages {
public:
    explicit ContentPages(const PageContext& context) : m_context(context) {}
    HttpReply show(const QString& file, const Session& s);
    // `author`: the operator's address, kept with the version a save makes.
    HttpReply post(bool save, const QMap<QString, QString>& form, const Session& s,
                   const QString& author);
    HttpReply frame(bool draft, const Session& s);
    // A kept version saved again as the editor saves (admin/versions_page.cpp).
    HttpReply restore(const ContentVersion& v, const Session& s, const QString& author);
    // The session's draft, once the session ends.
    void forget(const QByteArray& session_id);

private:
    // What the operator is editing: the text as the text area holds it, and the file's
    // encoding and line ends, which a save keeps.
    struct Draft {
        QString text;
        FileFormat format;
    };
    HttpReply editor(const QString& file, std::optional<Draft> draft, const Session& s,
                     const QString& result, const std::vector<Finding>& findings = {},
                     int status = 200);
    QString editor_form(const QString& file, const Draft& d, const Session& s, bool can_save,
                        const QString& reading) const;
    std::vector<Finding> checked(const QString& file, const QByteArray& bytes) const;
    HttpReply save_checked(const QString& file, const QByteArray& bytes, const Draft& d,
                           const Session& s, const QString& author, const QString& done);
    std::optional<QByteArray> read(const QString& file) const;
    FileFormat current_format(const QString& file) const;
    void keep_draft(const QByteArray& session_id, const QByteArray& bytes);

    PageContext m_context;
    std::mutex m_drafts_mutex;
    QHash<QByteArray, QByteArray> m_drafts; // session id -> showcase page draft
};

// The showcase page's pictures: the list with each picture shown, the upload (a multipart
// form of the token, a name and one file) and the removal; the picture itself for the list.
class PicturePages {
public:
    explicit PicturePages(const PageContext& context) : m_context(context) {}
    HttpReply show(const Session& s, const QString& result = {}, int status = 200) const;
    HttpReply upload(const HttpRequest& req, const Session& s) const;
    HttpReply remove(const QMap<QString, QString>& form, const Session& s) const;
    HttpReply picture(const std::string& name) const;

private:
    PageContext m_context;
};

// The fields of a multipart form (its files left out) for the token check; empty for a body
// that is not one.
QMap<QString, QString> multipart_fields(const HttpRequest& req);

// The warnings for the showcase page's picture addresses that name no stored picture.
void add_picture_findings(const QString& content_dir, const QString& page,
                          std::vector<Finding>& findings);

// The form to change one's own password.
HttpReply own_password_page(const PageContext& c, const Session& s, const QString& result = {},
                            int status = 200);
// The accounts with their forms (add, disable, enable, reset), the open sessions with a way
// to end each, and the operation log with its filters (account, kind, dates).
HttpReply accounts_page(const PageContext& c, const Session& s, const QString& result = {},
                        int status = 200);
HttpReply change_account(const PageContext& c, const std::string& action,
                         const QMap<QString, QString>& form, const Session& s);
HttpReply sessions_page(const PageContext& c, const Session& s, const QString& result = {});
HttpReply end_session(const PageContext& c, const QMap<QString, QString>& form, const Session& s);
HttpReply audit_page(const PageContext& c, const QMap<QString, QString>& query, const Session& s);
// Why `password` cannot be an account's, in Chinese; empty when it can.
QString password_refusal(const QString& password);

// The kept versions of a content file, one version against the file now, its restore.
HttpReply versions_page(const PageContext& c, const QString& file, const Session& s);
HttpReply version_page(const PageContext& c, const QString& id_text, const Session& s);
HttpReply restore_version(const PageContext& c, ContentPages& content, const QString& id_text,
                          const Session& s, const QString& author);

} // namespace velmora::server::admin
