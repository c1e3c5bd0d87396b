#pragma once
// The program's own text rules. QString::trimmed() and QString::split() differ from
// them (white space, empty input), so every caller uses these.
#include <QString>
#include <QStringList>

namespace mycode {

// Removes U+0020 at both ends, nothing else.
QString trim_blanks(const QString& s);
// Splits at every occurrence of sep, keeping empty pieces; "" gives no pieces.
QStringList split_text(const QString& s, const QString& sep);
// Reads a number from the start of s: blanks, tabs and line feeds are ignored wherever
// they stand; a decimal number (sign, digits, point, fraction, exponent) or "&H" hex;
// stops at the first character that cannot continue it; 0 when there is none.
double read_number(const QString& s);
// Every occurrence of from replaced by to, left to right, no overlap.
QString replace_all(const QString& s, const QString& from, const QString& to);

} // namespace mycode
