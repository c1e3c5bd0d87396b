#include "admin/console_pages.h"
#include "admin/content.h"

#include <QFile>

namespace velmora::server::admin {

namespace {

// A draft of the showcase page kept for its preview frame, per session.
constexpr qsizetype kMaxDraft = 256 * 1024;

QString preview_html(const QString& file, const QString& text)
{
    QString out = u"<section class=\"preview\" id=\"preview\"><h2>客户窗口预览</h2>"_qs;
    if (file != u"list.txt") {
        return out + u"<iframe src=\"/content/frame?draft=1\" sandbox title=\"展示页预览\" "
                     "class=\"showcase\"></iframe></section>"_qs;
    }
    const ListPreview p = preview_list(text);
    if (!p.marker)
        out +=
            u"<p class=\"error\">缺少 [ok]：客户端会认为此服务器无应答，改用另一台服务器。</p>"_qs;
    if (p.upgrade)
        out +=
            u"<p class=\"error\">版本号高于客户端：客户端将提示升级、打开下载地址并退出。</p>"_qs;
    out += u"<div class=\"window\"><div class=\"wtitle\" id=\"pv-title\">"_qs +
           html_escape(p.title && !p.title->isEmpty() ? *p.title : u"（标题不变）"_qs) +
           u"</div>"_qs;
    out += u"<div class=\"ads\">"_qs;
    for (int i = 0; i < 5; ++i)
        if (p.ads[i])
            out += QStringLiteral("<div class=\"ad\" id=\"pv-ad%1\">%2</div>")
                       .arg(i + 1)
                       .arg(html_escape(*p.ads[i]));
    out += u"</div><div class=\"links\">"_qs;
    for (int i = 0; i < 2; ++i) {
        if (!p.links[i])
            continue;
        out +=
            QStringLiteral("<div class=\"link\"><span class=\"linkbutton\" "
                           "id=\"pv-link%1\">%2</span><span class=\"address\">%3</span></div>")
                .arg(i + 1)
                .arg(html_escape(p.links[i]->caption),
                     p.links[i]->address ? html_escape(*p.links[i]->address) : u"（缺少地址）"_qs);
    }
    out += u"</div></div>"_qs;
    if (p.notice && !p.notice->isEmpty())
        out += u"<div class=\"msgbox\"><div class=\"mtitle\">温馨提示</div>"
               "<div class=\"mtext\" id=\"pv-notice\">"_qs +
               html_escape(*p.notice) + u"</div><div class=\"mok\">确定</div></div>"_qs;
    else
        out += u"<p class=\"empty\">（无通知：客户端不弹出温馨提示）</p>"_qs;
    return out + u"</section>"_qs;
}

} // namespace

HttpReply ContentPages::show(const QString& file, const Session& s)
{
    return editor(file, std::nullopt, s, {});
}

HttpReply ContentPages::editor(const QString& file, std::optional<Draft> draft, const Session& s,
                               const QString& result, const std::vector<Finding>& findings,
                               int status)
{
    if (!is_content_file(file))
        return not_found(&s);
    QString body;
    QString reading;
    std::vector<Finding> read_findings;
    bool can_save = true;
    if (!draft) {
        draft = Draft{};
        const std::optional<QByteArray> bytes = read(file);
        if (!bytes) {
            body += u"<p class=\"error\">文件不存在或无法读取，保存后将新建。</p>"_qs;
        } else {
            // Decoded as the server reads it, so that a save changes nothing not typed.
            EditorText e = read_for_editor(file, *bytes, m_context.config.content_encoding);
            draft->format = e.format;
            reading = e.reading;
            read_findings = std::move(e.findings);
            if (e.text) {
                draft->text = *e.text;
            } else {
                // An empty editor must not overwrite what the server cannot read.
                can_save = false;
                body += u"<p class=\"error\" id=\"unreadable\">服务器无法读取此文件，"
                        "不能在此编辑；请在服务器上修正或替换它。</p>"_qs;
            }
        }
    }
    body += u"<p class=\"tabs\">"_qs;
    for (const char* f : kContentFiles)
        body += QStringLiteral("<a href=\"/content?file=%1\"%2>%1</a>")
                    .arg(QLatin1String(f),
                         file == QLatin1String(f) ? u" class=\"active\""_qs : QString());
    body += QStringLiteral("<a href=\"/content/versions?file=%1\" id=\"versions-link\">"
                           "历史版本</a></p>")
                .arg(attr(file));
    if (!result.isEmpty())
        body += u"<p class=\""_qs +
                (has_error(findings) || status >= 400 ? u"error"_qs : u"ok"_qs) +
                u"\" id=\"result\" role=\"status\">"_qs + html_escape(result) + u"</p>"_qs;
    std::vector<Finding> shown = read_findings;
    shown.insert(shown.end(), findings.begin(), findings.end());
    if (!shown.empty()) {
        body += u"<ul class=\"findings\" id=\"findings\">"_qs;
        for (const Finding& f : shown)
            body += QStringLiteral("<li class=\"%1\">%2</li>")
                        .arg(f.kind == u"error" ? u"error"_qs : u"warning"_qs,
                             html_escape(finding_text(f)));
        body += u"</ul>"_qs;
    }
    body += editor_form(file, *draft, s, can_save, reading);
    body += preview_html(file, draft->text);
    return html(status, page(u"内容："_qs + file, "content", &s, body, m_context.content_alert()));
}

// The form: the text, the encoding it was read in (kept by a save unless the operator
// chooses UTF-8), and the buttons.
QString ContentPages::editor_form(const QString& file, const Draft& d, const Session& s,
                                  bool can_save, const QString& reading) const
{
    QString out =
        QStringLiteral("<form method=\"post\" action=\"/content/preview\" class=\"editor\">"
                       "<input type=\"hidden\" name=\"csrf\" value=\"%1\">"
                       "<input type=\"hidden\" name=\"file\" value=\"%2\">"
                       "<input type=\"hidden\" name=\"format\" value=\"%3\">")
            .arg(QString::fromLatin1(s.csrf), attr(file), attr(format_field(d.format)));
    out += u"<p class=\"encoding\" id=\"encoding\">编码："_qs + html_escape(format_label(d.format));
    if (!reading.isEmpty())
        out += u"（"_qs + html_escape(reading) + u"）"_qs;
    out += u"</p>"_qs;
    if (d.format.encoding != content::Encoding::Utf8)
        out += u"<p><label><input type=\"checkbox\" name=\"as_utf8\" value=\"1\" "
               "id=\"as-utf8\"> 改存为 UTF-8</label></p>"_qs;
    out += QStringLiteral("<textarea name=\"text\" id=\"text\" rows=\"24\" spellcheck=\"false\" "
                          "aria-label=\"%1 的内容\">%2</textarea><div class=\"actions\">"
                          "<button type=\"submit\" id=\"preview-button\">预览</button>")
               .arg(attr(file), html_escape(d.text));
    if (can_save)
        out += u"<button type=\"submit\" id=\"save\" formaction=\"/content/save\">"
               "检查并保存</button>"_qs;
    return out + u"</div></form>"_qs;
}

HttpReply ContentPages::post(bool save, const QMap<QString, QString>& form, const Session& s,
                             const QString& author)
{
    const QString file = form.value(u"file"_qs);
    if (!is_content_file(file))
        return not_found(&s);
    // A form without the file's format (a page shown before an upgrade) keeps the format
    // of the file as it is now, so that the edit is not lost and GBK stays GBK.
    std::optional<FileFormat> format = parse_format_field(form.value(u"format"_qs));
    if (!format)
        format = current_format(file);
    // The text area's line ends (CR LF from a browser) become the file's own again when
    // the bytes are made.
    Draft d{form.value(u"text"_qs), *format};
    d.text.replace(u"\r\n"_qs, u"\n"_qs);
    FileFormat target = d.format;
    if (form.value(u"as_utf8"_qs) == u"1") {
        target.encoding = content::Encoding::Utf8;
        target.byte_order_mark = false;
    }
    const SaveBytes out = encode_for_save(d.text, target, m_context.config.content_encoding);
    if (file == u"pic_show.html")
        keep_draft(s.id, d.text.toUtf8());
    if (!out.bytes)
        return editor(file, d, s, (save ? u"未保存："_qs : u"预览："_qs) + out.refusal, {}, 422);
    if (!save) {
        const std::vector<Finding> findings = checked(file, *out.bytes);
        return editor(file, d, s,
                      has_error(findings) ? u"预览：检查发现错误，此内容不能保存。"_qs
                                          : u"预览：尚未保存。"_qs,
                      findings);
    }
    return save_checked(file, *out.bytes, d, s, author,
                        QStringLiteral("已保存 %1，客户端下次启动即可看到。").arg(file));
}

std::vector<Finding> ContentPages::checked(const QString& file, const QByteArray& bytes) const
{
    const ContentCheck& check =
        m_context.config.check ? m_context.config.check : ContentCheck(check_content);
    std::vector<Finding> findings = check(file, bytes);
    if (file == u"pic_show.html") {
        const EditorText e = read_for_editor(file, bytes, m_context.config.content_encoding);
        if (e.text)
            add_picture_findings(m_context.config.content_dir, *e.text, findings);
    }
    return findings;
}

// The save of the editor and of a restored version alike: the check, the file with its
// version, and the service told.
HttpReply ContentPages::save_checked(const QString& file, const QByteArray& bytes, const Draft& d,
                                     const Session& s, const QString& author, const QString& done)
{
    const std::vector<Finding> findings = checked(file, bytes);
    if (has_error(findings))
        return editor(file, d, s, u"未保存：请先改正下列错误。"_qs, findings, 422);
    QString error;
    const QString& dir = m_context.config.content_dir;
    ContentVersions* versions = m_context.config.versions;
    if (versions ? !versions->save(dir, file, bytes, author, &error)
                 : !save_atomically(dir, file, bytes, &error))
        return editor(file, d, s, u"保存失败："_qs + error, findings, 500);
    if (m_context.config.content_saved)
        m_context.config.content_saved(file, QStringLiteral("%1 at %2").arg(author, s.peer));
    return editor(file, std::nullopt, s, done, findings);
}

void ContentPages::keep_draft(const QByteArray& session_id, const QByteArray& bytes)
{
    std::lock_guard l(m_drafts_mutex);
    // Sessions that ended without a logout leave their drafts: bounded by forgetting them
    // all now and then (a preview is all they are good for).
    if (m_drafts.size() >= 64 && !m_drafts.contains(session_id))
        m_drafts.clear();
    m_drafts.insert(session_id, bytes.left(kMaxDraft));
}

void ContentPages::forget(const QByteArray& session_id)
{
    std::lock_guard l(m_drafts_mutex);
    m_drafts.remove(session_id);
}

// The showcase page in its preview frame: sandboxed (no script, an origin of its own),
// with its own inline styles allowed, since it is the operator's page as the customer
// will see it.
HttpReply ContentPages::frame(bool draft, const Session& s)
{
    std::optional<QByteArray> bytes;
    if (draft) {
        std::lock_guard l(m_drafts_mutex);
        if (m_drafts.contains(s.id))
            bytes = m_drafts.value(s.id);
    }
    if (!bytes) {
        // The page in its own encoding (GBK too), as the frame's UTF-8 needs it.
        if (const std::optional<QByteArray> raw = read(u"pic_show.html"_qs)) {
            const EditorText e =
                read_for_editor(u"pic_show.html"_qs, *raw, m_context.config.content_encoding);
            bytes = e.text ? e.text->toUtf8() : QByteArray();
        }
    }
    HttpReply r;
    r.content_type = kHtmlType;
    r.body = bytes.value_or(QByteArray());
    r.set_header("Content-Security-Policy",
                 "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                 "frame-ancestors 'self'");
    return r;
}

FileFormat ContentPages::current_format(const QString& file) const
{
    const std::optional<QByteArray> bytes = read(file);
    return bytes ? read_for_editor(file, *bytes, m_context.config.content_encoding).format
                 : FileFormat{};
}

std::optional<QByteArray> ContentPages::read(const QString& file) const
{
    QFile f(m_context.config.content_dir + u'/' + file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

} // namespace velmora::server::admin
