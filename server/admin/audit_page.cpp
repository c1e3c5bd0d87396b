// The operation log (操作日志) in the console: who did what, when, from where, filtered by
// account, kind and local days.
#include "admin/console_pages.h"
#include "admin/order_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace velmora::server::admin {

// The match is exact. audit_page uses it to turn an unknown kind from the address into no filter.
bool is_audit_kind(const QString& name)
{
    for (const AuditKind& k : kAuditKinds)
        if (name == QLatin1String(k.name))
            return true;
    return false;
}

// A kind that is not in the table is shown under its stored name, so its entries stay readable.
QString audit_kind_label(const QString& name)
{
    for (const AuditKind& k : kAuditKinds)
        if (name == QLatin1String(k.name))
            return QString::fromUtf16(k.label);
    return name;
}

namespace {

constexpr qint64 kAuditPage = 100;

QString kind_options(const QString& selected)
{
    // The empty value stands for no filter. When nothing is selected no option is marked, and the
    // browser shows this first one.
    QString out = u"<option value=\"\">全部类型</option>"_qs;
    for (const AuditKind& k : kAuditKinds) {
        const QString name = QLatin1String(k.name);
        out += QStringLiteral("<option value=\"%1\"%2>%3</option>")
                   .arg(name, name == selected ? u" selected"_qs : QString(),
                        QString::fromUtf16(k.label));
    }
    return out;
}

// Sent with GET, so the filter stands in the address and can be reloaded. No page field is
// included, so a new filter starts at page 1. Values are escaped here and must arrive plain.
QString filter_form(const QString& account, const QString& kind, const QString& from,
                    const QString& to)
{
    return QStringLiteral(
               "<form method=\"get\" action=\"/audit\" class=\"filters\" role=\"search\">"
               "<label for=\"f-account\">账户</label><input type=\"text\" id=\"f-account\" "
               "name=\"account\" value=\"%1\">"
               "<label for=\"f-kind\">类型</label><select id=\"f-kind\" name=\"kind\">%2</select>"
               "<label for=\"f-from\">从</label><input type=\"date\" id=\"f-from\" name=\"from\" "
               "value=\"%3\"><label for=\"f-to\">到</label><input type=\"date\" id=\"f-to\" "
               "name=\"to\" value=\"%4\"><button type=\"submit\">筛选</button></form>")
        .arg(attr(account), kind_options(kind), attr(from), attr(to));
}

// The stored detail (English, as the command line prints it) as the console reads it.
QString shown_detail(const AuditEntry& e)
{
    // "status X; note: Y" is split into X and Y. The dot must also match line breaks, or a note of
    // several lines would not match and would stay in English.
    static const QRegularExpression order(u"^status (\\S+); note: (.*)$"_qs,
                                          QRegularExpression::DotMatchesEverythingOption);
    if (e.kind == u"order") {
        const QRegularExpressionMatch m = order.match(e.detail);
        if (m.hasMatch())
            return QStringLiteral("状态 %1；备注：%2")
                .arg(status_label(m.captured(1)), m.captured(2));
    }
    // These match only as the whole detail, whatever the kind. The role recorded with account-add
    // is translated here as well.
    static const std::pair<const char*, const char16_t*> fixed[] = {
        {"wrong password", u"密码错误"},
        {"no such account", u"没有这个账户"},
        {"account disabled", u"账户已停用"},
        {"upload", u"上传"},
        {"admin", u"管理员"},
        {"staff", u"客服"},
    };
    for (const auto& [text, label] : fixed)
        if (e.detail == QLatin1String(text))
            return QString::fromUtf16(label);
    // Seven is the length of "delete " with its space, so "delete a.png" becomes "删除 a.png".
    if (e.detail.startsWith(u"delete "))
        return u"删除 "_qs + e.detail.mid(7);
    return e.detail;
}

// "version 12" becomes "第 12 号版本"; the prefix is eight characters long. The kind is tested too, so
// that a subject of another kind that starts the same way stays as it is.
QString shown_subject(const AuditEntry& e)
{
    if (e.kind == u"content-restore" && e.subject.startsWith(u"version "))
        return QStringLiteral("第 %1 号版本").arg(e.subject.mid(8));
    return e.subject;
}

// Escaping comes after the translation, because kind, subject and detail can all fall through to
// their stored text.
QString entry_row(const AuditEntry& e)
{
    return QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td>"
                          "<td>%6</td></tr>")
        .arg(html_escape(shown_time(e.at)), html_escape(e.account), html_escape(e.peer),
             html_escape(audit_kind_label(e.kind)), html_escape(shown_subject(e)),
             html_escape(shown_detail(e)));
}

} // namespace

