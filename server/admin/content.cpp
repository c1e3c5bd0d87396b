#include "admin/content.h"

#include "service/content_check.h"

#include "core/codepage.h"
#include "core/config_list.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace velmora::server::admin {

bool is_content_file(const QString& name)
{
    // The comparison is exact, case included, so "List.txt" or a name with a folder before it is
    // refused.
    for (const char* f : kContentFiles)
        if (name == QLatin1String(f))
            return true;
    return false;
}

using config_list::tag_value;

ListPreview preview_list(const QString& text)
{
    ListPreview p;
    p.marker = text.contains(u"[ok]");
    p.title = tag_value(text, u"[biaoti]"_qs);
    p.notice = tag_value(text, u"[news]"_qs);
    for (int i = 0; i < 5; ++i)
        p.ads[i] = tag_value(text, QStringLiteral("[wz%1]").arg(i + 1));
    for (int i = 0; i < 2; ++i) {
        const std::optional<QString> v = tag_value(text, QStringLiteral("[n%1]").arg(i + 1));
        if (!v)
            continue;
        ListPreview::Link link;
        const std::optional<config_list::Link> l = config_list::link(*v);
        link.caption = l ? l->caption : *v;
        if (l)
            link.address = l->address;
        p.links[i] = link;
    }
    p.version = tag_value(text, u"[banben]"_qs);
    p.upgrade = p.version && config_list::forces_upgrade(*p.version);
    return p;
}

namespace {

Finding console_finding(const content::Finding& f)
{
    return {f.file, f.line,
            f.kind == content::Kind::Error ? QStringLiteral("error") : QStringLiteral("warning"),
            f.code, f.args};
}

std::vector<Finding> checked(const QString& file, const QByteArray& bytes, const QString& encoding)
{
    std::vector<Finding> out;
    const std::optional<content::EncodingPin> pin = content::encoding_pin(encoding);
    if (!pin) {
        out.push_back({file,
                       0,
                       QStringLiteral("error"),
                       QLatin1String(content::code::kBadEncodingSetting),
                       {encoding}});
        return out;
    }
    for (const content::Finding& f : content::check_file(file, bytes, *pin).findings)
        out.push_back(console_finding(f));
    return out;
}

} // namespace

std::vector<Finding> server_check(const QString& file, const QByteArray& bytes)
{
    return checked(file, bytes, QString());
}

ContentCheck server_check_as(const QString& encoding)
{
    return [encoding](const QString& file, const QByteArray& bytes) {
        return checked(file, bytes, encoding);
    };
}

std::vector<Finding> check_content(const QString& file, const QByteArray& bytes)
{
    std::vector<Finding> out = server_check(file, bytes);
    // What the service would serve with a warning, the console does not save: a character
    // the customer gets as "?", an upgrade that ends every client with nothing to open.
    for (Finding& f : out)
        if (f.code == QLatin1String(content::code::kNotInCodepage) ||
            f.code == QLatin1String(content::code::kUpgradeNoAddress))
            f.kind = QStringLiteral("error");
    return out;
}

