#pragma once
// Reading the one form field "id" that every client request carries. The client escapes
// with "%XX" for units 0..254 and "%uXXXX" for the rest; both are read here for any value.
#include <QString>

#include <optional>
#include <string_view>

namespace velmora::server {

enum class DecodeError {
    None,
    MissingField,   // no "id" field, or more than one
    MalformedEscape // a "%" not followed by a valid escape, a raw byte outside printable
                    // ASCII, or a broken surrogate pair
};

struct DecodedField {
    std::optional<QString> value;
    DecodeError error = DecodeError::None;
};

// Decodes one escaped value ("+" is a space, as in any form body).
DecodedField decode_value(std::string_view escaped);
// Finds the field "id" in an application/x-www-form-urlencoded body and decodes it.
DecodedField decode_id_field(std::string_view body);

} // namespace velmora::server
