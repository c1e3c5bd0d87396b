#pragma once
// Text from a request, made safe for one line of a log that a person reads in a terminal or
// the journal: nothing in it can end the line, move the cursor, recolour the screen or
// reorder what is shown.
#include <string>
#include <string_view>

namespace velmora::server {

// Printable ASCII and other printable characters stay as they are. A control character
// (C0, DEL, C1), a line or paragraph separator, a bidirectional control (U+061C,
// U+200E/F, U+202A-202E, U+2066-2069) and a zero-width character (U+200B-200D, U+2060,
// U+FEFF) become \u{NNNN} (\xNN below U+0080); a byte that is not UTF-8 becomes \xNN;
// the backslash and the double quote are escaped too, so that the result reads back
// unambiguously.
std::string log_escape(std::string_view bytes);

// The characters above: what neither the request log nor the orders table shows as it is.
bool hidden_from_operator(char32_t c);

} // namespace velmora::server
