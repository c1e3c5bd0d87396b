#include "admin/content.h"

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
         const char* code, const QString& detail = {})
{
    out.push_back({file, line, QLatin1String(kind), QLatin1String(code), detail});
}

} // namespace

std::vector<Finding> check_content(const QString& file, const QByteArray& utf8)
{
    std::vector<Finding> out;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(utf8);
    if (decode.hasError()) {
        add(out, file, 0, "error", "not-utf8");
        return out;
    }
    // The client reads every reply in its code page: a character it lacks arrives as "?".
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (mycode::from_codepage(mycode::to_codepage(line)) != line) {
            QString missing;
            for (const QChar c : line)
                if (mycode::from_codepage(mycode::to_codepage(QString(c))) != QString(c))
                    missing += c;
            add(out, file, int(i + 1), "error", "not-in-codepage", missing.left(8));
        }
    }
    if (file != u"list.txt")
        return out;
    if (!text.contains(u"[ok]"))
        add(out, file, 0, "error", "missing-ok");
    for (int i = 1; i <= 2; ++i) {
        const QString tag = QStringLiteral("[n%1]").arg(i);
        const std::optional<QString> v = tag_value(text, tag);
        if (!v)
            continue;
        const int line = line_of(text, text.indexOf(tag));
        if (v->isEmpty())
            add(out, file, line, "error", "empty-link", tag);
        else if (!v->contains(kSep))
            add(out, file, line, "error", "link-without-address", tag);
    }
    static const char* const tags[] = {"[biaoti]", "[banben]", "[shengji]", "[news]",
                                       "[tuichu]", "[wz1]",    "[wz2]",     "[wz3]",
                                       "[wz4]",    "[wz5]",    "[n1]",      "[n2]"};
    for (const char* t : tags) {
        const QString tag = QLatin1String(t);
        if (text.count(tag) == 1)
            add(out, file, line_of(text, text.indexOf(tag)), "warning", "unpaired-tag", tag);
    }
    const ListPreview p = preview_list(text);
    if (p.upgrade && !text.contains(u"[shengji]"))
        add(out, file, line_of(text, text.indexOf(u"[banben]")), "error",
            "upgrade-without-address");
    return out;
}

QString finding_text(const Finding& f)
{
    struct Text {
        const char* code;
        const char16_t* text;
    };
    static const Text texts[] = {
        {"not-utf8", u"文件不是有效的 UTF-8 文本"},
        {"not-in-codepage", u"含有客户端编码（GBK）无法显示的字符，客户会看到“?”"},
        {"missing-ok", u"缺少标记 [ok]，客户端会认为此服务器无应答"},
        {"empty-link", u"链接按钮的值为空，客户端启动会在此中断"},
        {"link-without-address", u"链接按钮缺少“[*]”和地址，客户端启动会在此中断"},
        {"unpaired-tag", u"标签只出现一次，其值将一直延续到文件末尾"},
        {"upgrade-without-address", u"版本号高于客户端，但缺少下载地址 [shengji]"},
    };
    QString text;
    for (const Text& t : texts)
        if (f.code == QLatin1String(t.code))
            text = QString::fromUtf16(t.text);
    if (text.isEmpty())
        text = QStringLiteral("检查未通过（%1）").arg(f.code);
    if (!f.detail.isEmpty())
        text += QStringLiteral("：%1").arg(f.detail);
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
