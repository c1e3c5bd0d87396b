#pragma once
// The text helpers every page of the console uses.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <string>
#include <utility>

namespace velmora::server::admin {

// Fields of a query or an application/x-www-form-urlencoded body, UTF-8; a name given twice
// keeps its first value. Malformed escapes are kept as written.
QMap<QString, QString> parse_form(const QByteArray& encoded);
// One cookie's value from a Cookie header field; empty when absent.
QByteArray cookie_value(const QByteArray& header, const QByteArray& name);
// Text as HTML character data or attribute value: & < > " ' escaped. Every text that came
// from outside goes through this before it meets markup.
QString html_escape(const QString& text);
// What a customer typed, as HTML text: escaped as html_escape() does, and each character an
// operator never sees raw (controls, bidi and zero-width characters) shown as its escape
// (\u{202E}) in a marked span, so that it can neither hide nor reorder what the page shows.
QString customer_html(const QString& text);
// customer_html() with a place to break after each / . and @, so that a long address or
// mail wraps where a reader expects it on a narrow screen.
QString breakable_html(const QString& text);
// Percent-encoding for a query value.
QString url_encode(const QString& text);

} // namespace velmora::server::admin
