#include "admin/content.h"

#include "service/content_check.h"

#include "core/codepage.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace velmora::server::admin {

bool is_content_file(const QString& name)
{
    for (const char* f : kContentFiles)
        if (name == QLatin1String(f))
            return true;
    return false;
}

namespace {

std::optional<QString> tag_value(const QString& text, const QString& tag)
{
    const qsizetype first = text.indexOf(tag);
    if (first < 0)
        return std::nullopt;
    const qsizetype start = first + tag.size();
    const qsizetype second = text.indexOf(tag, start);
    return second < 0 ? text.mid(start) : text.mid(start, second - start);
}

const QString kSep = QStringLiteral("[*]");

} // namespace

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
        const qsizetype a = v->indexOf(kSep);
        link.caption = a < 0 ? *v : v->left(a);
        if (a >= 0) {
            const qsizetype b = v->indexOf(kSep, a + kSep.size());
            link.address =
                b < 0 ? v->mid(a + kSep.size()) : v->mid(a + kSep.size(), b - a - kSep.size());
        }
        p.links[i] = link;
    }
    p.version = tag_value(text, u"[banben]"_qs);
    if (p.version) {
        bool ok = false;
        const qint64 n = p.version->trimmed().toLongLong(&ok);
        p.upgrade = ok && n > kClientVersion;
    }
    return p;
}

namespace {

int line_of(const QString& text, qsizetype pos)
{
    return int(text.left(pos).count(u'\n')) + 1;
}

void add(std::vector<Finding>& out, const QString& file, int line, const char* kind,
         const char* code, const QStringList& args = {})
{
    out.push_back({file, line, QLatin1String(kind), QLatin1String(code), args});
}

} // namespace

std::vector<Finding> check_content(const QString& file, const QByteArray& utf8)
{
    std::vector<Finding> out;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(utf8);
    if (decode.hasError()) {
        add(out, file, 0, "error", "not_text");
        return out;
    }
    // The client reads every reply in its code page: a character it lacks arrives as "?".
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (mycode::from_codepage(mycode::to_codepage(line)) == line)
            continue;
        for (qsizetype at = 0; at < line.size();) {
            const char32_t u = line.at(at).isHighSurrogate() && at + 1 < line.size()
                                   ? QChar::surrogateToUcs4(line.at(at), line.at(at + 1))
                                   : line.at(at).unicode();
            const QString c = line.mid(at, u > 0xFFFF ? 2 : 1);
            at += c.size();
            if (mycode::from_codepage(mycode::to_codepage(c)) != c) {
                add(out, file, int(i + 1), "error", "not_in_codepage",
                    {c, QStringLiteral("U+%1").arg(uint(u), 4, 16, QChar(u'0')).toUpper(),
                     QLatin1String(mycode::codepage_charset())});
                break;
            }
        }
    }
    if (file != u"list.txt")
        return out;
    if (!text.contains(u"[ok]"))
        add(out, file, 0, "error", "no_ok");
    for (int i = 1; i <= 2; ++i) {
        const QString tag = QStringLiteral("[n%1]").arg(i);
        const std::optional<QString> v = tag_value(text, tag);
        if (!v)
            continue;
        const int line = line_of(text, text.indexOf(tag));
        if (v->isEmpty())
            add(out, file, line, "error", "link_empty", {tag});
        else if (!v->contains(kSep))
            add(out, file, line, "error", "link_no_separator", {tag});
    }
    static const char* const tags[] = {"[biaoti]", "[banben]", "[shengji]", "[news]",
                                       "[tuichu]", "[wz1]",    "[wz2]",     "[wz3]",
                                       "[wz4]",    "[wz5]",    "[n1]",      "[n2]"};
    for (const char* t : tags) {
        const QString tag = QLatin1String(t);
        if (text.count(tag) == 1)
            add(out, file, line_of(text, text.indexOf(tag)), "warning", "unclosed_tag", {tag});
    }
    const ListPreview p = preview_list(text);
    if (p.upgrade && !text.contains(u"[shengji]"))
        add(out, file, line_of(text, text.indexOf(u"[banben]")), "error", "upgrade_no_address");
    return out;
}

std::vector<Finding> server_check(const QString& file, const QByteArray& utf8)
{
    std::vector<Finding> out;
    for (const content::Finding& f : content::check_file(file, utf8).findings)
        out.push_back(
            {f.file, f.line,
             f.kind == content::Kind::Error ? QStringLiteral("error") : QStringLiteral("warning"),
             f.code, f.args});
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
        {"not_in_codepage", u"字符“%1”（%2）不在客户端的编码 %3 中，客户会看到“?”"},
        {"no_ok", u"缺少标记 [ok]，客户端会认为此服务器无应答"},
        {"tag_case", u"标签 %1 大小写不对，客户端只认 %2"},
        {"unknown_tag", u"客户端不认识标签 %1"},
        {"unclosed_tag", u"标签 %1 只出现一次，其值将一直延续到文件末尾"},
        {"extra_tag", u"标签 %1 出现了 %2 次，客户端只读前两个之间的内容"},
        {"link_empty", u"链接按钮 %1 的值为空，客户端启动会在此中断"},
        {"link_no_separator", u"链接按钮 %1 缺少“[*]”和地址，客户端启动会在此中断"},
        {"link_not_web", u"链接按钮 %1 的地址 %2 不是网址"},
        {"link_extra", u"链接按钮 %1 地址后的文字“%2”会被忽略"},
        {"version_not_number", u"版本号“%1”不是数字"},
        {"upgrade_forced", u"版本号 %1 高于客户端版本 %2：客户端将提示升级并退出"},
        {"upgrade_no_address", u"要求升级，但缺少下载地址 [shengji]"},
        {"page_empty", u"展示页是空的"},
        {"page_not_html", u"展示页不像 HTML 网页"},
        {"page_unclosed", u"展示页的 %1 没有对应的 %2"},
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

bool has_error(const std::vector<Finding>& findings)
{
    for (const Finding& f : findings)
        if (f.kind == u"error")
            return true;
    return false;
}

bool save_atomically(const QString& dir, const QString& file, const QByteArray& data,
                     QString* error)
{
    // QSaveFile writes a temporary beside the target, syncs it and renames it over.
    QSaveFile out(QDir(dir).filePath(file));
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

} // namespace velmora::server::admin