QString finding_text(const Finding& f)
{
    struct Text {
        const char* code;
        const char16_t* text;
    };
    // %1, %2, ... are the finding's arguments.
    static const Text texts[] = {
        {"no_folder", u"内容文件夹 %1 不存在"},
        {"cannot_read", u"无法读取 %1：%2"},
        {"not_text", u"不是文本文件（既不是 UTF-8 也不是 GBK）"},
        {"read_as_gb18030", u"文件不是 UTF-8，已按 GBK（GB18030）读取"},
        {"not_pinned_encoding", u"文件不是 %1 编码，而设置 content-encoding 只允许 %1"},
        {"both_encodings",
         u"文件既可按 UTF-8 也可按 GBK 读取：已按 %1 读取（其中 %3 个字节是中文字符，按 %2 "
         u"读取只有 %4 个）；如判断有误，请在设置 content-encoding 中固定编码"},
        {"bad_encoding", u"设置 content-encoding 的值“%1”无效，只能是 auto、utf-8 或 gbk"},
        {"not_in_codepage", u"字符“%1”（%2）不在客户端的编码 %3 中，客户会看到“?”"},
        {"no_ok", u"缺少标记 [ok]，客户端会认为此服务器无应答"},
        {"tag_case", u"标签 %1 大小写不对，客户端只认 %2"},
        {"unknown_tag", u"客户端不认识标签 %1"},
        {"unclosed_tag", u"标签 %1 只出现一次，其值将一直延续到文件末尾"},
        {"unclosed_shown_tag",
         u"标签 %1 只出现一次：其值一直延续到文件末尾，客户窗口会连同标签显示其后的全部内容"
         u"（请把值写在两个 %1 之间）"},
        {"extra_tag", u"标签 %1 出现了 %2 次，客户端只读前两个之间的内容"},
        {"link_empty", u"链接按钮 %1 的值为空：按钮保留原来的文字，点击后什么也不打开"},
        {"link_no_separator",
         u"链接按钮 %1 缺少“[*]”和地址：按钮保留原来的文字，点击后什么也不打开"},
        {"link_not_web",
         u"链接按钮 %1 的地址“%2”不是以 http:// 或 https:// 开头的网址：点击后什么也不打开"},
        {"link_extra", u"链接按钮 %1 地址后的文字“%2”会被忽略"},
        {"version_not_number", u"版本号“%1”不是数字"},
        {"upgrade_forced", u"版本号 %1 高于客户端版本 %2：客户端将提示升级并退出"},
        {"upgrade_no_address", u"要求升级，但 [shengji] 中没有以 http:// 或 https:// "
                               u"开头的下载地址：客户端什么也不打开就退出"},
        {"page_empty", u"展示页是空的"},
        {"page_not_html", u"展示页不像 HTML 网页"},
        {"page_unclosed", u"展示页的 %1 没有对应的 %2"},
        {"picture_missing",
         u"展示页引用的图片“%1”不存在：客户看不到这张图片（请在“图片”页上传到 pictures/）"},
        {"picture_not_served", u"这个文件不会提供给客户：名称或内容不是可提供的图片"},
    };
    QString text;
    for (const Text& t : texts) {
        if (f.code != QLatin1String(t.code))
            continue;
        text = QString::fromUtf16(t.text);
        // One pass, so that an argument holding "%2" stays as it is.
        QString filled;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == u'%' && i + 1 < text.size() && text[i + 1].isDigit()) {
                const int n = text[i + 1].digitValue();
                filled += n >= 1 && n <= f.args.size() ? f.args[n - 1] : QString();
                ++i;
            } else {
                filled += text[i];
            }
        }
        text = filled;
    }
    if (text.isEmpty())
        text = QStringLiteral("检查未通过（%1）%2").arg(f.code, f.args.join(u' '));
    const QString where =
        f.line > 0 ? QStringLiteral("第 %1 行").arg(f.line) : QStringLiteral("整个文件");
    const QString kind = f.kind == u"error" ? QStringLiteral("错误") : QStringLiteral("提示");
    return QStringLiteral("%1 %2 %3：%4").arg(f.file, where, kind, text);
}

// Warnings alone give false, as does an empty list.
bool has_error(const std::vector<Finding>& findings)
{
    for (const Finding& f : findings)
        if (f.kind == u"error")
            return true;
    return false;
}

QString format_field(const FileFormat& f)
{
    const QString name = f.encoding == content::Encoding::Gb18030 ? u"gbk"_qs
                         : f.byte_order_mark                      ? u"utf-8-bom"_qs
                                                                  : u"utf-8"_qs;
    return f.crlf ? name + u",crlf"_qs : name;
}

std::optional<FileFormat> parse_format_field(const QString& field)
{
    FileFormat f;
    QString name = field;
    if (name.endsWith(u",crlf")) {
        f.crlf = true;
        name.chop(5);
    }
    if (name == u"gbk")
        f.encoding = content::Encoding::Gb18030;
    else if (name == u"utf-8-bom")
        f.byte_order_mark = true;
    else if (name != u"utf-8")
        return std::nullopt;
    return f;
}

QString format_label(const FileFormat& f)
{
    QString label = content::encoding_name(f.encoding);
    if (f.encoding == content::Encoding::Utf8 && f.byte_order_mark)
        label += u"（带 BOM）"_qs;
    return f.crlf ? label + u"，CR LF 换行"_qs : label;
}

namespace {

QString reading_text(const content::CheckedText& t, const QList<content::Finding>& found,
                     content::EncodingPin pin)
{
    const QString name = content::encoding_name(t.encoding);
    if (pin != content::EncodingPin::Auto)
        return QStringLiteral("按 %1 读取（设置 content-encoding 固定为 %1）").arg(name);
    for (const content::Finding& f : found)
        if (f.code == QLatin1String(content::code::kReadAsGb18030))
            return u"按 GBK 读取（文件不是 UTF-8）"_qs;
    if (!t.chosen)
        return QStringLiteral("按 %1 读取").arg(name);
    const QString other =
        content::encoding_name(t.encoding == content::Encoding::Utf8 ? content::Encoding::Gb18030
                                                                     : content::Encoding::Utf8);
    return QStringLiteral("按 %1 读取（这些字节也可按 %2 读取；按 %1 读取时中文字符占 %3 个字节，"
                          "按 %2 读取时占 %4 个）")
        .arg(name, other)
        .arg(t.chosen->taken)
        .arg(t.chosen->other);
}

QString code_point(char32_t c)
{
    return QStringLiteral("U+%1").arg(uint(c), 4, 16, QChar(u'0')).toUpper();
}

SaveBytes refused(int line, const QString& why)
{
    return {std::nullopt, line, QStringLiteral("未保存：第 %1 行%2").arg(line).arg(why)};
}

// The first character that the file must not hold: a replacement character, half a
// surrogate pair, or one the client's code page lacks.
std::optional<SaveBytes> refused_character(const QString& text)
{
    QStringEncoder client = mycode::codepage_encoder();
    int line = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\n')
            ++line;
        if (c.unicode() < 0x80)
            continue;
        const bool pair =
            c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t u = pair ? QChar::surrogateToUcs4(c, text[i + 1]) : c.unicode();
        const QStringView ch = QStringView(text).mid(i, pair ? 2 : 1);
        i += pair ? 1 : 0;
        if (c.isSurrogate() && !pair)
            return refused(
                line,
                QStringLiteral("有一个不完整的字符（%1），无法写入文件。").arg(code_point(u)));
        if (u == 0xFFFD)
            return refused(line, u"有替换字符“\uFFFD”（U+FFFD）：这里原有的字符在读取时已经丢失，"
                                 "保存会把它写进文件。请改回原来的文字。"_qs);
        if (!client.isValid())
            continue;
        client.resetState();
        (void)QByteArray(client.encode(ch));
        if (client.hasError())
            return refused(
                line,
                QStringLiteral("的字符“%1”（%2）不在客户端的编码 %3 中，客户会看到“?”。")
                    .arg(ch.toString(), code_point(u), QLatin1String(mycode::codepage_charset())));
    }
    return std::nullopt;
}

