#include "net/server_list.h"

#include "platform/platform.h"
#include "platform/runtime_error.h"
#include "startup/run_state.h"
#include "ui/fmain.h"
#include "utility/mycode.h"

namespace velmora::net {

ServerBases& server_bases()
{
    static ServerBases bases;
    return bases;
}

TagValue tag_value(const QString& list, const QString& tag)
{
    const qsizetype first = list.indexOf(tag, 0, Qt::CaseSensitive);
    if (first < 0)
        return {};
    const qsizetype start = first + tag.size();
    const qsizetype second = list.indexOf(tag, start, Qt::CaseSensitive);
    return {true, second < 0 ? list.mid(start) : list.mid(start, second - start)};
}

namespace {

bool attempt(QString& reply)
{
    reply = mycode::XMLHttpRequest(QStringLiteral("GET"),
                                   run_state().server_url + QStringLiteral("list.txt"), QString());
    return reply.contains(u"[ok]", Qt::CaseSensitive);
}

void apply_list(ui::Fmain& w, const QString& list)
{
    if (const TagValue t = tag_value(list, QStringLiteral("[biaoti]"));
        t.present && !t.value.isEmpty())
        w.setCaption(t.value);

    if (const TagValue t = tag_value(list, QStringLiteral("[banben]")); t.present) {
        if (mycode::read_number(t.value) > kBuildVersion) {
            platform().messageBox(QStringLiteral("本软件已经升级，请下载新版后使用"),
                                  QStringLiteral("升级提示"));
            mycode::op_url(tag_value(list, QStringLiteral("[shengji]")).value);
            platform().endProgram();
        }
    }

    if (const TagValue t = tag_value(list, QStringLiteral("[news]"));
        t.present && !t.value.isEmpty())
        platform().messageBox(t.value, QStringLiteral("温馨提示"));

    for (int i = 1; i <= 5; ++i) {
        const TagValue t = tag_value(list, QStringLiteral("[wz%1]").arg(i));
        if (!t.present)
            continue;
        form::Control& ad = w.c(QStringLiteral("L_ding_ad"), i - 1);
        ad.setCaption(t.value);
        ad.setVisible(true);
    }

    const QString sep = QStringLiteral("[*]");
    for (int i = 1; i <= 2; ++i) {
        const TagValue t = tag_value(list, QStringLiteral("[n%1]").arg(i));
        if (!t.present)
            continue;
        // An empty value has no caption to take; a value without "[*]" has no address.
        if (t.value.isEmpty())
            err::raise(err::InvalidCall);
        form::Control& button = w.c(QStringLiteral("C_zdy"), i - 1);
        const QStringList parts = mycode::split_text(t.value, sep);
        button.setCaption(parts.at(0));
        if (parts.size() < 2)
            err::raise(err::SubscriptOutOfRange);
        button.setTag(parts.at(1));
    }
}

} // namespace

void load_server_list()
{
    ui::Fmain& w = *ui::fmain();
    form::Control& news = w.c(QStringLiteral("Lnews"));
    QString reply;

    run_state().server_url = server_bases().a;
    news.setCaption(QStringLiteral("服务器A"));
    bool ok = attempt(reply);
    if (!ok) {
        mycode::yanshi(0.5);
        ok = attempt(reply);
    }
    if (!ok) {
        run_state().server_url = server_bases().b;
        news.setCaption(QStringLiteral("服务器B"));
        ok = attempt(reply);
    }
    if (!ok) {
        mycode::yanshi(0.5);
        ok = attempt(reply);
    }
    if (!ok) {
        news.setCaption(QStringLiteral("联网失败"));
        return;
    }
    w.c(QStringLiteral("C_gn"), 0).setEnabled(true);
    apply_list(w, reply);
}

} // namespace velmora::net
