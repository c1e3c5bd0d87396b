#pragma once
// Charts as SVG markup, drawn by the server: no script, nothing fetched.
#include <QString>

#include <utility>
#include <vector>

namespace velmora::server::admin {

// One bar per point, labelled below every `label_every` points; the axis runs from 0 to a
// round number at or above the largest value.
QString bar_chart_svg(const QString& title, const std::vector<std::pair<QString, qint64>>& points,
                      int label_every = 1);
// One horizontal bar per row, its label on the left and its value on the right.
QString row_chart_svg(const QString& title, const std::vector<std::pair<QString, qint64>>& rows);
// The smallest of 1, 2, 5 times a power of ten at or above `v` (at least 1).
qint64 round_up(qint64 v);

} // namespace velmora::server::admin
