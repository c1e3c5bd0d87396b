#include "ui/fmain.h"

#include "ui/fts.h"
#include "ui/show_pic_page.h"
#include "ui/yzm_submit.h"
#include "utility/mycode.h"

namespace velmora::ui {

using form::ControlSpec;
using form::Font;
using form::Kind;

form::WindowSpec fmainWindowSpec()
{
    form::WindowSpec w;
    w.name = QStringLiteral("Fmain");
    w.caption = QStringLiteral("Zenlor百度关键词排名优化软件");
    w.innerWidth = 9825;
    w.innerHeight = 10545;
    w.back = 0x00E0E0E0;
    w.fore = 0x00C0C0C0;
    w.font = Font{};
    w.minimizeButton = true;
    return w;
}

std::vector<ControlSpec> fmainControlSpecs()
{
    const quint32 grey = 0x00E0E0E0;
    const quint32 mid = 0x00808080;
    const Font ad{QStringLiteral("宋体"), 10.5, false, 134};
    const Font big{QStringLiteral("宋体"), 18, false, 134};
    const Font bold{QStringLiteral("宋体"), 10.5, true, 134};

    auto panel = [&](QString name, int index, int l, int t, int w, int h, int tab,
                     bool px = false) {
        ControlSpec s;
        s.name = std::move(name);
        s.index = index;
        s.kind = Kind::Panel;
        s.left = l, s.top = t, s.width = w, s.height = h, s.tab = tab;
        s.back = grey;
        s.fore = form::kWindowText;
        s.pixelUnits = px;
        return s;
    };
    auto label = [&](QString name, int index, QString in, int l, int t, int w, int h, int tab,
                     QString text) {
        ControlSpec s;
        s.name = std::move(name);
        s.index = index;
        s.kind = Kind::Label;
        s.container = std::move(in);
        s.left = l, s.top = t, s.width = w, s.height = h, s.tab = tab;
        s.text = std::move(text);
        return s;
    };
    auto textBox = [&](int index, int l, int t, int w, int tab) {
        ControlSpec s;
        s.name = QStringLiteral("Tip");
        s.index = index;
        s.kind = Kind::TextBox;
        s.container = QStringLiteral("Picjb(2)");
        s.left = l, s.top = t, s.width = w, s.height = 315, s.tab = tab;
        s.back = 0x00FFFFFF;
        s.fore = 0x00000000;
        return s;
    };
    auto button = [&](QString name, int index, int l, int t, int w, int h, int tab, QString text) {
        ControlSpec s;
        s.name = std::move(name);
        s.index = index;
        s.kind = Kind::Button;
        s.container = QStringLiteral("Picjb(2)");
        s.left = l, s.top = t, s.width = w, s.height = h, s.tab = tab;
        s.text = std::move(text);
        s.back = grey;
        s.graphical = true;
        return s;
    };

    std::vector<ControlSpec> v;
    // The three bands, then the two panels below the inner area.
    v.push_back(panel(QStringLiteral("Picjb"), 1, 0, 0, 9795, 1485, 2));
    v.push_back(panel(QStringLiteral("Picjb"), 2, 0, 1470, 9795, 2085, 6));
    v.push_back(panel(QStringLiteral("Pic_kuang"), -1, 0, 3540, 9795, 6975, 19, true));
    v.push_back(panel(QStringLiteral("Picjb"), 4, 180, 10950, 3735, 555, 20));
    v.push_back(panel(QStringLiteral("Picjb"), 0, 6420, 10950, 3735, 435, 0));
    {
        ControlSpec s =
            label(QStringLiteral("L_guanggao"), 0, {}, 150, 9990, 90, 180, 1, QStringLiteral("."));
        s.fore = 0x00FF0000;
        v.push_back(s);
    }
    // Header band.
    const int adTops[] = {60, 330, 600, 900, 1200};
    const int adTabs[] = {3, 4, 5, 22, 23};
    for (int i = 0; i < 5; ++i) {
        ControlSpec s = label(QStringLiteral("L_ding_ad"), i, QStringLiteral("Picjb(1)"), 60,
                              adTops[i], 105, 210, adTabs[i], QStringLiteral("."));
        s.font = ad;
        s.visible = false;
        v.push_back(s);
    }
    {
        ControlSpec s = label(QStringLiteral("Lnews"), -1, QStringLiteral("Picjb(1)"), 8820, 1230,
                              900, 180, 25, QStringLiteral("服务器信息"));
        s.fore = mid;
        s.align = Qt::AlignRight;
        v.push_back(s);
    }
    // Input band, row by row.
    const QString in2 = QStringLiteral("Picjb(2)");
    v.push_back(
        label(QStringLiteral("Label1"), 3, in2, 60, 90, 900, 180, 8, QStringLiteral("您的关键词")));
    v.push_back(textBox(0, 1320, 30, 4665, 7));
    {
        ControlSpec s = label(QStringLiteral("Label1"), 7, in2, 6030, 90, 2430, 180, 13,
                              QStringLiteral("举例：广州装修公司 鲁班公司"));
        s.fore = mid;
        v.push_back(s);
    }
    v.push_back(label(QStringLiteral("Label1"), 4, in2, 30, 450, 1080, 180, 9,
                      QStringLiteral("您的网站网址")));
    v.push_back(textBox(1, 1320, 390, 4665, 11));
    v.push_back(label(QStringLiteral("Label1"), 5, in2, 30, 780, 1080, 180, 10,
                      QStringLiteral("您常用QQ邮箱")));
    v.push_back(textBox(2, 1320, 720, 4665, 12));
    {
        ControlSpec s = label(QStringLiteral("Label1"), 9, in2, 6030, 780, 1620, 180, 14,
                              QStringLiteral("注意不能乱写QQ邮箱"));
        s.fore = mid;
        v.push_back(s);
    }
    v.push_back(label(QStringLiteral("Label1"), 0, in2, 30, 1110, 1260, 180, 28,
                      QStringLiteral("输入右边验证码")));
    v.push_back(textBox(3, 1320, 1050, 1575, 27));
    v.push_back(
        label(QStringLiteral("Lyzm"), -1, in2, 2940, 1110, 540, 180, 29, QStringLiteral("XXXXXX")));
    {
        ControlSpec s = button(QStringLiteral("C_gn"), 0, 30, 1440, 1875, 555, 15,
                               QStringLiteral("提交关键词"));
        s.enabled = false;
        s.font = bold;
        v.push_back(s);
    }
    v.push_back(button(QStringLiteral("C_zdy"), 0, 1950, 1440, 1965, 555, 16,
                       QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ)));
    v.push_back(button(QStringLiteral("C_zdy"), 1, 3960, 1440, 1965, 555, 17,
                       QStringLiteral("官网查看更多成功案例")));
    {
        ControlSpec s = label(QStringLiteral("Label1"), 12, in2, 6090, 1530, 2880, 360, 18,
                              QStringLiteral("以下是效果展示图"));
        s.font = big;
        v.push_back(s);
    }
    // Showcase band.
    {
        ControlSpec s;
        s.name = QStringLiteral("Web1");
        s.kind = Kind::Browser;
        s.container = QStringLiteral("Pic_kuang");
        s.left = 0, s.top = 0, s.width = 300, s.height = 300, s.tab = 24;
        s.visible = false;
        v.push_back(s);
    }
    {
        ControlSpec s = label(QStringLiteral("Lpic"), -1, QStringLiteral("Pic_kuang"), 3270, 2520,
                              2880, 360, 21, QStringLiteral("正在下载展示图片"));
        s.font = big;
        v.push_back(s);
    }
    // The unseen panel: the focus sink and the load timer.
    {
        ControlSpec s;
        s.name = QStringLiteral("Cf");
        s.kind = Kind::Button;
        s.container = QStringLiteral("Picjb(4)");
        s.left = 3180, s.top = 180, s.width = 435, s.height = 285, s.tab = 26;
        s.text = QStringLiteral("Cf");
        v.push_back(s);
    }
    {
        ControlSpec s;
        s.name = QStringLiteral("Timer_load");
        s.kind = Kind::Timer;
        s.container = QStringLiteral("Picjb(4)");
        s.interval = 20;
        v.push_back(s);
    }
    return v;
}

