// The draw-result parsers on any table and any caller's array: no error leaves them, and
// the cells marked are those of the lines before the first bad index, worked out apart.
#include "core/text_rules.h"
#include "fuzz_support.h"
#include "utility/mycode.h"
#include "utility/varray.h"

#include <cmath>
#include <set>
#include <vector>

using namespace velmora;
using mycode::Bounds;
using mycode::VArray;

namespace {

// Walks the array one dimension per call. `idx` holds the indexes picked so far, so its size plus
// one is the dimension to run through, counted from 1; the first call must pass it empty, and each
// level pops what it pushed.
void each_cell(const VArray& a, std::vector<int>& idx, const std::set<std::vector<int>>& marked)
{
    const int d = int(idx.size()) + 1;
    for (int i = a.lbound(d); i <= a.ubound(d); ++i) {
        idx.push_back(i);
        if (d == a.dimensions()) {
            const QVariant v = a.at(std::span<const int>(idx));
            // A cell is set when it differs from a default value of the element type: 0, 0.0 or an
            // empty text.
            const bool set = v != QVariant(a.elementType());
            FUZZ_CHECK(set == marked.count(idx) > 0);
            if (set)
                FUZZ_CHECK(v.toInt() == 1);
        } else {
            each_cell(a, idx, marked);
        }
        idx.pop_back();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    // The dimensions are drawn apart from the pairs, so the parsers also meet arrays of the wrong
    // shape.
    const int pairs = 2 + in.byte() % 3;
    const int dims = 1 + in.byte() % 4;
    const uint8_t type = in.byte() % 3;
    std::vector<Bounds> bounds;
    for (int d = 0; d < dims; ++d) {
        // The lower bound lies in -32 to 31 and a dimension has 1 to 12 cells: bytes 0xFC and 14
        // give -1 to 1.
        const int lower = int8_t(in.byte()) / 4;
        bounds.push_back({lower, lower + in.byte() % 12});
    }
    const QMetaType element = type == 0   ? QMetaType::fromType<int>()
                              : type == 1 ? QMetaType::fromType<double>()
                                          : QMetaType::fromType<QString>();
    VArray a(bounds, element);
    const QString table = in.rest_text();

    try {
        if (pairs == 2)
            mycode::zidian_pk10_2x(a, table);
        else if (pairs == 3)
            mycode::zidian_pk10_3x(a, table);
        else
            mycode::zidian_pk10_4x(a, table);
    } catch (...) {
        // A negated text literal is false, so arriving here fails with that text as the message.
        FUZZ_CHECK(!"an error left the parser");
    }

    std::set<std::vector<int>> marked;
    if (dims == pairs) {
        for (const QString& line : mycode::split_text(table, QStringLiteral("\r\n"))) {
            // A line of another length is passed over and does not end the reading, unlike a bad
            // index.
            if (line.size() != 2 * pairs)
                continue;
            std::vector<int> idx;
            bool inside = true;
            for (int p = 0; p < pairs; ++p) {
                const double v = std::nearbyint(mycode::read_number(line.mid(2 * p, 2)));
                const Bounds& b = bounds[size_t(p)];
                // Compared as doubles, so a value too large for int is never cast.
                inside = inside && v >= b.lower && v <= b.upper;
                idx.push_back(inside ? int(v) : 0);
            }
            if (!inside)
                break;
            // Being a set, it takes a repeated line once.
            marked.insert(idx);
        }
    }
    std::vector<int> idx;
    each_cell(a, idx, marked);
    return 0;
}
