// Any request body through the server's form decoding: a value it accepts is well-formed
// text that, escaped again by the client's rules, decodes to itself.
#include "core/escape.h"
#include "fuzz_support.h"
#include "service/form_decode.h"

#include <string_view>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const server::DecodedField d = server::decode_id_field(body);
    FUZZ_CHECK(d.value.has_value() == (d.error == server::DecodeError::None));
    if (!d.value)
        return 0;
    // Never longer than the escaped form it came from.
    FUZZ_CHECK(size_t(d.value->size()) <= size);
    const QString again = mycode::Escape(*d.value);
    const server::DecodedField e = server::decode_value(again.toStdString());
    FUZZ_CHECK(e.error == server::DecodeError::None && e.value && *e.value == *d.value);
    return 0;
}
