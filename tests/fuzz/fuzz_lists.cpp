// Text cleaning and number lists: only_str keeps the chosen characters and single blanks;
// dd2345x_zhantie lists each number of the right width once, in order, behind its count,
// and fails only where the table of flags cannot hold a number.
#include "core/runtime_error.h"
#include "fuzz_support.h"
#include "utility/mycode.h"

#include <set>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t moshi = in.byte();
    const QString keep = in.text_until_mark();
    const QString text = in.rest_text();

    const QString kept = mycode::only_str(text, keep);
    FUZZ_CHECK(kept.size() <= text.size());
    FUZZ_CHECK(!kept.contains(QLatin1String("  ")) && !kept.startsWith(u' ') &&
               !kept.endsWith(u' '));
    for (const QChar c : kept)
        FUZZ_CHECK(c == u' ' || keep.contains(c));

    // What the list should hold, worked out apart from the procedure.
    const QString digits = mycode::only_str(text, QStringLiteral("0123456789"));
    std::set<long long> expected;
    bool beyond = false;
    for (const QString& piece : mycode::split_text(digits, QStringLiteral(" "))) {
        if (piece.size() != moshi)
            continue;
        const double v = piece.toDouble();
        if (v >= 100000)
            beyond = true;
        else
            expected.insert((long long)v);
    }
    QString got;
    try {
        got = mycode::dd2345x_zhantie(text, moshi, 0);
    } catch (const RuntimeError& e) {
        FUZZ_CHECK(beyond &&
                   (e.number() == err::Overflow || e.number() == err::SubscriptOutOfRange));
        return 0;
    }
    FUZZ_CHECK(!beyond);
    const long long highest = moshi == 2   ? 99
                              : moshi == 3 ? 999
                              : moshi == 4 ? 9999
                              : moshi == 5 ? 99999
                                           : 0;
    QStringList want;
    for (const long long v : expected)
        if (v <= highest)
            want << QString::number(v).rightJustified(moshi >= 2 && moshi <= 5 ? moshi : 0, u'0');
    FUZZ_CHECK(got == QString::number(want.size()) + QStringLiteral("[*]") + want.join(u' '));
    return 0;
}
