/*
 * Draws two kinds of bar chart as SVG text from label and value pairs. Both functions find the
 * largest value first, scale each bar against it or against a rounded axis, and append elements to
 * one string. Labels pass through text_el or html_escape, so callers hand in plain text. Nothing
 * is kept between calls.
 */
#include "admin/charts.h"

#include "admin/web.h"

#include <algorithm>

namespace velmora::server::admin {

// Tries 1, 2 and 5 times p in rising order, then moves p up tenfold, so the first hit is the
// smallest. For 37 it passes 1, 2, 5, 10 and 20 and returns 50. Zero and negative values give 1; v
// must not exceed 5 * 10^18, the last step that fits in a qint64.
qint64 round_up(qint64 v)
{
    qint64 p = 1;
    for (;;) {
        for (qint64 m : {1, 2, 5})
            if (m * p >= v)
                return m * p;
        p *= 10;
    }
}

namespace {

// QString::number writes a decimal point whatever the locale, as SVG coordinates require.
QString num(double v)
{
    return QString::number(v, 'f', 1);
}

// Only t is escaped; anchor and cls go in as they are and must be fixed words.
QString text_el(double x, double y, const QString& anchor, const QString& cls, const QString& t)
{
    return QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\" class=\"%4\">%5</text>")
        .arg(num(x), num(y), anchor, cls, html_escape(t));
}

} // namespace

QString bar_chart_svg(const QString& title, const std::vector<std::pair<QString, qint64>>& points,
                      int label_every)
{
    const double width = 760, height = 200, left = 44, right = 10, top = 28, bottom = 26;
    const double plot_w = width - left - right, plot_h = height - top - bottom;
    qint64 max = 0;
    for (const auto& p : points)
        max = std::max(max, p.second);
    // With no points or only zeros the axis is still 1, which keeps the divisions below away from
    // zero.
    const qint64 axis = round_up(std::max<qint64>(max, 1));
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" "
                                 "viewBox=\"0 0 %1 %2\" width=\"%1\" height=\"%2\" role=\"img\" "
                                 "aria-label=\"%3\">")
                      .arg(QString::number(width), QString::number(height), html_escape(title));
    svg += text_el(left, 18, u"start"_qs, u"title"_qs, title);
    // Grid lines at 0, full scale and, where it is a whole number, half of it.
    for (const qint64 v : {qint64(0), axis % 2 == 0 ? axis / 2 : qint64(-1), axis}) {
        // Minus one stands in for the half line that an odd axis, 1 or 5, does not get.
        if (v < 0)
            continue;
        // SVG's y grows downwards, so values are subtracted from the bottom edge: half scale lies
        // at 28 + 146 - 73 = 101.
        const double y = top + plot_h - plot_h * double(v) / double(axis);
        svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" class=\"grid\"/>")
                   .arg(num(left), num(y), num(left + plot_w));
        svg += text_el(left - 6, y + 4, u"end"_qs, u"axis"_qs, QString::number(v));
    }
    // With 30 points a slot is 706 / 30, about 23.5 wide; the bar takes 16.5 of it and is centred.
    const double slot = points.empty() ? plot_w : plot_w / double(points.size());
    const double bar = std::max(1.0, slot * 0.7);
    for (size_t i = 0; i < points.size(); ++i) {
        const double h = plot_h * double(points[i].second) / double(axis);
        const double x = left + slot * double(i) + (slot - bar) / 2;
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" class=\"bar\">"
                              "<title>%5：%6</title></rect>")
                   .arg(num(x), num(top + plot_h - h), num(bar), num(h),
                        html_escape(points[i].first), QString::number(points[i].second));
        // Zero or less turns the labels off and also keeps the modulo from dividing by zero.
        if (label_every > 0 && i % size_t(label_every) == 0)
            svg += text_el(x + bar / 2, height - 8, u"middle"_qs, u"axis"_qs, points[i].first);
    }
    return svg + u"</svg>"_qs;
}

QString row_chart_svg(const QString& title, const std::vector<std::pair<QString, qint64>>& rows)
{
    const double width = 760, left = 170, right = 70, top = 30, row_h = 26;
    // An empty chart keeps the height of one row for its notice.
    const double height = top + row_h * double(std::max<size_t>(rows.size(), 1)) + 8;
    // Starts at 1 so that rows of zeros do not divide by zero.
    qint64 max = 1;
    for (const auto& r : rows)
        max = std::max(max, r.second);
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" "
                                 "viewBox=\"0 0 %1 %2\" width=\"%1\" height=\"%2\" role=\"img\" "
                                 "aria-label=\"%3\">")
                      .arg(QString::number(width), QString::number(height), html_escape(title));
    svg += text_el(10, 18, u"start"_qs, u"title"_qs, title);
    if (rows.empty())
        svg += text_el(left, top + 17, u"start"_qs, u"axis"_qs, u"暂无数据"_qs);
    for (size_t i = 0; i < rows.size(); ++i) {
        const double y = top + row_h * double(i);
        // The largest value fills 760 - 170 - 70 = 520 units; a quarter of it gets 130. The right
        // margin is left for the number.
        const double w = (width - left - right) * double(rows[i].second) / double(max);
        // Long names are cut so that they stay left of the bars.
        QString label = rows[i].first;
        // A name of 21 characters becomes 19 and an ellipsis; the bar's tooltip still has it
        // whole.
        if (label.size() > 20)
            label = label.left(19) + u'…';
        svg += text_el(left - 8, y + 17, u"end"_qs, u"label"_qs, label);
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"18\" class=\"bar\">"
                              "<title>%4：%5</title></rect>")
                   .arg(num(left), num(y + 4), num(std::max(w, 1.0)), html_escape(rows[i].first),
                        QString::number(rows[i].second));
        svg += text_el(left + w + 6, y + 17, u"start"_qs, u"value"_qs,
                       QString::number(rows[i].second));
    }
    return svg + u"</svg>"_qs;
}

} // namespace velmora::server::admin
