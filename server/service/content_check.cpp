/*
 * Checks the texts of a content folder, the list and the showcase page, and gathers what it finds
 * as coded findings with file and line. check_folder() reads both files and hands their bytes to
 * check_file(), where decode() settles the encoding before check_list() or check_page() looks at
 * the text. The pictures come last, because they need the decoded page. The steps share no state
 * but the list of findings they append to. A finding carries a code and arguments; Finding::text()
 * makes the sentence when it is asked for.
 */
#include "service/content_check.h"

#include "core/codepage.h"
#include "core/config_list.h"
#include "core/protocol.h"
#include "core/text_rules.h"
#include "service/pictures.h"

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

using config_list::kMarker;
using config_list::kValueTags;

// A `line` of 0 stands for the file as a whole. `args` fill %1, %2 and so on of the code's text in
// Finding::text(), so their order must match that text.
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
            // After E0 a second byte below A0 would spell a character that fits in two bytes, and
            // after ED one above 9F would spell a surrogate.
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // F0 needs 90 or more, since less would fit in three bytes. F4 8F is the last start
            // within Unicode, which ends at U+10FFFF.
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            // Lands here for a continuation byte without a lead (80 to BF), for C0 and C1, which
            // only overlong forms use, and for F5 and above.
            return i;
        }
        // The length is tested first, so that p[i + 1] and the bytes after it are read only when
        // they exist. A character cut off by the end of the text is reported at its lead byte.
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
    // The same count as line_of(), but on bytes: decode() needs the line of a bad byte before
    // there is any decoded text.
    return int(b.left(pos).count('\n')) + 1;
}

// The bytes as GB18030; nothing when they are not.
std::optional<QString> read_gb18030(const QByteArray& bytes)
{
    // Stateless makes a character cut off at the end an error; otherwise the decoder would hold
    // its first bytes back for a next call.
    QStringDecoder gb("GB18030", QStringConverter::Flag::Stateless);
    if (!gb.isValid())
        return std::nullopt;
    // decode() does its work only when turned into a QString, so hasError() has to be asked after
    // this line.
    QString text = gb.decode(bytes);
    if (gb.hasError())
        return std::nullopt;
    return text;
}

// CJK ideographs (the unified ones with their extensions, the compatibility ones) and CJK
// punctuation (the symbols block, the vertical and the full-width forms).
bool is_cjk(char32_t c)
{
    // Kana are left out, and the last full-width range stops at FF65, just before the half-width
    // katakana. The last line takes in planes 2 and 3, where the rarer ideographs lie.
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF65) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

// How many bytes of `text`, written in `e`, are CJK characters. Bytes, not characters:
// UTF-8 spends three on an ideograph where GBK spends two, so that Chinese UTF-8 read as
// GBK does not win by its count alone. A GBK character counts only in the area where
// Chinese text written in GBK lives (both bytes from A1, the GB2312 part): read as GBK,
// UTF-8 gives mostly the rare extension characters, or swallows a "[" as a trail byte
// ("[biaoti]小[biaoti]" in UTF-8 reads as GBK 灏 and 廩, the second made of 8F and "["),
// while GBK that happens to be UTF-8 reads there as Cyrillic, Greek and rare signs.
qsizetype cjk_bytes(const QString& text, Encoding e)
{
    QStringEncoder gb("GB18030", QStringConverter::Flag::Stateless);
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Beyond U+FFFF a character takes two QChars; both must be handled as one, or is_cjk()
        // would see lone surrogates and miss it.
        const bool pair =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        if (is_cjk(c)) {
            if (e == Encoding::Utf8) {
                // The bytes UTF-8 spends: the CJK ranges up to U+FFFF all lie above U+07FF and
                // take three.
                n += c > 0xFFFF ? 4 : 3;
            } else {
                // Encodes the character back to see its bytes. One that GB18030 writes in four
                // bytes fails the size test and adds nothing.
                const QByteArray b = gb.encode(QStringView(text).mid(i, pair ? 2 : 1));
                if (b.size() == 2 && uchar(b[0]) >= 0xA1 && uchar(b[1]) >= 0xA1)
                    n += 2;
            }
        }
        i += pair ? 1 : 0;
    }
    return n;
}

