// The code page both ways: bytes to text and text to bytes never fail, a text without
// replacement characters survives a trip through the bytes, and character codes convert
// back to the character they came from.
#include "core/codepage.h"
#include "core/runtime_error.h"
#include "fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    // Bytes to text and back: what the bytes said is said again.
    const QString text = mycode::from_codepage(bytes);
    FUZZ_CHECK(text.size() <= bytes.size());
    if (!text.contains(QChar::ReplacementCharacter))
        FUZZ_CHECK(mycode::from_codepage(mycode::to_codepage(text)) == text);

    // Arbitrary units to bytes, lone surrogates included.
    const QString units = fuzz::utf16_of(data, size);
    (void)mycode::to_codepage(units);

    // Character codes: a 16-bit code always converts, and the character it gives has that
    // code again (several characters may share a code; the code is what must survive).
    for (qsizetype i = 0; i < units.size() && i < 64; ++i) {
        const int code = mycode::char_code(units[i]);
        FUZZ_CHECK(code >= -32768 && code <= 65535);
        const QString back = mycode::code_char(code);
        if (back.size() == 1 && back[0] != QChar::ReplacementCharacter)
            FUZZ_CHECK(mycode::char_code(back[0]) == code);
    }
    for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
        const int n = int(int16_t(uint16_t(data[i] << 8 | data[i + 1])));
        const QString c = mycode::code_char(n);
        if (c.size() == 1 && c[0] != QChar::ReplacementCharacter)
            FUZZ_CHECK(mycode::char_code(c[0]) == n);
    }
    return 0;
}
