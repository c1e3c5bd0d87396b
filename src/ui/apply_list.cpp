#include "ui/apply_list.h"

#include "core/config_list.h"
#include "form/form.h"
#include "net/server_list.h"
#include "platform/platform.h"
#include "utility/mycode.h"

namespace velmora::ui {

using config_list::tag_value;

QString notice_text(const QString& value)
{
    qsizetype end = qMin(value.size(), qsizetype(kNoticeMaxChars));
    // Lines of text are counted: a break that ends the value starts no line.
    int lines = 1;
    for (qsizetype i = 0; i < end; ++i) {
        if (value[i] == u'\n' && i + 1 < value.size() && ++lines > kNoticeMaxLines) {
            end = i;
            break;
        }
    }
    if (end == value.size())
        return value;
    // Never half a character: not the lead of a surrogate pair, nor CR without its LF.
    if (end > 0 && value[end - 1].isHighSurrogate())
        --end;
    if (end > 0 && value[end - 1] == u'\r')
        --end;
    return value.left(end) + u'…';
}

void apply_list(form::Form& w, const QString& list)
{
    if (const auto t = tag_value(list, QStringLiteral("[biaoti]")); t && !t->isEmpty())
        w.setCaption(*t);

    if (const auto t = tag_value(list, QStringLiteral("[banben]"))) {
        if (config_list::forces_upgrade(*t)) {
            platform().messageBox(QStringLiteral("本软件已经升级，请下载新版后使用"),
                                  QStringLiteral("升级提示"));
            mycode::op_url(config_list::upgrade_address(list));
            platform().endProgram();
        }
    }

    if (const auto t = tag_value(list, QStringLiteral("[news]")); t && !t->isEmpty())
        platform().messageBox(notice_text(*t), QStringLiteral("温馨提示"));

    for (int i = 1; i <= 5; ++i) {
        const auto t = tag_value(list, QStringLiteral("[wz%1]").arg(i));
        if (!t)
            continue;
        form::Control& ad = w.at(QStringLiteral("L_ding_ad"), i - 1);
        ad.setCaption(*t);
        ad.setVisible(true);
    }

    for (int i = 1; i <= 2; ++i) {
        const auto t = tag_value(list, QStringLiteral("[n%1]").arg(i));
        if (!t)
            continue;
        form::Control& button = w.at(QStringLiteral("C_zdy"), i - 1);
        // A value without a caption or without "[*]" gives no address: that button keeps
        // its own caption and opens nothing, and the rest of the list still applies.
        const std::optional<config_list::Link> link = config_list::link(*t);
        if (!link) {
            button.setTag(QString());
            continue;
        }
        button.setCaption(link->caption);
        button.setTag(link->address);
    }
}

void load_server_list()
{
    form::Form& w = *form::mainForm();
    form::Control& news = w.at(QStringLiteral("Lnews"));
    const std::optional<QString> list =
        net::fetch_server_list([&news](const QString& s) { news.setCaption(s); });
    if (!list)
        return;
    w.at(QStringLiteral("C_gn"), 0).setEnabled(true);
    apply_list(w, *list);
}

} // namespace velmora::ui
