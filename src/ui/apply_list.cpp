#include "ui/apply_list.h"

#include "core/protocol.h"
#include "core/runtime_error.h"
#include "form/form.h"
#include "net/server_list.h"
#include "platform/platform.h"
#include "utility/mycode.h"

namespace velmora::ui {

using net::tag_value;

void apply_list(form::Form& w, const QString& list)
{
    if (const auto t = tag_value(list, QStringLiteral("[biaoti]")); t && !t->isEmpty())
        w.setCaption(*t);

    if (const auto t = tag_value(list, QStringLiteral("[banben]"))) {
        if (mycode::read_number(*t) > net::kBuildVersion) {
            platform().messageBox(QStringLiteral("本软件已经升级，请下载新版后使用"),
                                  QStringLiteral("升级提示"));
            mycode::op_url(tag_value(list, QStringLiteral("[shengji]")).value_or(QString()));
            platform().endProgram();
        }
    }

    if (const auto t = tag_value(list, QStringLiteral("[news]")); t && !t->isEmpty())
        platform().messageBox(*t, QStringLiteral("温馨提示"));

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
        // An empty value has no caption to take; a value without "[*]" has no address.
        if (t->isEmpty())
            err::raise(err::InvalidCall);
        form::Control& button = w.at(QStringLiteral("C_zdy"), i - 1);
        const QStringList parts = mycode::split_text(*t, protocol::separator());
        button.setCaption(parts.at(0));
        if (parts.size() < 2)
            err::raise(err::SubscriptOutOfRange);
        button.setTag(parts.at(1));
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
