// The staff accounts in the console: one's own password for everyone; for the administrator
// the accounts (add, disable, enable, reset) and the open sessions (在线用户).
#include "admin/console_pages.h"
#include "admin/order_text.h"

#include <QDateTime>

namespace velmora::server::admin {

// The match is exact and case-sensitive. change_account relies on it, since the role in a posted
// form can be any text, whatever the select offers.
bool is_role(const QString& name)
{
    return name == QLatin1String(kAdminRole) || name == QLatin1String(kStaffRole);
}

QString role_label(const QString& name)
{
    if (name == QLatin1String(kAdminRole))
        return u"管理员"_qs;
    if (name == QLatin1String(kStaffRole))
        return u"客服"_qs;
    return name;
}

// The limit of 32 counts UTF-16 units. Letters and digits of any script pass, so 客服1 is a valid
// name, while spaces, quotes and angle brackets are refused. A character stored as a surrogate
// pair is refused too, because neither half counts as a letter.
bool is_account_name(const QString& name)
{
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-'))
            return false;
    return true;
}

// Returns the reason for refusing the password, and an empty string means it is accepted. Callers
// put their own prefix before the reason, so it has to read on from one.
QString password_refusal(const QString& password)
{
    // The minimum counts code points, so an emoji that takes two UTF-16 units counts as one
    // character here.
    const qsizetype length = password.toUcs4().size();
    if (length < kMinPasswordLength)
        return QStringLiteral("密码至少需要 %1 个字符。").arg(kMinPasswordLength);
    // The upper bound counts UTF-16 units instead: 1024 plain letters pass, but 513 emoji make
    // 1026 units and are refused.
    if (password.contains(QChar(0)) || password.size() > 1024)
        return u"密码含有不允许的字符或过长。"_qs;
    return {};
}

namespace {

// An empty result leaves the paragraph out, as when a page is simply opened. The text is escaped
// here, so callers pass it plain; escaping it earlier would show the entities to the reader.
QString result_line(const QString& result, int status)
{
    if (result.isEmpty())
        return {};
    // Status 400 and above picks the error style, so 409 shows as an error and 200 as ok. Both
    // values go into one arg call, which substitutes in a single pass; with chained calls a %1
    // inside a value could be taken for a placeholder.
    return QStringLiteral("<p class=\"%1\" id=\"result\" role=\"status\">%2</p>")
        .arg(status >= 400 ? u"error"_qs : u"ok"_qs, html_escape(result));
}

// The value is the hex text made by form_token, so it needs no escaping. The posting forms built
// here each include this field, and a new one needs it as well.
QString csrf_field(const Session& s)
{
    return QStringLiteral("<input type=\"hidden\" name=\"csrf\" value=\"%1\">")
        .arg(QString::fromLatin1(s.csrf));
}

// The name serves as id, field name and label target, so it must be unique on the page. Both
// arguments go into the markup unescaped and must be fixed literals.
QString password_input(const char* name, const char* label)
{
    return QStringLiteral("<label for=\"%1\">%2</label><input type=\"password\" id=\"%1\" "
                          "name=\"%1\" autocomplete=\"new-password\" required>")
        .arg(QLatin1String(name), QString::fromUtf8(label));
}

// One account's row: its state, its last login, and the forms that change it.
QString account_row(const Account& a, const Session& s)
{
    // Escaped once here and then reused in attributes, labels and cell text; escaping it again
    // further down would garble the name.
    const QString name = attr(a.name);
    const QString last = a.last_login_at.isEmpty() ? u"从未登录"_qs
                                                   : html_escape(shown_time(a.last_login_at)) +
                                                         u" "_qs + html_escape(a.last_login_peer);
    // The button offers the opposite of the present state: a disabled account posts to enable, an
    // active one to disable. These are the same words that change_account tests for.
    const QString toggle =
        QStringLiteral("<form method=\"post\" action=\"/accounts/%1\">%2"
                       "<input type=\"hidden\" name=\"name\" value=\"%3\">"
                       "<button type=\"submit\" aria-label=\"%4 %3\">%4</button></form>")
            .arg(a.disabled ? u"enable"_qs : u"disable"_qs, csrf_field(s), name,
                 a.disabled ? u"启用"_qs : u"停用"_qs);
    // This form repeats in each row, so it uses aria-label instead of password_input, whose id
    // would then occur more than once on the page.
    const QString reset =
        QStringLiteral("<form method=\"post\" action=\"/accounts/password\">%1"
                       "<input type=\"hidden\" name=\"name\" value=\"%2\">"
                       "<input type=\"password\" name=\"password\" autocomplete=\"new-password\" "
                       "aria-label=\"%2 的新密码\" required>"
                       "<button type=\"submit\" aria-label=\"重设 %2 的密码\">重设密码</button>"
                       "</form>")
            .arg(csrf_field(s), name);
    return QStringLiteral("<tr id=\"account-%1\"><td>%1</td><td>%2</td><td>%3</td><td>%4</td>"
                          "<td>%5%6</td></tr>")
        .arg(name, role_label(a.role), a.disabled ? u"已停用"_qs : u"正常"_qs, last, toggle, reset);
}

} // namespace

// Only draws the form and checks no password itself; result and status come from the caller. The
// field names current, new and repeat are what the code receiving the post has to read.
HttpReply own_password_page(const PageContext& c, const Session& s, const QString& result,
                            int status)
{
    (void)c;
    const QString body =
        result_line(result, status) +
        u"<form method=\"post\" action=\"/password\" class=\"password\">"_qs + csrf_field(s) +
        u"<label for=\"current\">当前密码</label><input type=\"password\" id=\"current\" "
        "name=\"current\" autocomplete=\"current-password\" required>"_qs +
        password_input("new", "新密码") + password_input("repeat", "再输入一次新密码") +
        u"<button type=\"submit\" id=\"change-password\">修改密码</button></form>"
        "<p>修改后，此账户在其他地方的登录全部退出。</p>"_qs;
    return html(status, page(u"修改密码"_qs, "", &s, body));
}

// Reads the accounts from the store on each call, so change_account can return this page straight
// after a change and the table shows the new state. The status sets both the HTTP reply and the
// style of the result line.
HttpReply accounts_page(const PageContext& c, const Session& s, const QString& result, int status)
{
    QString rows;
    for (const Account& a : c.store.accounts())
        rows += account_row(a, s);
    const QString body =
        result_line(result, status) +
        u"<table class=\"accounts\"><caption>账户（停用的账户保留名字，不能删除）</caption>"
        "<thead><tr><th scope=\"col\">用户名</th><th scope=\"col\">角色</th>"
        "<th scope=\"col\">状态</th><th scope=\"col\">上次登录</th><th scope=\"col\">操作</th>"
        "</tr></thead><tbody>"_qs +
        rows +
        u"</tbody></table><h2>新建账户</h2>"
        "<form method=\"post\" action=\"/accounts/add\" class=\"add-account\">"_qs +
        csrf_field(s) +
        u"<label for=\"new-name\">用户名</label><input type=\"text\" id=\"new-name\" "
        "name=\"name\" maxlength=\"32\" required>"
        "<label for=\"new-role\">角色</label><select id=\"new-role\" name=\"role\">"
        "<option value=\"staff\">客服</option><option value=\"admin\">管理员</option></select>"_qs +
        password_input("password", "初始密码") +
        u"<button type=\"submit\" id=\"add-account\">新建</button></form>"_qs;
    return html(status, page(u"账户"_qs, "accounts", &s, body));
}

// Each action runs in the same order: check the input, change the store, record the change, show
// the page again. A refused change returns before the record call, so it leaves no entry in the
// log. The role of the session is not looked at here; who may call this is for the caller to
// decide.
HttpReply change_account(const PageContext& c, const std::string& action,
                         const QMap<QString, QString>& form, const Session& s)
{
    const QString name = form.value(u"name"_qs);
    const QString password = form.value(u"password"_qs);
    if (action == "add") {
        const QString role = form.value(u"role"_qs);
        // The maxlength and the select in the form bind only the browser, so name and role are
        // checked again here.
        if (!is_account_name(name) || !is_role(role))
            return accounts_page(c, s,
                                 u"未新建：用户名只能由字母、数字和 . _ - 组成（最多 32 个），"
                                 "角色须为管理员或客服。"_qs,
                                 422);
        if (const QString no = password_refusal(password); !no.isEmpty())
            return accounts_page(c, s, u"未新建："_qs + no, 422);
        // The password is hashed before the store is asked about the name, so a duplicate costs a
        // full hash too. If hash_password throws, nothing has been stored.
        if (!c.store.add_account({name, role, hash_password(password), false, {}, {}, {}}, c.now()))
            return accounts_page(c, s, u"未新建：已有这个用户名。"_qs, 409);
        c.record(s, "account-add", name, role);
        return accounts_page(c, s, QStringLiteral("已新建账户 %1。").arg(name));
    }
    // One flag drives the whole branch: the check on one's own account, the value stored, the kind
    // recorded and the wording of the reply.
    const bool disable = action == "disable";
    if (disable || action == "enable") {
        // An administrator who disabled themselves could be left with nobody to undo it.
        if (disable && name == s.account)
            return accounts_page(c, s, u"未停用：不能停用自己正在使用的账户。"_qs, 422);
        if (!c.store.set_account_disabled(name, disable))
            return accounts_page(c, s, u"没有这个账户。"_qs, 404);
        c.record(s, disable ? "account-disable" : "account-enable", name);
        return accounts_page(c, s, (disable ? u"已停用 "_qs : u"已启用 "_qs) + name);
    }
    if (action == "password") {
        if (const QString no = password_refusal(password); !no.isEmpty())
            return accounts_page(c, s, u"未重设："_qs + no, 422);
        // The name is not checked for form here; one that the store does not find ends in the 404.
        if (!c.store.set_account_password(name, hash_password(password)))
            return accounts_page(c, s, u"没有这个账户。"_qs, 404);
        c.record(s, "account-password", name);
        return accounts_page(c, s,
                             QStringLiteral("已重设 %1 的密码，其登录已全部退出。").arg(name));
    }
    return not_found(&s);
}

// There is no status parameter: the reply is 200 even when the chosen session had already ended.
HttpReply sessions_page(const PageContext& c, const Session& s, const QString& result)
{
    // The stored sessions hold only the hash of the token, so the viewer's own token is hashed to
    // find the row to mark.
    const QByteArray own = session_token_hash(s.id);
    QString rows;
    for (const StoredSession& x : c.store.sessions()) {
        const QString when = html_escape(shown_time(iso_time(x.created_ms)) + u" / "_qs +
                                         shown_time(iso_time(x.last_used_ms)));
        // The form names the session by its token hash. The hash does not work as a session id,
        // because SessionStore::find hashes whatever it is given once more.
        rows +=
            QStringLiteral("<tr><td>%1%2</td><td>%3</td><td>%4</td><td>"
                           "<form method=\"post\" action=\"/sessions/end\">%5"
                           "<input type=\"hidden\" name=\"session\" value=\"%6\">"
                           "<button type=\"submit\" aria-label=\"结束 %1 的会话\">结束</button>"
                           "</form></td></tr>")
                .arg(html_escape(x.account), x.token_hash == own ? u"（本会话）"_qs : QString(),
                     html_escape(x.peer), when, csrf_field(s), QString::fromLatin1(x.token_hash));
    }
    const QString body = result_line(result, 200) +
                         u"<table class=\"sessions\"><caption>已登录的会话</caption><thead><tr>"
                         "<th scope=\"col\">账户</th><th scope=\"col\">登录地址</th>"
                         "<th scope=\"col\">登录时间 / 最近使用</th><th scope=\"col\">操作</th>"
                         "</tr></thead><tbody>"_qs +
                         rows + u"</tbody></table>"_qs;
    return html(200, page(u"在线用户"_qs, "sessions", &s, body));
}

HttpReply end_session(const PageContext& c, const QMap<QString, QString>& form, const Session& s)
{
    const QByteArray hash = form.value(u"session"_qs).toLatin1();
    QString account;
    // The account is looked up before the session is ended, because the log entry and the message
    // need its name and the row is the source of it.
    for (const StoredSession& x : c.store.sessions())
        if (x.token_hash == hash)
            account = x.account;
    // A hash that matches no row leaves the account empty. Pressing the button twice ends up here
    // the second time, and no second entry is recorded.
    if (account.isEmpty())
        return sessions_page(c, s, u"这个会话已经结束。"_qs);
    c.store.end_session(hash);
    c.record(s, "session-end", account);
    return sessions_page(c, s, QStringLiteral("已结束 %1 的一个会话。").arg(account));
}

} // namespace velmora::server::admin
