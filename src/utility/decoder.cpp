// Texts whose groups of four characters carry one code page character code, four bits
// from each character.
#include "core/runtime_error.h"
#include "utility/mycode.h"

namespace mycode {

QString jiemi_china(const QString& Code)
{
    QString out;
    const qsizetype n = Code.size();
    for (qsizetype p = 0; p < n; p += 4) {
        // A short last group has no character to read: the call fails, nothing returned.
        if (p + 4 > n)
            velmora::err::raise(velmora::err::InvalidCall);
        int code = 0;
        for (qsizetype i = p; i < p + 4; ++i)
            code = code * 16 + (char_code(Code.at(i)) & 0xF);
        // The conversion takes a 16-bit code; both forms name the same character.
        out += code_char(code <= 32786 ? code : code - 65536);
    }
    return out;
}

} // namespace mycode
