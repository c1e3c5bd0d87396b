#pragma once
#include <QString>

namespace mycode {

// Escapes a form value: digits, letters and -_.!~*'() stay; units 0..254 become %XX,
// every other UTF-16 unit %uXXXX (upper-case hex).
QString Escape(const QString& text);

} // namespace mycode
