/*
 * Decodes what a browser sends, form fields and cookies, and encodes text for the pages and links
 * sent back. The HTML helpers build on each other: breakable_html() cuts text into pieces for
 * customer_html(), which passes its output through html_escape(). They keep no state between
 * calls. Text must be escaped once only, since a second pass would escape the & of the first.
 */
#include "admin/web.h"

#include "log/operator_text.h"

#include <QUrl>

namespace velmora::server::admin {

namespace {

QString form_decode(QByteArray piece)
{
    // Before the percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
    piece.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(piece));
}

} // namespace

QMap<QString, QString> parse_form(const QByteArray& encoded)
{
    QMap<QString, QString> out;
    // Split before decoding, so an encoded & or = stays part of its name or value.
    for (const QByteArray& pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first = separates: "a=b=c" is the field a with the value "b=c". Without one,
        // the field is present with a null value.
        const qsizetype eq = pair.indexOf('=');
        const QString name = form_decode(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : form_decode(pair.mid(eq + 1));
        if (!out.contains(name))
            out.insert(name, value);
    }
    return out;
}

QByteArray cookie_value(const QByteArray& header, const QByteArray& name)
{
    for (QByteArray part : header.split(';')) {
        part = part.trimmed();
        const qsizetype eq = part.indexOf('=');
        // The value is returned as sent, without decoding; a part with no = or no name is skipped.
        if (eq > 0 && part.left(eq) == name)
            return part.mid(eq + 1);
    }
    return {};
}

QString html_escape(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += u"&amp;"; break;
        case '<': out += u"&lt;"; break;
        case '>': out += u"&gt;"; break;
        case '"': out += u"&quot;"; break;
        case '\'': out += u"&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

QString customer_html(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is judged as one code point; a lone surrogate is judged by its own
        // value.
        const bool pair =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const QString c = text.mid(i, pair ? 2 : 1);
        i += c.size();
        const char32_t cp = pair ? QChar::surrogateToUcs4(c[0], c[1]) : c[0].unicode();
        if (hidden_from_operator(cp))
            out += u"<span class=\"hidden\">"_qs + html_escape(hidden_escaped(c)) + u"</span>"_qs;
        else
            out += html_escape(c);
    }
    return out;
}

QString breakable_html(const QString& text)
{
    QString out;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'/' && c != u'.' && c != u'@')
            continue;
        out += customer_html(text.mid(from, i + 1 - from)) + u"<wbr>"_qs;
        from = i + 1;
    }
    return out + customer_html(text.mid(from));
}

QString url_encode(const QString& text)
{
    // The encoded form is pure ASCII, so Latin-1 loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace velmora::server::admin
