#pragma once
// Text from outside (a request, a stored order) made safe for what an operator reads on a
// terminal or in the journal: nothing in it can end the line, move the cursor, recolour the
// screen, hide characters or reorder what is shown, and the result reads back unambiguously.
#include <QString>

#include <string>
#include <string_view>

namespace velmora::server {

// The one rule. Printable characters stay as they are. A character hidden_from_operator()
// names becomes \u{NNNN} (\xNN below U+0080), a byte that is not UTF-8 becomes \xNN, and
// the backslash becomes \x5C, so that every escape in the result was made here. The ASCII
// characters in `also` are escaped the same way: a log line escapes the blank in a field
// that must not split, and the quote in a quoted field.
std::string operator_text(std::string_view utf8, std::string_view also = {});
QString operator_text(const QString& text, std::string_view also = {});

// For a file that another program reads (a spreadsheet): only what hidden_from_operator()
// names is escaped, in the same notation; the backslash and every other character stay as
// typed, since \x5C would change the text there.
QString hidden_escaped(const QString& text);

// Free text inside a log line (a quoted field, a message): operator_text() with the quote.
std::string log_escape(std::string_view bytes);

// What an operator never sees raw: the C0 and C1 controls and DEL; line and paragraph
// separators; the bidirectional controls (U+061C, U+200E-200F, U+202A-202E, U+2066-2069);
// the zero-width and invisible characters (U+00AD, U+034F, U+115F, U+1160, U+180E,
// U+200B-200D, U+2060-2064, U+3164, U+FEFF); the interlinear annotation controls
// (U+FFF9-FFFB); the tag characters (U+E0000-E007F).
bool hidden_from_operator(char32_t c);

} // namespace velmora::server
