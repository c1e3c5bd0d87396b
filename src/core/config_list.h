#pragma once
// The configuration list as the client reads it: a tag's value, a link button's value, an
// address and which addresses it opens. The client applies the list by these rules and the
// server's content check reads the list by the same ones, so that what the check says is
// what the customer's window does.
#include <QString>

#include <array>
#include <optional>

namespace velmora::config_list {

// Marks a reply as a configuration list; it has no value.
inline constexpr const char16_t* kMarker = u"[ok]";
// The tags whose value stands between two copies of the tag, in the order they apply.
inline constexpr std::array<const char16_t*, 12> kValueTags = {
    u"[biaoti]", u"[banben]", u"[shengji]", u"[news]", u"[tuichu]", u"[wz1]",
    u"[wz2]",    u"[wz3]",    u"[wz4]",     u"[wz5]",  u"[n1]",     u"[n2]"};

// The value of a tag: from its first occurrence to its second, or to the end of the list
// when it occurs once. Absent tags give nothing.
std::optional<QString> tag_value(const QString& list, const QString& tag);

// An address from the list without the blanks, tabs and line ends around it (a list
// edited on Windows ends its lines with CR LF).
QString address(const QString& value);

// A web address: the scheme http or https in any letter case, followed by "//". Only such
// an address is ever opened: a file, a program or another scheme is never started.
bool is_web_address(const QString& url);

// A link button's value: caption "[*]" address ["[*]" ignored text].
struct Link {
    QString caption;
    QString address; // trimmed as address() does
    QString ignored; // the text after the second "[*]", separators kept
};
// Nothing for a value without a caption and "[*]": the button keeps its own caption and
// opens nothing.
std::optional<Link> link(const QString& value);

// Whether a "[banben]" value announces a version newer than the client's.
bool forces_upgrade(const QString& version);
// The address a forced upgrade opens: the "[shengji]" value, trimmed; empty when absent.
QString upgrade_address(const QString& list);

} // namespace velmora::config_list
