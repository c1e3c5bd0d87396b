#include "core/config_list.h"

#include "core/protocol.h"
#include "core/text_rules.h"

#include <QStringList>

namespace velmora::config_list {

std::optional<QString> tag_value(const QString& list, const QString& tag)
{
    const qsizetype first = list.indexOf(tag, 0, Qt::CaseSensitive);
    if (first < 0)
        return std::nullopt;
    const qsizetype start = first + tag.size();
    const qsizetype second = list.indexOf(tag, start, Qt::CaseSensitive);
    return second < 0 ? list.mid(start) : list.mid(start, second - start);
}

QString address(const QString& value)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    qsizetype from = 0;
    qsizetype to = value.size();
    while (from < to && blank(value.at(from)))
        ++from;
    while (to > from && blank(value.at(to - 1)))
        --to;
    return value.mid(from, to - from);
}

bool is_web_address(const QString& url)
{
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

std::optional<Link> link(const QString& value)
{
    const QString sep = protocol::separator();
    const QStringList parts = mycode::split_text(value, sep);
    if (parts.size() < 2)
        return std::nullopt;
    return Link{parts.at(0), address(parts.at(1)), parts.mid(2).join(sep)};
}

bool forces_upgrade(const QString& version)
{
    return mycode::read_number(version) > protocol::kClientVersion;
}

QString upgrade_address(const QString& list)
{
    return address(tag_value(list, QStringLiteral("[shengji]")).value_or(QString()));
}

} // namespace velmora::config_list
