#include "service/content_check.h"

#include "core/codepage.h"
#include "core/protocol.h"
#include "core/text_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <array>

namespace velmora::server::content {

namespace {

// The tags the client reads; each value is written between two copies of its tag.
const std::array<const char16_t*, 12> kValueTags = {
    u"[biaoti]", u"[banben]", u"[shengji]", u"[news]", u"[tuichu]", u"[wz1]",
    u"[wz2]",    u"[wz3]",    u"[wz4]",     u"[wz5]",  u"[n1]",     u"[n2]"};
constexpr const char16_t* kOk = u"[ok]";
constexpr const char16_t* kLinkSeparator = u"[*]";

Finding finding(const QString& file, int line, Kind kind, const char* code, QStringList args = {})
{
    return Finding{file, line, kind, QString::fromLatin1(code), std::move(args)};
}

int line_of(const QString& text, qsizetype pos)
{
    return int(QStringView(text).left(pos).count(u'\n')) + 1;
}

// The offset of the first byte that breaks UTF-8 (overlong forms and surrogates too), or -1.
qsizetype first_bad_utf8(const QByteArray& b)
{
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData());
    const qsizetype n = b.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned c = p[i];
        int len = 0;
        unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi)
            return i;
        for (int k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return -1;
}

int byte_line(const QByteArray& b, qsizetype pos)
{
    return int(b.left(pos).count('\n')) + 1;
}

// A character the code page lacks reaches the client as "?": one finding per line.
void check_codepage(const QString& file, const QString& text, QList<Finding>& out)
{
    QStringEncoder enc = mycode::codepage_encoder();
    if (!enc.isValid())
        return;
    int reported_line = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            len = 2;
        const QStringView ch = QStringView(text).mid(i, len);
        if (ch.front().unicode() >= 0x80) {
            enc.resetState();
            (void)QByteArray(enc.encode(ch));
            if (enc.hasError()) {
                const int line = line_of(text, i);
                if (line != reported_line) {
                    reported_line = line;
                    const char32_t cp = len == 2 ? QChar::surrogateToUcs4(ch[0], ch[1])
                                                 : char32_t(ch.front().unicode());
                    out << finding(
                        file, line, Kind::Warning, code::kNotInCodepage,
                        {ch.toString(),
                         QStringLiteral("U+%1").arg(uint(cp), 4, 16, QChar(u'0')).toUpper(),
                         QString::fromLatin1(mycode::codepage_charset())});
                }
            }
        }
        i += len - 1;
    }
}

bool is_web_address(const QString& address)
{
    const QString scheme = QUrl(address).scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

// The client's reading of a tag: from its first occurrence to its second, or to the end.
struct Occurrences {
    QList<qsizetype> at;
    QString value;
};

Occurrences occurrences(const QString& text, const QString& tag)
{
    Occurrences o;
    for (qsizetype p = text.indexOf(tag); p >= 0; p = text.indexOf(tag, p + tag.size()))
        o.at << p;
    if (!o.at.isEmpty()) {
        const qsizetype start = o.at[0] + tag.size();
        o.value = o.at.size() > 1 ? text.mid(start, o.at[1] - start) : text.mid(start);
    }
    return o;
}

void check_link(const QString& tag, const Occurrences& o, const QString& text, QList<Finding>& out)
{
    const QString file = QString::fromLatin1(kListFile);
    const int line = line_of(text, o.at[0]);
    // Either of these makes the client stop applying the list, and its start with it; still
    // a list the client reads, so a warning (an operator may mean to test just that).
    if (o.value.isEmpty()) {
        out << finding(file, line, Kind::Warning, code::kLinkEmpty, {tag});
        return;
    }
    const QStringList parts = mycode::split_text(o.value, QString::fromUtf16(kLinkSeparator));
    if (parts.size() < 2) {
        out << finding(file, line, Kind::Warning, code::kLinkNoSeparator, {tag});
        return;
    }
    if (!is_web_address(parts[1]))
        out << finding(file, line, Kind::Warning, code::kLinkNotWeb, {tag, parts[1]});
    if (parts.size() > 2) {
        const QString rest = parts.mid(2).join(QString::fromUtf16(kLinkSeparator));
        if (!rest.isEmpty())
            out << finding(file, line, Kind::Warning, code::kLinkExtra, {tag, rest});
    }
}

} // namespace

