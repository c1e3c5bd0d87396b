// The blacklist in the console: the order's page blocks its install id or its address group,
// the list page shows every block with who made and ended it, and ends one.
#include "admin/console_pages.h"
#include "admin/order_text.h"
#include "log/line_writer.h"
#include "service/blocks.h"

#include <QDate>
#include <QDateTime>

namespace velmora::server::admin {

namespace {

// Longest reason kept with a block, in characters.
constexpr int kMaxReason = 200;
// The most blocks the list shows, newest first.
constexpr qint64 kListed = 500;

// Every kind but the install one reads as an address here, so a third kind would need a branch of
// its own before block_row, block_forms or add_block could name it.
QString kind_label(const QString& kind)
{
    return kind == QLatin1String(kBlockInstall) ? u"安装标识"_qs : u"地址"_qs;
}

// A block ends at the start of the day after its last day (local time): that day is shown.
QString last_day(qint64 ends_ms, const QTimeZone& zone)
{
    // Zero marks a block with no end. It has to be caught before the subtraction below, which
    // would otherwise show a date at the edge of 1970.
    if (ends_ms == 0)
        return u"长期（直到解除）"_qs;
    // The stored end is the first instant out of force. A last day of 2027-01-31 is stored as the
    // start of 2027-02-01, and one millisecond less falls on 2027-01-31 again.
    return QDateTime::fromMSecsSinceEpoch(ends_ms - 1, zone).date().toString(Qt::ISODate) +
           u"（含当天）"_qs;
}

// Called by add_block and end_block only once the store has handed back the changed block, so a
// refused request leaves no audit entry and no log line here.
void tell(const PageContext& c, const Session& s, const char* change, const Block& b)
{
    // Only the exact word "added" is recorded as block-add; whatever else is passed counts as an
    // end.
    c.record(s, qstrcmp(change, "added") == 0 ? "block-add" : "block-end", b.kind + u' ' + b.target,
             b.reason);
    block_changed(change, b, [&c](const std::string& line) {
        c.config.log ? c.config.log(line) : log::write_stderr("velmora_server: console: " + line);
    });
    if (c.config.blocks_changed)
        c.config.blocks_changed();
}

// Takes only the plain decimal form of a number above zero. Empty, non-numeric and overflowing
// text fail in toLongLong, and "007" fails because 7 turns back into "7".
std::optional<qint64> positive(const QString& text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n <= 0 || QString::number(n) != text)
        return std::nullopt;
    return n;
}

// Returns markup that block_row inserts as it is, hence the escaping here. The ended test comes
// first, so a block ended by hand still reads as ended after its last day has gone by.
QString state_text(const Block& b, qint64 now)
{
    if (!b.ended_at.isEmpty())
        return QStringLiteral("已解除（%1，%2）")
            .arg(html_escape(changed_by_text(b.ended_by)), html_escape(shown_time(b.ended_at)));
    if (!b.in_force(now))
        return u"已到期"_qs;
    return u"生效中"_qs;
}

QString end_form(const Block& b, const Session& s)
{
    // The id comes back to end_block, which parses it with positive(); the token is compared in
    // Console::Impl::route before that.
    return QStringLiteral("<form method=\"post\" action=\"/blocks/end\" class=\"unblock\">"
                          "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                          "<input type=\"hidden\" name=\"id\" value=\"%2\">"
                          "<button type=\"submit\" aria-label=\"解除第 %2 号拉黑\">解除</button>"
                          "</form>")
        .arg(QString::fromLatin1(s.csrf))
        .arg(b.id);
}

QString block_row(const Block& b, const Session& s, qint64 now, const QTimeZone& zone)
{
    // An order id of 0 means that the block was not made from an order page; add_block always
    // fills it in.
    const QString from = b.order_id
                             ? QStringLiteral("<a href=\"/orders/%1\">订单 %1</a>").arg(b.order_id)
                             : u"命令行"_qs;
    // The row's id, such as b12, is the anchor that the order page links to and that both
    // redirects jump to. The eight texts go in with a single arg call, which does not scan what it
    // inserted: a reason holding "%7" stays as typed. An expired block keeps its button until
    // somebody ends it.
    return QStringLiteral("<tr id=\"b%1\" class=\"%2\"><td class=\"num\">%1</td><td>%3</td>"
                          "<td class=\"target\">%4</td><td class=\"reason\">%5</td>"
                          "<td class=\"until\">%6</td><td>%7</td><td class=\"time\">%8</td>"
                          "<td>%9</td>")
               .arg(b.id)
               .arg(b.in_force(now) ? u"in-force"_qs : u"past"_qs, kind_label(b.kind),
                    customer_html(b.target), customer_html(b.reason), last_day(b.ends_ms, zone),
                    html_escape(changed_by_text(b.created_by)),
                    html_escape(shown_time(b.created_at)), from) +
           QStringLiteral("<td class=\"state\">%1</td><td>%2</td></tr>")
               .arg(state_text(b, now), b.ended_at.isEmpty() ? end_form(b, s) : QString());
}

} // namespace

