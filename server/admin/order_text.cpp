#include "admin/order_text.h"

#include "log/operator_text.h"

#include <QDateTime>

#include <cstdlib>

namespace velmora::server::admin {

QString shown_time(const QString& stored_utc, Offset offset)
{
    const QDateTime t = QDateTime::fromString(stored_utc, Qt::ISODateWithMs);
    if (!t.isValid())
        return stored_utc;
    const QDateTime local = t.toLocalTime();
    QString out = local.toString(u"yyyy-MM-dd HH:mm:ss"_qs);
    if (offset == Offset::hidden)
        return out;
    const int from_utc = local.offsetFromUtc();
    const int minutes = std::abs(from_utc) / 60;
    return out + QStringLiteral(" %1%2:%3")
                     .arg(QChar(from_utc < 0 ? u'-' : u'+'))
                     .arg(minutes / 60, 2, 10, QChar(u'0'))
                     .arg(minutes % 60, 2, 10, QChar(u'0'));
}

qint64 local_day_start(QDate day)
{
    return day.startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

QString csv_cell(const QString& text)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    QString cell = text;
    if (!cell.isEmpty() && kFormulaStarts.contains(cell.front()))
        cell.prepend(u'\'');
    // A spreadsheet shows hidden characters no more than a terminal does.
    return u'"' + hidden_escaped(cell).replace(u'"', u"\"\""_qs) + u'"';
}

QString csv_row(const QStringList& fields)
{
    QStringList cells;
    for (const QString& f : fields)
        cells << csv_cell(f);
    return cells.join(u',') + u"\r\n"_qs;
}

} // namespace velmora::server::admin