// Bad filter values are dropped rather than refused: an unknown kind or an unreadable date leaves
// that filter unset.
HttpReply audit_page(const PageContext& c, const QMap<QString, QString>& query, const Session& s)
{
    AuditQuery q;
    q.account = query.value(u"account"_qs).left(64);
    q.kind = is_audit_kind(query.value(u"kind"_qs)) ? query.value(u"kind"_qs) : QString();
    const QDate from = QDate::fromString(query.value(u"from"_qs), Qt::ISODate);
    const QDate to = QDate::fromString(query.value(u"to"_qs), Qt::ISODate);
    if (from.isValid())
        q.from_ms = local_day_start(from);
    // The bound is the start of the following day, so the chosen day is covered whole: the 5th
    // gives the start of the 6th. Stepping by date stays right on days that do not have 24 hours.
    if (to.isValid())
        q.until_ms = local_day_start(to.addDays(1));
    // A missing or non-numeric page converts to 0, and it is raised to 1 like a negative one, so
    // the offset does not start below zero. Page 3 gives offset 200.
    const qint64 page_no = std::max<qint64>(1, query.value(u"page"_qs).toLongLong());
    q.limit = kAuditPage + 1; // one more: is there a next page
    q.offset = (page_no - 1) * kAuditPage;
    std::vector<AuditEntry> entries = c.store.audit(q);
    // 101 entries mean there is a next page, and the extra one is removed before drawing. Exactly
    // 100 give no link.
    const bool more = qint64(entries.size()) > kAuditPage;
    if (more)
        entries.pop_back();
    QString rows;
    for (const AuditEntry& e : entries)
        rows += entry_row(e);
    // The form shows the filters as applied: the account cut to 64 characters, an invalid date
    // blank.
    QString body =
        filter_form(q.account, q.kind, from.isValid() ? from.toString(Qt::ISODate) : QString(),
                    to.isValid() ? to.toString(Qt::ISODate) : QString()) +
        u"<table class=\"audit\" id=\"audit\"><caption>操作日志（最新的在前）</caption><thead><tr>"
        "<th scope=\"col\">时间</th><th scope=\"col\">账户</th><th scope=\"col\">地址</th>"
        "<th scope=\"col\">类型</th><th scope=\"col\">对象</th><th scope=\"col\">内容</th>"
        "</tr></thead><tbody>"_qs +
        rows + u"</tbody></table>"_qs;
    if (more) {
        QStringList keep;
        // Each value is encoded before the join, or an & in an account would split the query. The
        // joined text is then escaped once more as an attribute.
        for (const char* k : {"account", "kind", "from", "to"})
            if (!query.value(QLatin1String(k)).isEmpty())
                keep << QLatin1String(k) + u'=' + url_encode(query.value(QLatin1String(k)));
        keep << QStringLiteral("page=%1").arg(page_no + 1);
        body += u"<p><a href=\"/audit?"_qs + attr(keep.join(u'&')) + u"\">下一页</a></p>"_qs;
    }
    return html(200, page(u"操作日志"_qs, "audit", &s, body));
}

} // namespace velmora::server::admin