QString block_forms(const PageContext& c, const Order& o, const Session& s)
{
    // Without a block store the order page gets an empty text instead of forms that could not
    // work.
    if (!c.config.blocks)
        return {};
    const BlockTarget address = address_target(o.peer);
    QString held;
    const qint64 now = c.now();
    // An order can show two notices, one for its install id and one for its address. The in_force
    // test drops a block whose last day has passed even if nobody ended it.
    for (const Block& b : c.config.blocks->unended())
        if (b.in_force(now) &&
            ((b.kind == QLatin1String(kBlockInstall) && b.target == o.install_id) ||
             (address.error.isEmpty() && b.kind == address.kind && b.target == address.target)))
            held += QStringLiteral("<p class=\"blocked\" role=\"status\">该订单的%1已在黑名单中："
                                   "<a href=\"/blocks#b%2\">第 %2 号</a>（%3）。</p>")
                        .arg(kind_label(b.kind))
                        .arg(b.id)
                        .arg(customer_html(b.reason));
    const QString address_button =
        address.error.isEmpty()
            ? QStringLiteral("<button type=\"submit\" name=\"kind\" value=\"address\" "
                             "id=\"block-address\">拉黑地址 %1</button>")
                  .arg(html_escape(address.target))
            : QString();
    // Both buttons are named kind, so the one pressed tells add_block what to block. The browser's
    // limits on the reason are a convenience only: add_block trims and measures it again.
    return u"<h2>拉黑</h2>"_qs + held +
           QStringLiteral(
               "<form method=\"post\" action=\"/blocks/add\" class=\"block\">"
               "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
               "<input type=\"hidden\" name=\"order\" value=\"%2\">"
               "<label>原因 <input type=\"text\" name=\"reason\" required "
               "maxlength=\"%3\" id=\"block-reason\"></label>"
               "<label>截止日期（可不填，含当天） <input type=\"date\" name=\"until\" "
               "id=\"block-until\"></label>"
               "<button type=\"submit\" name=\"kind\" value=\"install\" "
               "id=\"block-install\">拉黑安装标识</button>%4"
               "<p class=\"hint\">被拉黑的客户端取验证码和提交订单都会被拒绝。</p></form>")
               .arg(QString::fromLatin1(s.csrf))
               .arg(o.id)
               .arg(kMaxReason)
               .arg(address_button);
}

HttpReply blocks_page(const PageContext& c, const Session& s)
{
    if (!c.config.blocks)
        return not_found(&s);
    // Read once, so that all rows are judged against the same instant.
    const qint64 now = c.now();
    const std::vector<Block> blocks = c.config.blocks->latest(kListed);
    QString body =
        u"<p class=\"summary\">被拉黑的安装标识或地址（IPv6 按 /64 整段）取验证码和提交订单"
        "都会被拒绝。在订单页面拉黑；时间为服务器本地时间。</p>"_qs;
    if (blocks.empty()) {
        body += u"<p class=\"empty\">黑名单是空的。</p>"_qs;
    } else {
        body += u"<table class=\"blocks\"><thead><tr><th>编号</th><th>类型</th><th>对象</th>"
                "<th>原因</th><th>截止</th><th>拉黑人</th><th>拉黑时间</th><th>来源</th>"
                "<th>状态</th><th></th></tr></thead><tbody>"_qs;
        for (const Block& b : blocks)
            body += block_row(b, s, now, c.config.zone);
        body += u"</tbody></table>"_qs;
    }
    return html(200, page(u"黑名单"_qs, "blocks", &s, body, c.content_alert()));
}

