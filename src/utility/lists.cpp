// Text cleaning and the sorted number lists made from pasted texts.
#include "core/runtime_error.h"
#include "utility/mycode.h"

#include <vector>

namespace mycode {

QString only_str(const QString& yuan_str, const QString& mubiao_str)
{
    QString s = yuan_str;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i)
        if (!mubiao_str.contains(s.at(i), Qt::CaseSensitive))
            s[i] = u' ';
    s = trim_blanks(s);
    while (s.contains(QStringLiteral("  ")))
        s = replace_all(s, QStringLiteral("  "), QStringLiteral(" "));
    return s;
}

QString dd2345x_zhantie(const QString& data_sj, uint8_t data_moshi, int hang_cd)
{
    Q_UNUSED(hang_cd);
    // One flag per number the list can hold; a piece beyond it is the caller's error.
    constexpr int kFlags = 100000;
    std::vector<uint8_t> seen(kFlags, 0);

    const QString cleaned = trim_blanks(only_str(data_sj, QStringLiteral("0123456789")));
    for (const QString& piece : split_text(cleaned, QStringLiteral(" "))) {
        if (piece.size() != data_moshi)
            continue;
        // Digits only, so the reader gives the whole piece; as a 32-bit index it must
        // fit before it can be looked up.
        const double v = read_number(piece);
        if (v > 2147483647.0)
            velmora::err::raise(velmora::err::Overflow);
        if (v >= kFlags)
            velmora::err::raise(velmora::err::SubscriptOutOfRange);
        seen[size_t(v)] = 1;
    }

    int highest = 0;
    int width = 0; // 0: plain decimal
    if (data_moshi >= 2 && data_moshi <= 5) {
        width = data_moshi;
        highest = data_moshi == 2 ? 99 : data_moshi == 3 ? 999 : data_moshi == 4 ? 9999 : 99999;
    }

    QStringList listed;
    for (int k = 0; k <= highest; ++k)
        if (seen[size_t(k)])
            listed << QStringLiteral("%1").arg(k, width, 10, QLatin1Char('0'));
    return QString::number(listed.size()) + QStringLiteral("[*]") + listed.join(u' ');
}

} // namespace mycode