QString Finding::text() const
{
    auto a = [this](int i) { return i < args.size() ? args[i] : QString(); };
    static const struct {
        const char* code;
        const char* text;
    } kTexts[] = {
        {code::kNoFolder, "the content folder %1 does not exist"},
        {code::kCannotRead, "cannot read %1: %2"},
        {code::kNotText, "is neither UTF-8 nor GBK/GB18030 text (the first byte that is not "
                         "UTF-8 is on this line)"},
        {code::kReadAsGb18030, "is not UTF-8 and was read as GBK/GB18030 (the first byte that "
                               "is not UTF-8 is on this line); saving it as UTF-8 is safer"},
        {code::kNotInCodepage, "%1 (%2) has no code in %3: the client shows \"?\" in its place"},
        {code::kNoOk, "there is no [ok]: the client does not take the text for a list and "
                      "reports a network failure"},
        {code::kTagCase, "%1 is not %2: tags are case-sensitive, the client ignores it"},
        {code::kUnknownTag, "%1 is not a tag the client reads; it is ignored"},
        {code::kUnclosedTag, "%1 occurs once: its value runs to the end of the list "
                             "(write the value between two %1)"},
        {code::kExtraTag, "%1 occurs %2 times: the client reads only the text between the "
                          "first two"},
        {code::kLinkEmpty, "%1 is empty: the client stops reading the list there, and its "
                           "customers get no verification code"},
        {code::kLinkNoSeparator, "%1 has no [*] between caption and address: the client stops "
                                 "reading the list there, and its customers get no "
                                 "verification code"},
        {code::kLinkNotWeb, "the address \"%2\" of %1 is not an http or https address: the "
                            "button opens nothing"},
        {code::kLinkExtra, "the text \"%2\" after the second [*] of %1 is ignored"},
        {code::kVersionNotNumber, "[banben] \"%1\" does not begin with a number: it reads as 0"},
        {code::kUpgradeForced, "[banben] %1 is greater than %2: every client tells its "
                               "customer to upgrade and ends"},
        {code::kUpgradeNoAddress, "[banben] forces an upgrade but [shengji] holds no http or "
                                  "https address: the client opens nothing and ends"},
        {code::kPageEmpty, "the page is empty"},
        {code::kPageNotHtml, "has neither <html> nor <body>: it may not be a web page"},
        {code::kPageUnclosed, "%1 is never closed by %2: the rest of the page is not shown"},
    };
    for (const auto& t : kTexts)
        if (code == QLatin1String(t.code))
            return QString::fromLatin1(t.text)
                .replace(u"%1"_qs, a(0))
                .replace(u"%2"_qs, a(1))
                .replace(u"%3"_qs, a(2));
    return code + u' ' + args.join(u' ');
}

QString Finding::line_text() const
{
    const QString where = line > 0 ? QStringLiteral("%1:%2").arg(file).arg(line) : file;
    return QStringLiteral("%1: %2: %3")
        .arg(where, kind == Kind::Error ? u"error"_qs : u"warning"_qs, text());
}

bool ContentCheck::has_error() const
{
    return !first_error().isEmpty();
}

bool ContentCheck::stops_start() const
{
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.kind == Kind::Error && !f.spares_start; });
}

QList<Finding> ContentCheck::errors() const
{
    QList<Finding> out;
    for (const Finding& f : findings)
        if (f.kind == Kind::Error)
            out << f;
    return out;
}

QString ContentCheck::first_error() const
{
    for (const Finding& f : findings)
        if (f.kind == Kind::Error)
            return f.line_text();
    return {};
}

CheckedText decode(const QString& file, const QByteArray& bytes, QList<Finding>& findings)
{
    CheckedText out;
    const qsizetype bad = first_bad_utf8(bytes);
    if (bad < 0) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        out.text = utf8.decode(bytes);
        return out;
    }
    QStringDecoder gb(QStringDecoder("GB18030", QStringConverter::Flag::Stateless));
    QString text;
    if (gb.isValid())
        text = gb.decode(bytes);
    if (!gb.isValid() || gb.hasError()) {
        findings << finding(file, byte_line(bytes, bad), Kind::Error, code::kNotText);
        return out;
    }
    findings << finding(file, byte_line(bytes, bad), Kind::Warning, code::kReadAsGb18030);
    out.text = std::move(text);
    out.encoding = Encoding::Gb18030;
    return out;
}