// A character the code page lacks reaches the client as "?": one finding per line.
void check_codepage(const QString& file, const QString& text, QList<Finding>& out)
{
    // Without an encoder for the code page nothing can be told, so no finding is made.
    QStringEncoder enc = mycode::codepage_encoder();
    if (!enc.isValid())
        return;
    // The offsets only grow, so the last reported line is enough to keep a line from being
    // reported twice.
    int reported_line = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            len = 2;
        const QStringView ch = QStringView(text).mid(i, len);
        if (ch.front().unicode() >= 0x80) {
            // Each character is tried alone, with the error of the one before cleared. The cast to
            // QByteArray matters: encode() runs only when its result is converted, and hasError()
            // would otherwise tell nothing.
            enc.resetState();
            (void)QByteArray(enc.encode(ch));
            if (enc.hasError()) {
                const int line = line_of(text, i);
                if (line != reported_line) {
                    reported_line = line;
                    // A surrogate pair is shown as its one code point: D83D DE00 gives U+1F600.
                    // Shorter values are padded to four digits.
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
        // Steps over the second half of a pair; the loop itself adds the other 1.
        i += len - 1;
    }
}

// The client's reading of a tag: from its first occurrence to its second, or to the end.
struct Occurrences {
    QList<qsizetype> at;
    QString value;
};

Occurrences occurrences(const QString& text, const QString& tag)
{
    Occurrences o;
    // Goes on behind the whole tag, so that the occurrences do not overlap.
    for (qsizetype p = text.indexOf(tag); p >= 0; p = text.indexOf(tag, p + tag.size()))
        o.at << p;
    // An absent tag and an empty value both give an empty string here; `at` tells them apart.
    o.value = config_list::tag_value(text, tag).value_or(QString());
    return o;
}

// A tag written once makes its value run to the end of the list: for these, whose value the
// customer's window shows, that is the rest of the file with its tags in the window.
bool shows_rest_when_once(const QString& tag)
{
    // The three tags named here get only a warning when written once. A tag newly added to
    // kValueTags counts as shown, the stricter case, until it is listed here.
    return tag != u"[banben]" && tag != u"[shengji]" && tag != u"[tuichu]";
}

void check_link(const QString& tag, const Occurrences& o, const QString& text, QList<Finding>& out)
{
    const QString file = QString::fromLatin1(kListFile);
    // The caller must have found the tag at least once, as `at` is read without a test. Every
    // finding on the link points at the line of the first tag.
    const int line = line_of(text, o.at[0]);
    const std::optional<config_list::Link> link = config_list::link(o.value);
    if (!link) {
        out << finding(file, line, Kind::Warning,
                       o.value.isEmpty() ? code::kLinkEmpty : code::kLinkNoSeparator, {tag});
        return;
    }
    // The address and the ignored text are tested independently, so one link can give both
    // findings.
    if (!config_list::is_web_address(link->address))
        out << finding(file, line, Kind::Warning, code::kLinkNotWeb, {tag, link->address});
    if (!link->ignored.isEmpty())
        out << finding(file, line, Kind::Warning, code::kLinkExtra, {tag, link->ignored});
}

void check_version(const Occurrences& o, const QString& text, QList<Finding>& out)
{
    const QString file = QString::fromLatin1(kListFile);
    const int line = line_of(text, o.at[0]);
    // The number reader skips blanks, tabs and line feeds wherever they stand.
    static const QRegularExpression number(QStringLiteral("^([+-]?\\.?[0-9]|&[Hh])"));
    // The blanks go first, so that " 1 2.5" is tested as "12.5" and passes. "v3" begins with no
    // digit, sign or point and is reported. The value itself stays as written for the finding and
    // for forces_upgrade().
    QString bare = o.value;
    bare.remove(QRegularExpression(QStringLiteral("[ \t\n]")));
    if (!bare.contains(number))
        out << finding(file, line, Kind::Warning, code::kVersionNotNumber, {o.value});
    if (!config_list::forces_upgrade(o.value))
        return;
    out << finding(
        file, line, Kind::Warning, code::kUpgradeForced,
        {mycode::trim_blanks(o.value), QString::number(protocol::kClientVersion, 'f', 0)});
    // Asked only when an upgrade is forced. The address belongs to another tag, so the whole text
    // is passed and not the value of this one.
    if (!config_list::is_web_address(config_list::upgrade_address(text)))
        out << finding(file, line, Kind::Warning, code::kUpgradeNoAddress);
}

} // namespace

// Looks the code up in a table of sentences and puts the arguments in place of %1 to %4. A code
// used with finding() needs a row here, or the operator sees the bare code.
QString Finding::text() const
{
    // An argument that was not given reads as empty, so that a short list is never read past its
    // end.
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
        {code::kNotPinned, "is not %1 text, the one encoding content-encoding lets it be "
                           "(the first byte that is not is on this line)"},
        {code::kBothEncodings, "reads as both UTF-8 and GBK: read as %1, in which %3 of its "
                               "bytes are CJK characters against %4 as %2 (set content-encoding "
                               "to pin it)"},
        {code::kBadEncodingSetting, "content-encoding \"%1\" is none of auto, utf-8, gbk"},
        {code::kNotInCodepage, "%1 (%2) has no code in %3: the client shows \"?\" in its place"},
        {code::kNoOk, "there is no [ok]: the client does not take the text for a list and "
                      "reports a network failure"},
        {code::kTagCase, "%1 is not %2: tags are case-sensitive, the client ignores it"},
        {code::kUnknownTag, "%1 is not a tag the client reads; it is ignored"},
        {code::kUnclosedTag, "%1 occurs once: its value runs to the end of the list "
                             "(write the value between two %1)"},
        {code::kUnclosedShown, "%1 occurs once: its value runs to the end of the list, and the "
                               "customer's window shows all the rest, tags and all (write the "
                               "value between two %1)"},
        {code::kExtraTag, "%1 occurs %2 times: the client reads only the text between the "
                          "first two"},
        {code::kLinkEmpty, "%1 is empty: the button keeps its own caption and opens nothing"},
        {code::kLinkNoSeparator, "%1 has no [*] between caption and address: the button keeps "
                                 "its own caption and opens nothing"},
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
        {code::kPictureMissing, "the picture \"%1\" is not stored: the customer sees none "
                                "(upload it in the console, under pictures/)"},
        {code::kPictureNotServed, "is not served: %1"},
    };
    // For example, kExtraTag with the arguments "[n1]" and "3" gives "[n1] occurs 3 times: the
    // client reads only the text between the first two".
    for (const auto& t : kTexts)
        if (code == QLatin1String(t.code))
            return QString::fromLatin1(t.text)
                .replace(u"%1"_qs, a(0))
                .replace(u"%2"_qs, a(1))
                .replace(u"%3"_qs, a(2))
                .replace(u"%4"_qs, a(3));
    // No row has this code: the code and its arguments are shown as they are, so that the finding
    // is not lost.
    return code + u' ' + args.join(u' ');
}

