/*
 * Builds the console's picture pages: listing, uploading, deleting and serving the images kept
 * under the configured content directory. Uploads and deletions both end in show(), which reads
 * the folder again, so the page reflects the change just made and carries a result message with a
 * matching HTTP status. The content functions store, load and judge the pictures, while the code
 * here turns their outcomes into HTML, status codes and calls to the optional content_saved hook.
 * A separate function adds picture problems found in a page to a caller's list of findings.
 */
#include "admin/console_pages.h"
#include "admin/multipart.h"

#include "service/content_check.h"
#include "service/pictures.h"

namespace velmora::server::admin {

namespace {

// The parts an upload form has: the token, the name and the file.
constexpr int kUploadParts = 4;

// Steps are 1024-based and a value equal to a limit moves to the next unit: 1023 stays in bytes,
// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Rounding comes after the unit is chosen, so
// 1048575 reads "1024.0 KB".
QString size_text(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 字节").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

QString upload_form(const Session& s, qint64 max_bytes)
{
    // The maxlength of 69 follows from the pattern: 64 name characters, a dot and an extension of
    // up to four letters. Both are browser hints; the server's answer comes from the outcome of
    // save_picture().
    return QStringLiteral(
               "<form method=\"post\" action=\"/pictures/upload\" enctype=\"multipart/form-data\" "
               "class=\"upload\" id=\"upload-form\">"
               "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
               "<p><label for=\"picture-file\">图片文件（PNG、JPEG、GIF、WebP，最大 %2）</label> "
               "<input type=\"file\" name=\"file\" id=\"picture-file\" required "
               "accept=\"image/png,image/jpeg,image/gif,image/webp\"></p>"
               "<p><label for=\"picture-name\">名称（可不填，默认用文件名；只能用小写字母 a-z、"
               "数字、“_”和“-”，最多 64 个字符）</label> "
               "<input type=\"text\" name=\"name\" id=\"picture-name\" maxlength=\"69\" "
               "pattern=\"[a-z0-9_\\-]{1,64}(\\.[a-z]{3,4})?\"></p>"
               "<p><button type=\"submit\" id=\"upload\">上传图片</button></p></form>")
        .arg(QString::fromLatin1(s.csrf), size_text(max_bytes));
}

QString picture_rows(const content::PictureSet& pictures, const Session& s)
{
    if (pictures.isEmpty())
        return u"<p id=\"no-pictures\">还没有图片。</p>"_qs;
    QString out = u"<table class=\"pictures\" id=\"pictures\"><thead><tr><th scope=\"col\">图片"
                  "</th><th scope=\"col\">名称与地址</th><th scope=\"col\">大小</th>"
                  "<th scope=\"col\">操作</th></tr></thead><tbody>"_qs;
    for (const auto& p : pictures) {
        // Escaped once here because the name lands in attributes, in visible text and in the
        // hidden field that the delete form posts back.
        const QString name = attr(p->name);
        out += QStringLiteral(
                   "<tr id=\"picture-%1\"><td><img src=\"/pictures/%1\" alt=\"图片 %1\" "
                   "class=\"thumb\"></td><td><code>%1</code><br>展示页中写作 "
                   "<code>&lt;img src=\"pictures/%1\" alt=\"…\"&gt;</code></td><td>%2</td><td>"
                   "<form method=\"post\" action=\"/pictures/delete\">"
                   "<input type=\"hidden\" name=\"csrf\" value=\"%3\">"
                   "<input type=\"hidden\" name=\"name\" value=\"%1\">"
                   "<button type=\"submit\" aria-label=\"删除图片 %1\">删除</button></form>"
                   "</td></tr>")
                   .arg(name, size_text(p->bytes.size()), QString::fromLatin1(s.csrf));
    }
    return out + u"</tbody></table>"_qs;
}

// Returns plain text, since show() does the escaping. The error argument matters for CannotWrite
// alone, and Saved yields an empty string, which show() treats as no message.
QString refusal_text(content::SaveOutcome o, qint64 max_bytes, const QString& error)
{
    using content::SaveOutcome;
    switch (o) {
    case SaveOutcome::BadName:
        return u"未上传：名称只能用小写字母 a-z、数字、“_”和“-”，1 到 64 个字符。"_qs;
    case SaveOutcome::Empty: return u"未上传：没有选择文件，或文件是空的。"_qs;
    case SaveOutcome::TooLarge:
        return QStringLiteral("未上传：图片超过 %1（设置 max-picture-bytes）。")
            .arg(size_text(max_bytes));
    case SaveOutcome::Forged:
        return u"未上传：文件内容不是 PNG、JPEG、GIF 或 WebP 图片（文件类型按内容判断，"
               "与扩展名无关）。"_qs;
    case SaveOutcome::CannotWrite: return u"保存失败："_qs + error;
    case SaveOutcome::Saved: break;
    }
    return {};
}

// The name the operator gave, or the file's own name without its folder.
QString wanted_name(const std::vector<FormPart>& parts, const FormPart& file)
{
    // A name of nothing but whitespace counts as not given, so the file's own name is used. A part
    // that carries a filename is passed over even if it is called "name".
    for (const FormPart& p : parts)
        if (p.name == u"name" && !p.filename && !p.data.trimmed().isEmpty())
            return QString::fromUtf8(p.data.trimmed());
    QString n = file.filename.value_or(QString());
    // Cuts after the last slash of either kind, as a client may send a Windows path. For
    // "C:\pics\logo.png" the backslash is at index 7, so the text from index 8, "logo.png",
    // remains. With no slash both searches give -1, and mid(0) keeps the whole name.
    n = n.mid(std::max(n.lastIndexOf(u'/'), n.lastIndexOf(u'\\')) + 1);
    return n;
}

} // namespace

// Collects the text fields of a multipart body and leaves file parts out. The first part wins when
// a name repeats, and a body that cannot be parsed gives an empty map, so callers see absent
// fields and no separate error.
QMap<QString, QString> multipart_fields(const HttpRequest& req)
{
    QMap<QString, QString> out;
    const auto parts = parse_multipart(req.content_type, req.body, kUploadParts);
    if (!parts)
        return out;
    for (const FormPart& p : *parts)
        if (!p.filename && !out.contains(p.name))
            out.insert(p.name, QString::fromUtf8(p.data));
    return out;
}

HttpReply PicturePages::show(const Session& s, const QString& result, int status) const
{
    const content::PictureFolder folder = content::read_pictures(m_context.config.content_dir);
    QString body = u"<p>展示页 pic_show.html 用相对地址引用这里的图片，例如 "
                   "<code>&lt;img src=\"pictures/logo.png\" alt=\"…\"&gt;</code>；"
                   "图片类型按文件内容判断。</p>"_qs;
    // The status chooses both style and role: 400 and above is shown as an alert, anything lower
    // as a status. The result may contain names taken from a request, so it is escaped here and
    // callers must pass it unescaped.
    if (!result.isEmpty())
        body += QStringLiteral("<p class=\"%1\" id=\"result\" role=\"%2\">%3</p>")
                    .arg(status >= 400 ? u"error"_qs : u"ok"_qs,
                         status >= 400 ? u"alert"_qs : u"status"_qs, html_escape(result));
    body += upload_form(s, m_context.config.max_picture_bytes);
    body += u"<h2>已上传的图片</h2>"_qs + picture_rows(folder.pictures, s);
    if (!folder.skipped.isEmpty()) {
        body += u"<h2>未提供的文件</h2><ul class=\"findings\" id=\"skipped\">"_qs;
        for (const content::SkippedPicture& p : folder.skipped)
            body += u"<li class=\"warning\"><code>"_qs + html_escape(p.file) +
                    u"</code>：名称或内容不是可提供的图片，客户看不到它。</li>"_qs;
        body += u"</ul>"_qs;
    }
    return html(status, page(u"图片"_qs, "pictures", &s, body, m_context.content_alert()));
}

HttpReply PicturePages::upload(const HttpRequest& req, const Session& s) const
{
    const auto parts = parse_multipart(req.content_type, req.body, kUploadParts);
    const FormPart* file = nullptr;
    int files = 0;
    // This pass just counts, because value_or() returns a temporary copy and a pointer into it
    // would dangle after the loop. A failed parse becomes an empty list, leaving the count at 0.
    for (const FormPart& p : parts.value_or(std::vector<FormPart>()))
        files += p.name == u"file" && p.filename;
    // One file, never two.
    if (files == 1)
        for (const FormPart& p : *parts)
            if (p.name == u"file" && p.filename)
                file = &p;
    if (!file)
        return show(s, u"未上传：请求中没有（唯一的）图片文件。"_qs, 400);
    const qint64 max_bytes = m_context.config.max_picture_bytes;
    const content::SavedPicture saved = content::save_picture(
        m_context.config.content_dir, wanted_name(*parts, *file), file->data, max_bytes);
    // A failed write is the server's fault and answers 500; the other refusals concern the
    // submitted name or data and answer 422.
    if (saved.outcome != content::SaveOutcome::Saved)
        return show(s, refusal_text(saved.outcome, max_bytes, saved.error),
                    saved.outcome == content::SaveOutcome::CannotWrite ? 500 : 422);
    // Runs after a successful save, and the hook may be unset. It is given saved.name, the name
    // reported by the save, not the one requested.
    if (m_context.config.content_saved)
        m_context.config.content_saved(u"pictures/"_qs + saved.name,
                                       QStringLiteral("%1 at %2").arg(s.account, req.peer));
    return show(s, QStringLiteral("已上传 %1，展示页中的地址是 pictures/%1。").arg(saved.name));
}

HttpReply PicturePages::remove(const QMap<QString, QString>& form, const Session& s) const
{
    const QString name = form.value(u"name"_qs);
    // Returning here on failure keeps content_saved from being told of a deletion that did not
    // happen.
    if (!content::remove_picture(m_context.config.content_dir, name))
        return show(s, u"未删除：没有这张图片。"_qs, 404);
    if (m_context.config.content_saved)
        m_context.config.content_saved(u"pictures/"_qs + name,
                                       QStringLiteral("%1 at %2").arg(s.account, s.peer));
    return show(s, QStringLiteral("已删除 %1。").arg(name));
}

HttpReply PicturePages::picture(const std::string& name) const
{
    const std::optional<content::Picture> p =
        content::read_picture(m_context.config.content_dir, QString::fromStdString(name));
    if (!p)
        return not_found(nullptr);
    HttpReply r = content::picture_reply(*p, {});
    // The console's own policies (no cache among them), and still no sniffing.
    r.headers.clear();
    return r;
}

// Appends to findings and keeps what is already there. Each content finding is copied field by
// field into the console's own type, with the severity fixed at "warning".
void add_picture_findings(const QString& content_dir, const QString& page,
                          std::vector<Finding>& findings)
{
    for (const content::Finding& f :
         content::check_page_pictures(page, content::picture_names(content_dir)))
        findings.push_back({f.file, f.line, u"warning"_qs, f.code, f.args});
}

} // namespace velmora::server::admin
