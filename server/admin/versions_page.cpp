// The kept versions of a content file: the list, one version beside the file as it is now,
// and its restore through the editor's own check and save.
#include "admin/console_pages.h"
#include "admin/content.h"
#include "admin/content_versions.h"
#include "admin/order_text.h"

#include <QDir>
#include <QFile>

namespace velmora::server::admin {

namespace {

// Above this many line pairs the difference is not worked out line by line: every line is
// shown as changed (a content file is a few hundred lines).
constexpr qint64 kMaxDiffCells = 4'000'000;

// Returns plain text, not markup: both callers pass the label through html_escape() before it
// meets a page.
QString author_label(const QString& author)
{
    return author == QLatin1String(kFileAuthor) ? u"磁盘上的文件"_qs : u"控制台 "_qs + author;
}

QString size_label(qint64 bytes)
{
    return QStringLiteral("%1 字节").arg(bytes);
}

// The answer wherever config.versions is null; it has to be returned before that pointer is used.
HttpReply no_versions(const Session& s)
{
    return html(404, page(u"历史版本"_qs, "content", &s,
                          u"<p class=\"error\">此服务器未保存历史版本。</p>"_qs));
}

// The text as the editor shows it (the file's encoding, LF line ends), in lines.
QStringList lines_of(const QString& file, const QByteArray& bytes, const QString& encoding)
{
    const EditorText e = read_for_editor(file, bytes, encoding);
    // A version that read_for_editor() cannot turn into text is still shown, decoded as UTF-8 with
    // replacement characters for invalid bytes. Restoring the same version is refused instead, in
    // ContentPages::restore().
    const QString text = e.text.value_or(QString::fromUtf8(bytes));
    if (text.isEmpty())
        return {};
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped. "a\nb" gives the same
    // two lines, so a missing last line end does not show in the table.
    QStringList out = text.split(u'\n');
    if (out.last().isEmpty())
        out.removeLast();
    return out;
}

// At least one side is nonzero in the rows diff_rows() makes. Subtract 1 before indexing a line
// list, and only after testing for 0.
struct DiffRow {
    int left = 0, right = 0; // 1-based line numbers; 0: no line on that side
};

// A line difference: the longest common run of lines (kept, deleted, inserted), then the
// deleted and inserted lines between two kept ones paired up row by row.
std::vector<DiffRow> diff_rows(const QStringList& a, const QStringList& b)
{
    const qsizetype n = a.size(), m = b.size();
    // common[i][j] is the greatest number of lines that a from i on and b from j on share in the
    // same order, not necessarily adjacent. The extra last row and column stay 0, so that i + 1
    // and j + 1 are valid indexes.
    std::vector<std::vector<int>> common;
    // The product is formed in 64 bits. Two files of 1999 lines give 2000 * 2000 = 4,000,000 cells
    // and are still compared exactly; one line more on either side is too much.
    const bool exact = qint64(n + 1) * (m + 1) <= kMaxDiffCells;
    if (exact) {
        common.assign(n + 1, std::vector<int>(m + 1, 0));
        // Filled from the end, because each cell needs the ones below and to the right of it.
        for (qsizetype i = n - 1; i >= 0; --i)
            for (qsizetype j = m - 1; j >= 0; --j)
                common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                            : std::max(common[i + 1][j], common[i][j + 1]);
    }
    std::vector<DiffRow> rows;
    std::vector<int> left, right; // the run of changed lines not yet paired
    // The shorter side is filled up with 0: left {3, 4, 5} and right {3} become (3,3), (4,0),
    // (5,0). Both runs are emptied, so the next changed run starts afresh.
    auto pair_up = [&] {
        for (size_t k = 0; k < std::max(left.size(), right.size()); ++k)
            rows.push_back({k < left.size() ? left[k] : 0, k < right.size() ? right[k] : 0});
        left.clear();
        right.clear();
    };
    qsizetype i = 0, j = 0;
    while (i < n || j < m) {
        // The pending run must go out before the kept line, or its rows would stand below it. For
        // a = x, y and b = y, x is collected as deleted since common[1][0] = 1 beats common[0][1]
        // = 0; then y matches, which gives the rows (1,0) and (2,1).
        if (exact && i < n && j < m && a[i] == b[j]) {
            pair_up();
            rows.push_back({int(++i), int(++j)});
        } else if (i < n && (j == m || !exact || common[i + 1][j] >= common[i][j + 1])) {
            // A tie counts as a deletion. The condition tests !exact before it indexes common,
            // which is empty in that case; then all of a is collected first and all of b after it.
            left.push_back(int(++i));
        } else {
            right.push_back(int(++j));
        }
    }
    // The changed lines after the last kept one are still pending here; without the exact
    // comparison that is the whole of both files.
    pair_up();
    return rows;
}

QString diff_cell(const QStringList& lines, int number, bool same, const char16_t* changed)
{
    // Must come before lines[number - 1], which would be out of range for 0.
    if (number == 0)
        return u"<td class=\"no\"></td><td class=\"none\"></td>"_qs;
    // `changed` goes into the markup unescaped, so it has to be a fixed text without special
    // characters, as both calls in diff_table() pass.
    const QString mark =
        same ? QString() : u"<span class=\"sr\">"_qs + QString::fromUtf16(changed) + u"</span>"_qs;
    // The three texts are filled in by one arg() call, which replaces in a single pass: a content
    // line that itself contains "%3" or "%4" stays as it is.
    return QStringLiteral("<td class=\"no\">%1</td><td class=\"%2\">%3%4</td>")
        .arg(number)
        .arg(same ? u"same"_qs : u"changed"_qs, mark, html_escape(lines[number - 1]));
}

QString diff_table(const ContentVersion& v, const QStringList& old, const QStringList& now)
{
    QString out =
        QStringLiteral("<table class=\"diff\" id=\"diff\"><caption>第 %1 号版本（左）与当前文件"
                       "（右）逐行对比</caption><thead><tr><th scope=\"col\">行</th>"
                       "<th scope=\"col\">第 %1 号版本</th><th scope=\"col\">行</th>"
                       "<th scope=\"col\">当前文件</th></tr></thead><tbody>")
            .arg(v.id);
    for (const DiffRow& r : diff_rows(old, now)) {
        // Decided by the text, not by how the row came about. Above kMaxDiffCells the rows pair
        // equal line numbers, so lines that agree at the same number still appear as unchanged.
        const bool same = r.left && r.right && old[r.left - 1] == now[r.right - 1];
        out += u"<tr>"_qs + diff_cell(old, r.left, same, u"此版本：") +
               diff_cell(now, r.right, same, u"当前：") + u"</tr>"_qs;
    }
    return out + u"</tbody></table>"_qs;
}

std::optional<qint64> version_id(const QString& text)
{
    // An empty text, "12x" or a number beyond 64 bits leaves ok false; 0 and negative numbers are
    // turned down as well.
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    return ok && id > 0 ? std::optional<qint64>(id) : std::nullopt;
}

// This server's version of that number in `v`, or the reply that there is none.
std::optional<HttpReply> find_version(const PageContext& c, const QString& id_text,
                                      const Session& s, std::optional<ContentVersion>& v)
{
    if (!c.config.versions)
        return no_versions(s);
    const std::optional<qint64> id = version_id(id_text);
    // A malformed number and an unknown one end in the same reply. When nullopt is returned, `v`
    // is set, and the callers dereference it without another test.
    v = id ? c.config.versions->get(*id) : std::nullopt;
    if (!v)
        return not_found(&s);
    return std::nullopt;
}

} // namespace

HttpReply versions_page(const PageContext& c, const QString& file, const Session& s)
{
    // The name comes from the caller, so it is checked before it reaches the store or a link.
    if (!is_content_file(file))
        return not_found(&s);
    if (!c.config.versions)
        return no_versions(s);
    const std::vector<ContentVersion> versions = c.config.versions->list(file);
    QString body =
        QStringLiteral("<p><a href=\"/content?file=%1\">返回编辑 %1</a></p>").arg(attr(file));
    if (versions.empty()) {
        body += u"<p class=\"empty\" id=\"no-versions\">还没有保存过的版本。</p>"_qs;
    } else {
        body += QStringLiteral("<table class=\"versions\" id=\"versions\"><caption>服务器 %1 上 "
                               "%2 的历史版本（最新的在前）</caption><thead><tr>"
                               "<th scope=\"col\">编号</th><th scope=\"col\">时间</th>"
                               "<th scope=\"col\">修改人</th><th scope=\"col\">大小</th>"
                               "<th scope=\"col\">对比</th></tr></thead><tbody>")
                    .arg(html_escape(c.config.versions->server_name()), html_escape(file));
        // Rows keep the order list() returns; nothing is sorted here, though the caption promises
        // the newest first.
        for (const ContentVersion& v : versions)
            body += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td><a "
                                   "href=\"/content/version?id=%1\">与当前文件对比</a></td></tr>")
                        .arg(v.id)
                        .arg(html_escape(shown_time(v.created_at, Offset::hidden, c.config.zone)),
                             html_escape(author_label(v.author)), size_label(v.size));
        body += u"</tbody></table>"_qs;
    }
    return html(200, page(u"历史版本："_qs + file, "content", &s, body, c.content_alert()));
}

