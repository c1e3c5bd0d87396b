/*
 * Turns orders, counters and daily failure counts into text for the operator. The orders' table
 * and CSV take heads and fields from the same admin functions, so their columns agree. The table
 * goes on through text_table(), which cleans each cell, measures the columns and then pads them;
 * the functions return strings and print nothing themselves.
 */
#include "ops/printout.h"

#include "admin/order_text.h"
#include "log/operator_text.h"

#include <QStringList>

namespace velmora::server {

namespace {

// The ranges of code points that a terminal draws two cells wide. U+4E2D lies in 0x2E80 to 0xA4CF
// and is wide; the fullwidth range stops at 0xFF60 because the halfwidth forms begin right after
// it.
bool wide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

int cells(const QString& s)
{
    int n = 0;
    // Counted by code point, not by QChar: a character above U+FFFF is two QChars and would
    // otherwise be looked up as two surrogates, neither of them in a wide range.
    for (char32_t c : s.toUcs4())
        n += wide(c) ? 2 : 1;
    return n;
}

} // namespace

QString text_table(const std::vector<QStringList>& rows)
{
    // Cleaning comes before measuring, because operator_text() may change a text's length and the
    // padding must fit what is printed.
    std::vector<QStringList> shown;
    for (const QStringList& r : rows) {
        QStringList cleaned;
        for (const QString& f : r)
            cleaned << operator_text(f);
        shown.push_back(cleaned);
    }
    // The head row sets the number of columns measured; without rows there are none.
    std::vector<int> width(shown.empty() ? 0 : size_t(shown[0].size()), 0);
    for (const QStringList& r : shown)
        for (qsizetype i = 0; i < r.size() && size_t(i) < width.size(); ++i)
            width[i] = std::max(width[i], cells(r[i]));
    QString out;
    auto line = [&](const QStringList& r) {
        QString l;
        for (qsizetype i = 0; i < r.size(); ++i) {
            if (i)
                l += QStringLiteral("  ");
            l += r[i];
            // Pads to the column's width in cells: a two-cell character in a column of width 5
            // gets 3 spaces, then the two-space gap. The last cell gets no padding, so lines do
            // not end in blanks.
            if (i + 1 < r.size())
                l += QString(width[i] - cells(r[i]), u' ');
        }
        out += l + u'\n';
    };
    // The head row is read next, so an empty table has to return here.
    if (shown.empty())
        return out;
    line(shown[0]);
    QStringList rule;
    for (int w : width)
        rule << QString(w, u'-');
    line(rule);
    for (size_t i = 1; i < shown.size(); ++i)
        line(shown[i]);
    return out;
}

QString orders_table(const std::vector<admin::WorkedOrder>& orders, const QTimeZone& zone)
{
    // The heads are there even without orders, so an empty result prints heads, rule and "0
    // order(s)".
    std::vector<QStringList> rows{admin::order_heads(admin::Reader::command_line)};
    for (const admin::WorkedOrder& o : orders)
        rows.push_back(admin::order_fields(o, admin::Reader::command_line, zone));
    return text_table(rows) + QStringLiteral("%1 order(s)\n").arg(orders.size());
}

QString orders_csv(const std::vector<admin::WorkedOrder>& orders, const QTimeZone& zone)
{
    // The byte-order mark tells a spreadsheet the file is UTF-8: without it Excel on a
    // Chinese Windows reads it in GBK.
    QString out = QChar(0xFEFF) + admin::csv_row(admin::order_heads(admin::Reader::command_line));
    for (const admin::WorkedOrder& o : orders)
        out += admin::csv_row(admin::order_fields(o, admin::Reader::command_line, zone));
    return out;
}

QString stats_text(const Stats& s)
{
    QString out;
    out += QStringLiteral("installs reporting:   %1\n").arg(s.installs);
    out += QStringLiteral("usage reports:        %1\n").arg(s.reports);
    out += QStringLiteral("live codes:           %1\n").arg(s.live_codes);
    out += QStringLiteral("orders:               %1\n").arg(s.orders);
    out += QStringLiteral("orders, last 24 h:    %1\n").arg(s.orders_last_day);
    out += QStringLiteral("last order (UTC):     %1\n")
               .arg(s.last_order_at.isEmpty() ? QStringLiteral("-") : s.last_order_at);
    // Server names are stored text and go through operator_text() like the table's cells; the
    // figures above are plain numbers.
    for (const auto& [name, n] : s.orders_by_server)
        out += QStringLiteral("orders on %1: %2\n").arg(operator_text(name)).arg(n);
    return out;
}

QString store_failures_text(const std::vector<DayCount>& days)
{
    // An empty list gets a line of its own, so that no failures reads differently from a heading
    // with nothing under it.
    if (days.empty())
        return QStringLiteral("store failures, last 14 days: none\n");
    QString out = QStringLiteral("store failures, last 14 days (UTC):\n");
    for (const DayCount& d : days)
        out += QStringLiteral("  %1  %2\n").arg(d.day).arg(d.count);
    return out;
}

} // namespace velmora::server
