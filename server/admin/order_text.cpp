/*
 * Turns stored orders into text for the operator, and the days an operator types into dates. One
 * table, kColumns, stands behind both order_heads and order_fields, so the heads and the cells of
 * a row keep the same order; the Reader chooses the wording and whether times name their offset.
 * For a CSV file a caller passes the heads once, and then the fields of each order, through
 * csv_row, which quotes each cell with csv_cell.
 */
#include "admin/order_text.h"

#include "log/operator_text.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cstdlib>

namespace velmora::server::admin {

std::optional<QTimeZone> time_zone(const QString& name)
{
    if (name.isEmpty())
        return QTimeZone::systemTimeZone();
    // Only the names of the zone database: QTimeZone takes any POSIX rule too, and would read
    // a mistyped "Beijing" as a zone of UTC under another name.
    if (!QTimeZone::isTimeZoneIdAvailable(name.toUtf8()))
        return std::nullopt;
    const QTimeZone zone(name.toUtf8());
    if (!zone.isValid())
        return std::nullopt;
    return zone;
}

QString shown_time(const QString& stored_utc, Offset offset, const QTimeZone& zone)
{
    // The stored text has to carry its own zone, such as a final Z: Qt reads an ISO time without
    // one as local time.
    const QDateTime t = QDateTime::fromString(stored_utc, Qt::ISODateWithMs);
    if (!t.isValid())
        return stored_utc;
    const QDateTime local = t.toTimeZone(zone);
    QString out = local.toString(u"yyyy-MM-dd HH:mm:ss"_qs);
    if (offset == Offset::hidden)
        return out;
    // The offset is the one in force at that instant, summer time included. The sign is written
    // apart from the digits, as -12'600 seconds show: 210 minutes, so 3 and 30, give " -03:30".
    const int from_utc = local.offsetFromUtc();
    const int minutes = std::abs(from_utc) / 60;
    return out + QStringLiteral(" %1%2:%3")
                     .arg(QChar(from_utc < 0 ? u'-' : u'+'))
                     .arg(minutes / 60, 2, 10, QChar(u'0'))
                     .arg(minutes % 60, 2, 10, QChar(u'0'));
}

// A day may last 23 or 25 hours where the clocks change, so the end of a day is best taken as the
// start of the next one, not as 24 hours later.
qint64 local_day_start(QDate day, const QTimeZone& zone)
{
    return day.startOfDay(zone).toMSecsSinceEpoch();
}

QDate local_day(qint64 ms, const QTimeZone& zone)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).date();
}

std::optional<QDate> read_day(const QString& text, QDate today)
{
    const QString t = text.trimmed();
    if (t == u"今天")
        return today;
    if (t == u"昨天")
        return today.addDays(-1);
    // One separator throughout, or the Chinese year, month and day.
    static const QRegularExpression shape(
        QStringLiteral("^(\\d{4})(?:([-/.])(\\d{1,2})\\2(\\d{1,2})|年(\\d{1,2})月(\\d{1,2})日)$"));
    // Groups 3 and 4 hold month and day of the separated form, 5 and 6 those of the Chinese one.
    // The \2 repeats the first separator, so 2026-1/31 does not match.
    const QRegularExpressionMatch m = shape.match(t);
    if (!m.hasMatch())
        return std::nullopt;
    const bool chinese = m.captured(3).isEmpty();
    const QDate d(m.captured(1).toInt(), m.captured(chinese ? 5 : 3).toInt(),
                  m.captured(chinese ? 6 : 4).toInt());
    // The pattern checks digits only: 2026-13-40 matches it and is stopped here.
    if (!d.isValid())
        return std::nullopt;
    return d;
}

std::vector<DayRange> quick_ranges(QDate today)
{
    // Months are counted from the first, which each month has. For 2026-03-15, the last seven days
    // start on 03-09, this month on 03-01, and last month runs from 02-01 to 02-28.
    const QDate month(today.year(), today.month(), 1);
    return {{"today", u"今天", today, today},
            {"yesterday", u"昨天", today.addDays(-1), today.addDays(-1)},
            {"7days", u"近7天", today.addDays(-6), today},
            {"month", u"本月", month, today},
            {"last-month", u"上月", month.addMonths(-1), month.addDays(-1)}};
}

QString changed_by_text(const QString& by)
{
    // The numbers cut off the prefix with its space: eight characters for "console ", four for
    // "cli ". Any other text is returned as stored.
    if (by.startsWith(u"console "))
        return u"后台 "_qs + by.mid(8);
    if (by.startsWith(u"cli "))
        return u"命令行 "_qs + by.mid(4);
    return by;
}

namespace {

struct Column {
    const char* head;
    const char16_t* label;
    // A plain function pointer, so the lambdas below can capture nothing; reader and zone reach
    // them as arguments.
    QString (*value)(const WorkedOrder& o, Reader r, const QTimeZone& zone);
};

Offset offset_for(Reader r)
{
    return r == Reader::console ? Offset::hidden : Offset::shown;
}

// The order of entries is the order of columns in each output. A column added here appears in the
// heads and in the fields together.
const Column kColumns[] = {
    {"id", u"编号",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return QString::number(o.order.id); }},
    {"time", u"下单时间",
     [](const WorkedOrder& o, Reader r, const QTimeZone& z) {
         return shown_time(o.order.created_at, offset_for(r), z);
     }},
    {"server", u"服务器",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.server_name; }},
    {"keyword", u"关键词",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.keyword; }},
    {"site", u"网站", [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.site; }},
    {"mail", u"QQ邮箱",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.mail; }},
    {"status", u"状态",
     [](const WorkedOrder& o, Reader r, const QTimeZone&) {
         return r == Reader::console ? status_label(o.status) : o.status;
     }},
    {"note", u"备注", [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.note; }},
    {"changed", u"最后修改",
     [](const WorkedOrder& o, Reader r, const QTimeZone& z) {
         return shown_time(o.changed_at, offset_for(r), z);
     }},
    {"changed-by", u"修改人",
     [](const WorkedOrder& o, Reader r, const QTimeZone&) {
         return r == Reader::console ? changed_by_text(o.changed_by) : o.changed_by;
     }},
    {"install", u"安装标识",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.install_id; }},
    {"peer", u"客户端地址",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.order.peer; }},
    {"assigned", u"分配给",
     [](const WorkedOrder& o, Reader, const QTimeZone&) { return o.assigned_to; }},
    {"hidden", u"隐藏",
     [](const WorkedOrder& o, Reader r, const QTimeZone&) {
         // An order that is not hidden still gets a cell, an empty one, so that its row stays as
         // long as the heads.
         if (!o.hidden)
             return QString();
         return r == Reader::console ? u"已隐藏"_qs : u"hidden"_qs;
     }},
};

} // namespace

QStringList order_heads(Reader reader)
{
    QStringList out;
    for (const Column& c : kColumns)
        out << (reader == Reader::console ? QString::fromUtf16(c.label) : QLatin1String(c.head));
    return out;
}

QStringList order_fields(const WorkedOrder& o, Reader reader, const QTimeZone& zone)
{
    QStringList out;
    for (const Column& c : kColumns)
        out << c.value(o, reader, zone);
    return out;
}

QString csv_cell(const QString& text)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    QString cell = text;
    // The test looks at the text as given, before hidden_escaped can rewrite a leading tab. Quotes
    // are doubled last, inside the outer pair: =1+1 gives "'=1+1", a"b gives "a""b", and an empty
    // text gives "".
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