QString Finding::line_text() const
{
    const QString where = line > 0 ? QStringLiteral("%1:%2").arg(file).arg(line) : file;
    // The three values go in with one call of arg(), which does not look for places within the
    // values: a "%1" in the text stays as it is.
    return QStringLiteral("%1: %2: %3")
        .arg(where, kind == Kind::Error ? u"error"_qs : u"warning"_qs, text());
}

bool ContentCheck::has_error() const
{
    // Works because line_text() is never empty: it holds at least the colons and the word "error".
    return !first_error().isEmpty();
}

bool ContentCheck::stops_start() const
{
    // Narrower than has_error(): an error marked spares_start is still reported as one but does
    // not count here.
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
    // The first in the order of the findings, which check_folder() fills with the list, then the
    // page, then the pictures.
    for (const Finding& f : findings)
        if (f.kind == Kind::Error)
            return f.line_text();
    return {};
}

QString encoding_name(Encoding e)
{
    return e == Encoding::Utf8 ? QStringLiteral("UTF-8") : QStringLiteral("GBK");
}

std::optional<EncodingPin> encoding_pin(const QString& setting)
{
    // Case does not matter, but blanks do: " gbk" matches nothing. An empty setting means auto,
    // while an unknown one gives nothing, which check_folder() reports as an error.
    const QString v = setting.toLower();
    if (v.isEmpty() || v == u"auto")
        return EncodingPin::Auto;
    if (v == u"utf-8" || v == u"utf8")
        return EncodingPin::Utf8;
    if (v == u"gbk" || v == u"gb18030")
        return EncodingPin::Gb18030;
    return std::nullopt;
}