QList<Finding> check_list(const QString& text)
{
    const QString file = QString::fromLatin1(kListFile);
    QList<Finding> out;
    if (!text.contains(QString::fromUtf16(kOk)))
        out << finding(file, 0, Kind::Error, code::kNoOk);

    QStringList known{QString::fromUtf16(kOk)};
    for (const char16_t* t : kValueTags) {
        const QString tag = QString::fromUtf16(t);
        known << tag;
        const Occurrences o = occurrences(text, tag);
        if (o.at.isEmpty())
            continue;
        if (o.at.size() == 1)
            out << finding(file, line_of(text, o.at[0]), Kind::Warning, code::kUnclosedTag, {tag});
        else if (o.at.size() > 2)
            out << finding(file, line_of(text, o.at[2]), Kind::Warning, code::kExtraTag,
                           {tag, QString::number(o.at.size())});
        if (tag == u"[n1]" || tag == u"[n2]")
            check_link(tag, o, text, out);
        if (tag == u"[banben]") {
            const double n = mycode::read_number(o.value);
            const int line = line_of(text, o.at[0]);
            // The number reader skips blanks, tabs and line feeds wherever they stand.
            static const QRegularExpression number(QStringLiteral("^([+-]?\\.?[0-9]|&[Hh])"));
            QString bare = o.value;
            bare.remove(QRegularExpression(QStringLiteral("[ \t\n]")));
            if (!bare.contains(number))
                out << finding(file, line, Kind::Warning, code::kVersionNotNumber, {o.value});
            if (n > protocol::kClientVersion) {
                out << finding(file, line, Kind::Warning, code::kUpgradeForced,
                               {mycode::trim_blanks(o.value),
                                QString::number(protocol::kClientVersion, 'f', 0)});
                const Occurrences address = occurrences(text, QStringLiteral("[shengji]"));
                if (address.at.isEmpty() || !is_web_address(address.value))
                    out << finding(file, line, Kind::Warning, code::kUpgradeNoAddress);
            }
        }
    }

    // Anything else written like a tag is most likely a mistyped one.
    static const QRegularExpression tagLike(QStringLiteral("\\[[A-Za-z][A-Za-z0-9_]*\\]"));
    QStringList seen;
    for (auto it = tagLike.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString tag = m.captured();
        if (known.contains(tag) || seen.contains(tag))
            continue;
        seen << tag;
        const int line = line_of(text, m.capturedStart());
        const qsizetype same = known.indexOf(tag.toLower());
        if (same >= 0)
            out << finding(file, line, Kind::Warning, code::kTagCase, {tag, known[same]});
        else
            out << finding(file, line, Kind::Warning, code::kUnknownTag, {tag});
    }
    check_codepage(file, text, out);
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return out;
}

QList<Finding> check_page(const QString& text)
{
    const QString file = QString::fromLatin1(kPageFile);
    QList<Finding> out;
    if (text.trimmed().isEmpty()) {
        out << finding(file, 0, Kind::Warning, code::kPageEmpty);
        return out;
    }
    if (!text.contains(u"<html", Qt::CaseInsensitive) &&
        !text.contains(u"<body", Qt::CaseInsensitive))
        out << finding(file, 0, Kind::Warning, code::kPageNotHtml);
    // What the browser would swallow to the end of the page.
    static const struct {
        const char16_t* open;
        const char16_t* close;
    } kPairs[] = {{u"<!--", u"-->"}, {u"<script", u"</script"}, {u"<style", u"</style"}};
    for (const auto& pair : kPairs) {
        const QString open = QString::fromUtf16(pair.open), close = QString::fromUtf16(pair.close);
        for (qsizetype p = text.indexOf(open, 0, Qt::CaseInsensitive); p >= 0;) {
            const qsizetype end = text.indexOf(close, p + open.size(), Qt::CaseInsensitive);
            if (end < 0) {
                out << finding(file, line_of(text, p), Kind::Warning, code::kPageUnclosed,
                               {open + (open.startsWith(u"<!") ? u""_qs : u">"_qs),
                                close + (close.startsWith(u"</") ? u">"_qs : u""_qs)});
                break;
            }
            p = text.indexOf(open, end + close.size(), Qt::CaseInsensitive);
        }
    }
    check_codepage(file, text, out);
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return out;
}

ContentCheck check_file(const QString& name, const QByteArray& bytes)
{
    ContentCheck c;
    const bool is_list = name == QLatin1String(kListFile);
    CheckedText t = decode(name, bytes, c.findings);
    if (t.text)
        c.findings << (is_list ? check_list(*t.text) : check_page(*t.text));
    (is_list ? c.list : c.page) = std::move(t);
    return c;
}

ContentCheck check_folder(const QString& dir)
{
    ContentCheck c;
    if (!QFileInfo(dir).isDir()) {
        c.findings << finding(dir, 0, Kind::Error, code::kNoFolder, {dir});
        return c;
    }
    for (const char* name : {kListFile, kPageFile}) {
        const QString file = QString::fromLatin1(name);
        QFile f(QDir(dir).filePath(file));
        if (!f.open(QIODevice::ReadOnly)) {
            // Without the page the customer still orders: only the showcase panel is empty.
            c.findings << finding(file, 0, name == kListFile ? Kind::Error : Kind::Warning,
                                  code::kCannotRead, {f.fileName(), f.errorString()});
            continue;
        }
        ContentCheck one = check_file(file, f.readAll());
        c.findings << one.findings;
        if (name == kListFile)
            c.list = std::move(one.list);
        else
            c.page = std::move(one.page);
    }
    return c;
}

} // namespace velmora::server::content
