// Draw-result tables into the caller's dictionary array: each line of two-digit numbers
// marks the cell of its combination.
#include "core/runtime_error.h"
#include "utility/mycode.h"
#include "utility/varray.h"

#include <array>
#include <cmath>

namespace mycode {

namespace {

// Lines of exactly 2 * pairs characters mark a(pair 1, pair 2, ...); other lines are
// skipped. The first error ends the call silently, earlier marks staying.
template <size_t pairs> void mark_lines(VArray& a, const QString& dstr)
{
    try {
        for (const QString& line : split_text(dstr, QStringLiteral("\r\n"))) {
            if (line.size() != qsizetype(2 * pairs))
                continue;
            std::array<int, pairs> idx{};
            for (size_t p = 0; p < pairs; ++p) {
                // Halves go to the even neighbour, as the platform rounds an index.
                const double v = std::nearbyint(read_number(line.mid(qsizetype(2 * p), 2)));
                if (!(v >= -2147483648.0 && v <= 2147483647.0))
                    velmora::err::raise(velmora::err::Overflow);
                idx[p] = int(v);
            }
            a.set(std::span<const int>(idx), 1);
        }
    } catch (const velmora::RuntimeError&) {
    }
}

} // namespace

void zidian_pk10_2x(VArray& a, const QString& dstr)
{
    mark_lines<2>(a, dstr);
}
void zidian_pk10_3x(VArray& a, const QString& dstr)
{
    mark_lines<3>(a, dstr);
}
void zidian_pk10_4x(VArray& a, const QString& dstr)
{
    mark_lines<4>(a, dstr);
}

} // namespace mycode