QByteArray encoded(const QString& text, const FileFormat& format)
{
    if (format.encoding == content::Encoding::Gb18030) {
        QStringEncoder gb("GB18030", QStringConverter::Flag::Stateless);
        return gb.encode(text);
    }
    QByteArray bytes = format.byte_order_mark ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    return bytes + text.toUtf8();
}

} // namespace

EditorText read_for_editor(const QString& file, const QByteArray& bytes,
                           const QString& encoding_setting)
{
    EditorText out;
    QList<content::Finding> found;
    const std::optional<content::EncodingPin> pin = content::encoding_pin(encoding_setting);
    if (!pin) {
        found << content::Finding{file,
                                  0,
                                  content::Kind::Error,
                                  QLatin1String(content::code::kBadEncodingSetting),
                                  {encoding_setting}};
    } else {
        const content::CheckedText t = content::decode(file, bytes, found, *pin);
        if (t.text) {
            QString text = *t.text;
            out.format.encoding = t.encoding;
            out.format.byte_order_mark = t.byte_order_mark;
            const qsizetype lines = text.count(u'\n');
            out.format.crlf = lines > 0 && text.count(u"\r\n"_qs) == lines;
            if (out.format.crlf)
                text.replace(u"\r\n"_qs, u"\n"_qs);
            out.text = text;
            out.reading = reading_text(t, found, *pin);
        }
    }
    if (!out.text)
        out.reading = u"无法读取：服务器也无法使用这个文件"_qs;
    for (const content::Finding& f : found)
        out.findings.push_back(console_finding(f));
    return out;
}

SaveBytes encode_for_save(const QString& text, const FileFormat& format,
                          const QString& encoding_setting)
{
    QString on_disk = text;
    on_disk.replace(u"\r\n"_qs, u"\n"_qs);
    if (std::optional<SaveBytes> no = refused_character(on_disk))
        return *no;
    if (format.crlf)
        on_disk.replace(u"\n"_qs, u"\r\n"_qs);
    const QByteArray bytes = encoded(on_disk, format);
    // Saved is what the server reads back: bytes it would take for the other encoding are
    // no save of this text.
    const std::optional<content::EncodingPin> pin = content::encoding_pin(encoding_setting);
    if (!pin)
        return refused(
            1, QStringLiteral("无法确定服务器读取的编码：设置 content-encoding 的值“%1”无效。")
                   .arg(encoding_setting));
    QList<content::Finding> found;
    const content::CheckedText back = content::decode(u"list.txt"_qs, bytes, found, *pin);
    if (!back.text || *back.text != on_disk) {
        const QString read = back.text ? *back.text : QString();
        qsizetype at = 0;
        while (at < read.size() && at < on_disk.size() && read[at] == on_disk[at])
            ++at;
        const int line = int(QStringView(on_disk).left(at).count(u'\n')) + 1;
        const QString other = content::encoding_name(format.encoding == content::Encoding::Utf8
                                                         ? content::Encoding::Gb18030
                                                         : content::Encoding::Utf8);
        return refused(line,
                       QStringLiteral("起，按 %1 保存的文件服务器会读成别的文字（读作 %2"
                                      "）：请改用 %2 保存，或在设置 content-encoding 中固定编码。")
                           .arg(content::encoding_name(format.encoding), other));
    }
    return {bytes, 0, QString()};
}

bool save_atomically(const QString& dir, const QString& file, const QByteArray& data,
                     QString* error)
{
    // QSaveFile writes a temporary beside the target, syncs it and renames it over.
    QSaveFile out(QDir(dir).filePath(file));
    // The order matters: commit() is reached only after all bytes were accepted. If any step
    // fails, the temporary is discarded and the old file stays as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

} // namespace velmora::server::admin
