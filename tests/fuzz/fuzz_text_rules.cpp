// The text rules and the configuration list's tag reader on any texts: splitting joins back,
// replacing agrees with splitting, trimming takes blanks only, the number reader skips
// blanks, tabs and line feeds wherever they stand, and a tag's value never holds the tag.
#include "core/text_rules.h"
#include "fuzz_support.h"
#include "net/server_list.h"

#include <cmath>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const QString sep = in.text_until_mark();
    const QString to = in.text_until_mark();
    const QString s = in.rest_text();

    const QStringList pieces = mycode::split_text(s, sep);
    if (s.isEmpty()) {
        FUZZ_CHECK(pieces.isEmpty());
    } else {
        FUZZ_CHECK(pieces.join(sep) == s);
        if (!sep.isEmpty()) {
            for (const QString& p : pieces)
                FUZZ_CHECK(!p.contains(sep));
            FUZZ_CHECK(mycode::replace_all(s, sep, to) == pieces.join(to));
        }
    }

    const QString t = mycode::trim_blanks(s);
    FUZZ_CHECK(!t.startsWith(u' ') && !t.endsWith(u' '));
    const qsizetype lead = s.indexOf(t);
    FUZZ_CHECK(lead >= 0);
    for (qsizetype i = 0; i < s.size(); ++i)
        if (i < lead || i >= lead + t.size())
            FUZZ_CHECK(s[i] == u' ');

    const double v = mycode::read_number(s);
    FUZZ_CHECK(!std::isnan(v));
    QString packed = s;
    packed.remove(u' ').remove(u'\t').remove(u'\n');
    FUZZ_CHECK(mycode::read_number(packed) == v);

    const std::optional<QString> tag = net::tag_value(s, sep);
    FUZZ_CHECK(tag.has_value() == s.contains(sep));
    if (tag && !sep.isEmpty()) {
        FUZZ_CHECK(!tag->contains(sep));
        FUZZ_CHECK(s.indexOf(sep) + sep.size() + tag->size() <= s.size());
        FUZZ_CHECK(s.mid(s.indexOf(sep) + sep.size()).startsWith(*tag));
    }
    return 0;
}