// Both readings are tried first, then the pin decides which may be used. Under Auto, bytes that
// are not UTF-8 fall back to GB18030 with a warning, and bytes valid in both go to the count of
// CJK bytes below. When no allowed reading fits, an error is added and `text` stays unset, which
// callers must test.
CheckedText decode(const QString& file, const QByteArray& bytes, QList<Finding>& findings,
                   EncodingPin pin)
{
    CheckedText out;
    const qsizetype bad = first_bad_utf8(bytes);
    const std::optional<QString> gb = read_gb18030(bytes);
    if (pin == EncodingPin::Gb18030 || (pin == EncodingPin::Auto && bad >= 0)) {
        if (!gb) {
            if (pin == EncodingPin::Auto)
                findings << finding(file, byte_line(bytes, bad), Kind::Error, code::kNotText);
            else
                findings << finding(file, 0, Kind::Error, code::kNotPinned, {u"GBK"_qs});
            return out;
        }
        // Only a guess deserves the warning; under a GBK pin this reading is what the operator
        // asked for.
        if (pin == EncodingPin::Auto)
            findings << finding(file, byte_line(bytes, bad), Kind::Warning, code::kReadAsGb18030);
        out.text = *gb;
        out.encoding = Encoding::Gb18030;
        return out;
    }
    // Only a UTF-8 pin gets here with a bad byte: the branch above has taken the other two.
    if (bad >= 0) {
        findings << finding(file, byte_line(bytes, bad), Kind::Error, code::kNotPinned,
                            {u"UTF-8"_qs});
        return out;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    out.text = utf8.decode(bytes);
    // Taken from the bytes, because Qt's decoder drops the mark from the text by default.
    out.byte_order_mark = bytes.startsWith("\xEF\xBB\xBF");
    // A byte-order mark says UTF-8; so does a pin. Otherwise the reading that looks more
    // like Chinese wins.
    if (pin == EncodingPin::Auto && !out.byte_order_mark && gb && *gb != *out.text) {
        // Plain ASCII reads the same both ways and does not come this far, so it gets no `chosen`.
        const qsizetype as_utf8 = cjk_bytes(*out.text, Encoding::Utf8);
        const qsizetype as_gb = cjk_bytes(*gb, Encoding::Gb18030);
        // A tie stays with UTF-8. For "[biaoti]小[biaoti]" in UTF-8, 小 counts 3; read as GBK, 灏 (E5
        // B0) counts 2 and 廩 (8F 5B) nothing, so 3 against 2 keeps UTF-8.
        const bool take_gb = as_gb > as_utf8;
        // The count of the reading taken comes first, that of the other second.
        out.chosen = CheckedText::Choice{take_gb ? as_gb : as_utf8, take_gb ? as_utf8 : as_gb};
        // GBK over valid UTF-8 is the surprise worth a word; UTF-8 is what it looks like.
        if (take_gb) {
            findings << finding(
                file, 0, Kind::Warning, code::kBothEncodings,
                {u"GBK"_qs, u"UTF-8"_qs, QString::number(as_gb), QString::number(as_utf8)});
            out.text = *gb;
            out.encoding = Encoding::Gb18030;
        }
    }
    return out;
}

// Looks at each tag the client knows, then at whatever else is written like a tag, then at the
// characters the code page lacks. The findings are sorted by line at the end, because these passes
// each start again at the top of the text.
QList<Finding> check_list(const QString& text)
{
    const QString file = QString::fromLatin1(kListFile);
    QList<Finding> out;
    if (!text.contains(QString::fromUtf16(kMarker)))
        out << finding(file, 0, Kind::Error, code::kNoOk);

    // The marker is no value tag, but it has to be known, or the search for unknown tags below
    // would report it.
    QStringList known{QString::fromUtf16(kMarker)};
    for (const char16_t* t : kValueTags) {
        const QString tag = QString::fromUtf16(t);
        known << tag;
        const Occurrences o = occurrences(text, tag);
        if (o.at.isEmpty())
            continue;
        // Two occurrences are right and give no finding here. From three on, the finding points at
        // the third, the first one the client does not use.
        if (o.at.size() == 1 && shows_rest_when_once(tag)) {
            // Earlier versions served it: a start still does, so that an upgrade starts.
            Finding f =
                finding(file, line_of(text, o.at[0]), Kind::Error, code::kUnclosedShown, {tag});
            f.spares_start = true;
            out << f;
        } else if (o.at.size() == 1)
            out << finding(file, line_of(text, o.at[0]), Kind::Warning, code::kUnclosedTag, {tag});
        else if (o.at.size() > 2)
            out << finding(file, line_of(text, o.at[2]), Kind::Warning, code::kExtraTag,
                           {tag, QString::number(o.at.size())});
        // These checks run whatever the count was, so an unclosed link or version can give a
        // second finding about its value.
        if (tag == u"[n1]" || tag == u"[n2]")
            check_link(tag, o, text, out);
        if (tag == u"[banben]")
            check_version(o, text, out);
    }

    // Anything else written like a tag is most likely a mistyped one.
    static const QRegularExpression tagLike(QStringLiteral("\\[[A-Za-z][A-Za-z0-9_]*\\]"));
    QStringList seen;
    // The pattern wants a letter after the bracket, so the separator [*] does not match. A tag
    // that is not known is reported once, at its first place, however often it occurs.
    for (auto it = tagLike.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString tag = m.captured();
        if (known.contains(tag) || seen.contains(tag))
            continue;
        seen << tag;
        const int line = line_of(text, m.capturedStart());
        // "[Banben]" becomes "[banben]", which is known, so the finding can name the right
        // spelling; "[title]" would find a match only if such a tag were in the list.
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
    // An empty page gets this one finding; the checks below would only add that it has no <html>.
    if (text.trimmed().isEmpty()) {
        out << finding(file, 0, Kind::Warning, code::kPageEmpty);
        return out;
    }
    if (!text.contains(u"<html", Qt::CaseInsensitive) &&
        !text.contains(u"<body", Qt::CaseInsensitive))
        out << finding(file, 0, Kind::Warning, code::kPageNotHtml);
    // What the browser would swallow to the end of the page.
    static const struct {
        // Tags are kept without their ">", so that "<script src=...>" and "</script >" are found
        // as well.
        const char16_t* open;
        const char16_t* close;
    } kPairs[] = {{u"<!--", u"-->"}, {u"<script", u"</script"}, {u"<style", u"</style"}};
    for (const auto& pair : kPairs) {
        const QString open = QString::fromUtf16(pair.open), close = QString::fromUtf16(pair.close);
        for (qsizetype p = text.indexOf(open, 0, Qt::CaseInsensitive); p >= 0;) {
            const qsizetype end = text.indexOf(close, p + open.size(), Qt::CaseInsensitive);
            // Once the closing part is missing, the rest of the page lies inside this element, so
            // one finding per pair is enough.
            if (end < 0) {
                // Completes the tags for the reader: "<script" and "</script" are shown with their
                // ">", while "<!--" and "-->" are whole already.
                out << finding(file, line_of(text, p), Kind::Warning, code::kPageUnclosed,
                               {open + (open.startsWith(u"<!") ? u""_qs : u">"_qs),
                                close + (close.startsWith(u"</") ? u">"_qs : u""_qs)});
                break;
            }
            // Goes on behind the closing part, so that a second "<!--" within a comment does not
            // count as another opening.
            p = text.indexOf(open, end + close.size(), Qt::CaseInsensitive);
        }
    }
    check_codepage(file, text, out);
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return out;
}

namespace {

// The picture an address of the page names, as the client resolves it against the page's
// own address: a stored name under pictures/, or, for any other relative address, nothing
// (it names no picture); absent for an address that is not relative (another site, data:).
std::optional<QString> relative_picture(QString address)
{
    address = address.trimmed();
    // The leading slash also covers "//host/a.png", which names another site.
    if (address.isEmpty() || address.startsWith(u'#') || address.startsWith(u'/'))
        return std::nullopt;
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    if (address.contains(scheme))
        return std::nullopt;
    // Without a "?" or "#" the index is -1, and left(-1) is the whole address. The cut comes
    // before the decoding, so that a "%3F" stays part of the name. Thus "./pictures/a%20b.png?v=2"
    // ends up as "a b.png".
    const qsizetype end = address.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    QString path = QUrl::fromPercentEncoding(address.left(end).toUtf8());
    while (path.startsWith(u"./"))
        path.remove(0, 2);
    const QString prefix = QString::fromLatin1(kPicturePrefix);
    // The empty name matches no stored picture, so check_page_pictures() reports such an address
    // as missing; an absent one is passed over.
    return path.startsWith(prefix) ? path.mid(prefix.size()) : QString();
}

} // namespace

QList<Finding> check_page_pictures(const QString& text, const QStringList& pictures)
{
    const QString file = QString::fromLatin1(kPageFile);
    // src= of an img, and url() wherever a style may stand (a style attribute or element).
    static const QRegularExpression kAddresses[] = {
        QRegularExpression(
            QStringLiteral(
                "<img\\b[^>]*?[\\s\"'/]src\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
            QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(
            QStringLiteral("\\burl\\(\\s*(?:\"([^\"]*)\"|'([^']*)'|([^)'\"\\s]*))\\s*\\)"),
            QRegularExpression::CaseInsensitiveOption)};
    QList<Finding> out;
    // The first pattern wants a blank, a quote or a slash before src, so that "data-src" is not
    // taken for it.
    for (const QRegularExpression& re : kAddresses) {
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // The three groups are the double-quoted, single-quoted and bare forms. At most one of
            // them matched and the others are empty, so joining them gives the address.
            const QString address = m.captured(1) + m.captured(2) + m.captured(3);
            const std::optional<QString> name = relative_picture(address);
            if (name && !pictures.contains(*name))
                out << finding(file, line_of(text, m.capturedStart()), Kind::Warning,
                               code::kPictureMissing, {address});
        }
    }
    // The matches of the url() pattern were added after all those of img, so the lines are out of
    // order until here.
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return out;
}

QList<Finding> check_folder_pictures(const QString& dir, const std::optional<QString>& page)
{
    QList<SkippedPicture> skipped;
    const QStringList names = picture_names(dir, &skipped);
    // Without a decoded page there are no addresses to compare, but the files in the folder that
    // cannot be served are still reported.
    QList<Finding> out = page ? check_page_pictures(*page, names) : QList<Finding>();
    for (const SkippedPicture& s : skipped)
        out << finding(QString::fromLatin1(kPicturePrefix) + s.file, 0, Kind::Warning,
                       code::kPictureNotServed, {s.reason});
    return out;
}

// Any name but that of the list is checked as the page. The pictures are left to
// check_folder_pictures(), since they need the folder.
ContentCheck check_file(const QString& name, const QByteArray& bytes, EncodingPin pin)
{
    ContentCheck c;
    const bool is_list = name == QLatin1String(kListFile);
    CheckedText t = decode(name, bytes, c.findings, pin);
    // Without a text, the findings of decode() are all there is to tell. This must come before the
    // move below, which empties `t`.
    if (t.text)
        c.findings << (is_list ? check_list(*t.text) : check_page(*t.text));
    (is_list ? c.list : c.page) = std::move(t);
    return c;
}

// A bad setting or a missing folder ends the check with that one error. After that each file is
// taken by itself, so that trouble with one does not hide the findings of the other.
ContentCheck check_folder(const QString& dir, const QString& encoding)
{
    ContentCheck c;
    const std::optional<EncodingPin> pin = encoding_pin(encoding);
    if (!pin) {
        c.findings << finding(dir, 0, Kind::Error, code::kBadEncodingSetting, {encoding});
        return c;
    }
    if (!QFileInfo(dir).isDir()) {
        c.findings << finding(dir, 0, Kind::Error, code::kNoFolder, {dir});
        return c;
    }
    // `name` is compared with kListFile as a pointer below, which works because it is taken from
    // these very constants.
    for (const char* name : {kListFile, kPageFile}) {
        const QString file = QString::fromLatin1(name);
        QFile f(QDir(dir).filePath(file));
        if (!f.open(QIODevice::ReadOnly)) {
            // Without the page the customer still orders: only the showcase panel is empty.
            c.findings << finding(file, 0, name == kListFile ? Kind::Error : Kind::Warning,
                                  code::kCannotRead, {f.fileName(), f.errorString()});
            continue;
        }
        ContentCheck one = check_file(file, f.readAll(), *pin);
        c.findings << one.findings;
        if (name == kListFile)
            c.list = std::move(one.list);
        else
            c.page = std::move(one.page);
    }
    // Needs the page read above; if that could not be read or decoded, its text is unset and only
    // the files in the folder are checked.
    c.findings << check_folder_pictures(dir, c.page.text);
    return c;
}

} // namespace velmora::server::content