HttpReply version_page(const PageContext& c, const QString& id_text, const Session& s)
{
    std::optional<ContentVersion> v;
    if (std::optional<HttpReply> no = find_version(c, id_text, s, v))
        return *no;
    QFile f(QDir(c.config.content_dir).filePath(v->file));
    // A current file that cannot be opened counts as empty: every line of the version then stands
    // without a counterpart.
    const QByteArray now = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    QString body = QStringLiteral("<p><a href=\"/content/versions?file=%1\">返回 %1 的历史版本"
                                  "</a></p><p id=\"version-info\">第 %2 号版本：%3，%4，%5。</p>")
                       .arg(attr(v->file))
                       .arg(v->id)
                       .arg(html_escape(shown_time(v->created_at, Offset::hidden, c.config.zone)),
                            html_escape(author_label(v->author)), size_label(v->size));
    // Compares bytes, while the table compares decoded lines. Files that differ only in the last
    // line end get no such note, yet no row is marked as changed.
    if (now == v->bytes)
        body += u"<p class=\"ok\" id=\"same\">此版本与当前文件相同。</p>"_qs;
    const QString& encoding = c.config.content_encoding;
    body += diff_table(*v, lines_of(v->file, v->bytes, encoding), lines_of(v->file, now, encoding));
    // The form carries the version's number, not its text; restore_version() fetches the content
    // from the store again.
    body += QStringLiteral("<form method=\"post\" action=\"/content/restore\" class=\"restore\">"
                           "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                           "<input type=\"hidden\" name=\"id\" value=\"%2\">"
                           "<p>恢复后先经过与保存相同的检查，通过后替换当前文件。</p>"
                           "<button type=\"submit\" id=\"restore\">恢复此版本</button></form>")
                .arg(QString::fromLatin1(s.csrf))
                .arg(v->id);
    return html(200, page(QStringLiteral("%1 的第 %2 号版本").arg(v->file).arg(v->id), "content",
                          &s, body, c.content_alert()));
}

HttpReply restore_version(const PageContext& c, ContentPages& content, const QString& id_text,
                          const Session& s, const QString& author)
{
    std::optional<ContentVersion> v;
    if (std::optional<HttpReply> no = find_version(c, id_text, s, v))
        return *no;
    return content.restore(*v, s, author);
}

HttpReply ContentPages::restore(const ContentVersion& v, const Session& s, const QString& author)
{
    EditorText e = read_for_editor(v.file, v.bytes, m_context.config.content_encoding);
    // Built before the test because both outcomes need a draft; for an unreadable version its text
    // is empty.
    const Draft d{e.text.value_or(QString()), e.format};
    if (!e.text)
        return editor(v.file, d, s, u"未恢复：服务器无法读取此版本。"_qs, e.findings, 422);
    // The stored bytes go along with the decoded draft, and the message is worded for a restore
    // rather than an ordinary save.
    return save_checked(
        v.file, v.bytes, d, s, author,
        QStringLiteral("已恢复 %1 的第 %2 号版本，客户端下次启动即可看到。").arg(v.file).arg(v.id));
}

} // namespace velmora::server::admin