HttpReply add_block(const PageContext& c, const HttpRequest& req,
                    const QMap<QString, QString>& form, const Session& s)
{
    const std::optional<qint64> id = positive(form.value(u"order"_qs));
    // The target comes from the stored order and not from the form, so a request can block only
    // what some order holds.
    const std::optional<WorkedOrder> o = id && c.config.blocks ? c.store.order(*id) : std::nullopt;
    if (!o)
        return not_found(&s);
    const QString kind = form.value(u"kind"_qs);
    // Starts as an install target with no error; the address kind replaces it, and an unknown kind
    // is refused.
    BlockTarget target{QLatin1String(kBlockInstall), o->order.install_id, {}};
    if (kind == QLatin1String(kBlockAddress))
        target = address_target(o->order.peer);
    else if (kind != QLatin1String(kBlockInstall))
        return refused(422, u"未知的拉黑类型。"_qs, &s);
    if (!target.error.isEmpty() || target.target.isEmpty())
        return refused(422, u"该订单没有可拉黑的地址。"_qs, &s);
    const QString reason = form.value(u"reason"_qs).trimmed();
    if (reason.isEmpty())
        return refused(422, u"请填写拉黑原因。"_qs, &s);
    // Measured after trimming: 200 passes, 201 does not. size() counts UTF-16 units, so a
    // character outside the basic plane counts as two.
    if (reason.size() > kMaxReason || reason.contains(QChar(0)))
        return refused(
            422, QStringLiteral("原因过长（最多 %1 个字符）或含有不允许的字符。").arg(kMaxReason),
            &s);
    Block b;
    b.kind = target.kind;
    b.target = target.target;
    b.reason = reason;
    b.order_id = *id;
    b.created_by = QStringLiteral("console %1 %2").arg(s.account, req.peer);
    const QString until = form.value(u"until"_qs);
    if (!until.isEmpty()) {
        const QDate last = QDate::fromString(until, Qt::ISODate);
        // Qt's ISO parser can accept text that goes on after the date; the length test holds the
        // field to the ten characters of 2027-01-31.
        if (!last.isValid() || until.size() != 10)
            return refused(422, u"截止日期应为 年-月-日，如 2027-01-31。"_qs, &s);
        b.ends_ms = local_day_start(last.addDays(1), c.config.zone);
        // Today is still accepted, since its end is the coming midnight. Yesterday gives the start
        // of today, which is already past.
        if (b.ends_ms <= c.now())
            return refused(422, u"截止日期已经过去。"_qs, &s);
    }
    const BlockAdded added = c.config.blocks->add(b, c.now());
    // When nothing was added, the returned block is the one already there, and its number goes
    // into the reply.
    if (!added.added)
        return refused(409,
                       QStringLiteral("该%1已在黑名单中（第 %2 号），未重复拉黑。")
                           .arg(kind_label(added.block.kind))
                           .arg(added.block.id),
                       &s);
    // Uses the store's copy, because b never received the number that the redirect needs.
    tell(c, s, "added", added.block);
    return redirect(QStringLiteral("/blocks#b%1").arg(added.block.id));
}

HttpReply end_block(const PageContext& c, const HttpRequest& req,
                    const QMap<QString, QString>& form, const Session& s)
{
    const std::optional<qint64> id = positive(form.value(u"id"_qs));
    if (!id || !c.config.blocks)
        return not_found(&s);
    const std::optional<Block> ended = c.config.blocks->end(
        *id, QStringLiteral("console %1 %2").arg(s.account, req.peer), c.now());
    // An unknown number and a block already ended get the same 409, so pressing the button twice
    // records one end.
    if (!ended)
        return refused(409, QStringLiteral("第 %1 号拉黑不存在或已解除。").arg(*id), &s);
    tell(c, s, "ended", *ended);
    return redirect(QStringLiteral("/blocks#b%1").arg(*id));
}

} // namespace velmora::server::admin