Fmain::Fmain() : form::Form(fmainWindowSpec(), fmainControlSpecs())
{
    form::setMainForm(this);
    install_copy_confirmation();
    // Text boxes are read by their labels' texts.
    const std::pair<int, int> labelOf[] = {{0, 3}, {1, 4}, {2, 5}, {3, 0}};
    for (auto [tip, lab] : labelOf)
        c(QStringLiteral("Tip"), tip)
            .widget()
            ->setAccessibleName(c(QStringLiteral("Label1"), lab).caption());

    connect(&c(QStringLiteral("C_gn"), 0), &form::Control::clicked, this, &Fmain::C_gn_Click);
    for (int i = 0; i < 2; ++i)
        connect(&c(QStringLiteral("C_zdy"), i), &form::Control::clicked, this, &Fmain::C_zdy_Click);
    connect(&c(QStringLiteral("Timer_load")), &form::Control::timerTick, this,
            &Fmain::Timer_load_Timer);
    connect(&c(QStringLiteral("Web1")), &form::Control::documentComplete, this,
            &Fmain::Web1_DocumentComplete);
}

void Fmain::C_gn_Click(int index)
{
    form::Control& button = c(QStringLiteral("C_gn"), index);
    c(QStringLiteral("Cf")).setFocus();
    button.setEnabled(false);
    yzm_submit(2);
    button.setEnabled(true);
}

void Fmain::C_zdy_Click(int index)
{
    form::Control& button = c(QStringLiteral("C_zdy"), index);
    c(QStringLiteral("Cf")).setFocus();
    button.setEnabled(false);
    mycode::op_url(button.tag());
    button.setEnabled(true);
}

void Fmain::Timer_load_Timer()
{
    emit loadTimerFired();
}

void Fmain::Web1_DocumentComplete()
{
    web1_document_complete();
}

} // namespace velmora::ui
