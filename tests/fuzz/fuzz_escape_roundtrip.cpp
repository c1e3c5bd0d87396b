// Escape, then the server's form decoding: every text comes back unit for unit, except
// one with a lone surrogate, which the decoder refuses. Escape's own output rules hold.
#include "core/escape.h"
#include "fuzz_support.h"
#include "service/form_decode.h"

using namespace velmora;

namespace {

bool well_formed(const QString& s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate()) {
            if (i + 1 == s.size() || !s[i + 1].isLowSurrogate())
                return false;
            ++i;
        } else if (s[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = fuzz::utf16_of(data, size);
    const QString escaped = mycode::Escape(text);

    FUZZ_CHECK(escaped.size() <= 6 * text.size());
    for (const QChar c : escaped)
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7F); // printable ASCII only
    FUZZ_CHECK(!escaped.contains(u'+') && !escaped.contains(u' '));

    const QByteArray body = "id=" + escaped.toLatin1();
    const server::DecodedField d = server::decode_id_field(body.toStdString());
    if (well_formed(text)) {
        FUZZ_CHECK(d.error == server::DecodeError::None);
        FUZZ_CHECK(d.value && *d.value == text);
    } else {
        FUZZ_CHECK(d.error == server::DecodeError::MalformedEscape);
        FUZZ_CHECK(!d.value);
    }
    return 0;
}
