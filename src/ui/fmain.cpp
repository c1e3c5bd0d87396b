/*
 * Describes the main window as two tables, one for the window and one for its controls, and ties
 * its events to the code that does the work. The constructor hands both tables to the Form base
 * and then looks controls up by name and index, so a name changed in a table must change in the
 * lookups too. Submission and the showcase page get no pointer to this window; they find it
 * through form::mainForm(), which the constructor sets. The load timer's tick leaves as the signal
 * loadTimerFired.
 */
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
    // The inner height of 10545 is what hides the panels Picjb(4) and Picjb(0), which begin at
    // 10950, 405 units further down. Cf sits there because it must take the focus unseen, and a
    // widget made invisible could not.
    return {
        .name = QStringLiteral("Fmain"),
        .caption = QStringLiteral("Zenlor百度关键词排名优化软件"),
        .innerWidth = 9825,
        .innerHeight = 10545,
        .back = form::kDefaultBack,
        .fore = form::kWindowFore,
        .font = Font{},
        .minimizeButton = true,
    };
}

// Positions count from the container's corner, or the window's where none is named. C_gn starts
// disabled and must be enabled before a click can submit. The C_zdy buttons get no tag here, so
// their addresses have to be set at run time. Web1 starts small and invisible because
// show_pic_page sizes and shows it.
std::vector<ControlSpec> fmainControlSpecs()
{
    const quint32 grey = form::kDefaultBack;
    const quint32 mid = 0x00808080;
    const quint32 white = form::kWhite;
    const quint32 black = form::kBlack;
    const Font ad{QStringLiteral("宋体"), 10.5, false, 134};
    const Font big{QStringLiteral("宋体"), 18, false, 134};
    const Font bold{QStringLiteral("宋体"), 10.5, true, 134};
    // A container is written as name(index), or as the bare name when the control has no index.
    // These strings must match the panel entries below: Picjb(2) is the entry with name Picjb and
    // index 2.
    const QString P1 = QStringLiteral("Picjb(1)"), P2 = QStringLiteral("Picjb(2)"),
                  PK = QStringLiteral("Pic_kuang"), P4 = QStringLiteral("Picjb(4)");
    constexpr Kind Panel = Kind::Panel, Label = Kind::Label, TextBox = Kind::TextBox,
                   Button = Kind::Button;

    // clang-format off
    return {
        // The three bands, then the two panels below the inner area.
        {.name = "Picjb", .index = 1, .kind = Panel, .left = 0, .top = 0, .width = 9795, .height = 1485, .tab = 2, .back = grey, .fore = form::kWindowText},
        {.name = "Picjb", .index = 2, .kind = Panel, .left = 0, .top = 1470, .width = 9795, .height = 2085, .tab = 6, .back = grey, .fore = form::kWindowText},
        {.name = "Pic_kuang", .kind = Panel, .left = 0, .top = 3540, .width = 9795, .height = 6975, .tab = 19, .back = grey, .fore = form::kWindowText, .pixelUnits = true},
        {.name = "Picjb", .index = 4, .kind = Panel, .left = 180, .top = 10950, .width = 3735, .height = 555, .tab = 20, .back = grey, .fore = form::kWindowText},
        {.name = "Picjb", .index = 0, .kind = Panel, .left = 6420, .top = 10950, .width = 3735, .height = 435, .tab = 0, .back = grey, .fore = form::kWindowText},
        {.name = "L_guanggao", .index = 0, .kind = Label, .left = 150, .top = 9990, .width = 90, .height = 180, .tab = 1, .text = ".", .fore = 0x00FF0000},
        // Header band.
        {.name = "L_ding_ad", .index = 0, .kind = Label, .container = P1, .left = 60, .top = 60, .width = 105, .height = 210, .tab = 3, .text = ".", .font = ad, .visible = false},
        {.name = "L_ding_ad", .index = 1, .kind = Label, .container = P1, .left = 60, .top = 330, .width = 105, .height = 210, .tab = 4, .text = ".", .font = ad, .visible = false},
        {.name = "L_ding_ad", .index = 2, .kind = Label, .container = P1, .left = 60, .top = 600, .width = 105, .height = 210, .tab = 5, .text = ".", .font = ad, .visible = false},
        {.name = "L_ding_ad", .index = 3, .kind = Label, .container = P1, .left = 60, .top = 900, .width = 105, .height = 210, .tab = 22, .text = ".", .font = ad, .visible = false},
        {.name = "L_ding_ad", .index = 4, .kind = Label, .container = P1, .left = 60, .top = 1200, .width = 105, .height = 210, .tab = 23, .text = ".", .font = ad, .visible = false},
        {.name = "Lnews", .kind = Label, .container = P1, .left = 8820, .top = 1230, .width = 900, .height = 180, .tab = 25, .text = "服务器信息", .fore = mid, .align = Qt::AlignRight},
        // Input band, row by row.
        {.name = "Label1", .index = 3, .kind = Label, .container = P2, .left = 60, .top = 90, .width = 900, .height = 180, .tab = 8, .text = "您的关键词"},
        {.name = "Tip", .index = 0, .kind = TextBox, .container = P2, .left = 1320, .top = 30, .width = 4665, .height = 315, .tab = 7, .back = white, .fore = black},
        {.name = "Label1", .index = 7, .kind = Label, .container = P2, .left = 6030, .top = 90, .width = 2430, .height = 180, .tab = 13, .text = "举例：广州装修公司 鲁班公司", .fore = mid},
        {.name = "Label1", .index = 4, .kind = Label, .container = P2, .left = 30, .top = 450, .width = 1080, .height = 180, .tab = 9, .text = "您的网站网址"},
        {.name = "Tip", .index = 1, .kind = TextBox, .container = P2, .left = 1320, .top = 390, .width = 4665, .height = 315, .tab = 11, .back = white, .fore = black},
        {.name = "Label1", .index = 5, .kind = Label, .container = P2, .left = 30, .top = 780, .width = 1080, .height = 180, .tab = 10, .text = "您常用QQ邮箱"},
        {.name = "Tip", .index = 2, .kind = TextBox, .container = P2, .left = 1320, .top = 720, .width = 4665, .height = 315, .tab = 12, .back = white, .fore = black},
        {.name = "Label1", .index = 9, .kind = Label, .container = P2, .left = 6030, .top = 780, .width = 1620, .height = 180, .tab = 14, .text = "注意不能乱写QQ邮箱", .fore = mid},
        {.name = "Label1", .index = 0, .kind = Label, .container = P2, .left = 30, .top = 1110, .width = 1260, .height = 180, .tab = 28, .text = "输入右边验证码"},
        {.name = "Tip", .index = 3, .kind = TextBox, .container = P2, .left = 1320, .top = 1050, .width = 1575, .height = 315, .tab = 27, .back = white, .fore = black},
        {.name = "Lyzm", .kind = Label, .container = P2, .left = 2940, .top = 1110, .width = 540, .height = 180, .tab = 29, .text = "XXXXXX"},
        {.name = "C_gn", .index = 0, .kind = Button, .container = P2, .left = 30, .top = 1440, .width = 1875, .height = 555, .tab = 15, .text = "提交关键词", .back = grey, .font = bold, .enabled = false, .graphical = true},
        {.name = "C_zdy", .index = 0, .kind = Button, .container = P2, .left = 1950, .top = 1440, .width = 1965, .height = 555, .tab = 16, .text = QStringLiteral("客服QQ") + QStringLiteral(VELMORA_QQ), .back = grey, .graphical = true},
        {.name = "C_zdy", .index = 1, .kind = Button, .container = P2, .left = 3960, .top = 1440, .width = 1965, .height = 555, .tab = 17, .text = "官网查看更多成功案例", .back = grey, .graphical = true},
        {.name = "Label1", .index = 12, .kind = Label, .container = P2, .left = 6090, .top = 1530, .width = 2880, .height = 360, .tab = 18, .text = "以下是效果展示图", .font = big},
        // Showcase band.
        {.name = "Web1", .kind = Kind::Browser, .container = PK, .left = 0, .top = 0, .width = 300, .height = 300, .tab = 24, .visible = false},
        {.name = "Lpic", .kind = Label, .container = PK, .left = 3270, .top = 2520, .width = 2880, .height = 360, .tab = 21, .text = "正在下载展示图片", .font = big},
        // The unseen panel: the focus sink and the load timer.
        {.name = "Cf", .kind = Button, .container = P4, .left = 3180, .top = 180, .width = 435, .height = 285, .tab = 26, .text = "Cf"},
        {.name = "Timer_load", .kind = Kind::Timer, .container = P4, .interval = 20},
    };
    // clang-format on
}

Fmain::Fmain() : form::Form(fmainWindowSpec(), fmainControlSpecs())
{
    // Must precede any event, because yzm_submit, show_pic_page and the copy confirmation reach
    // the window through form::mainForm().
    form::setMainForm(this);
    install_copy_confirmation();
    // Text boxes are read by their labels' texts.
    const std::pair<int, int> labelOf[] = {{0, 3}, {1, 4}, {2, 5}, {3, 0}};
    // The indexes do not run in step, hence the pairs: Tip(0) takes the caption of Label1(3),
    // while Tip(3), the code box, takes that of Label1(0).
    for (auto [tip, lab] : labelOf)
        c(QStringLiteral("Tip"), tip)
            .widget()
            ->setAccessibleName(c(QStringLiteral("Label1"), lab).caption());

    connect(&c(QStringLiteral("C_gn"), 0), &form::Control::clicked, this, &Fmain::C_gn_Click);
    for (int i = 0; i < 2; ++i)
        connect(&c(QStringLiteral("C_zdy"), i), &form::Control::clicked, this, &Fmain::C_zdy_Click);
    connect(&c(QStringLiteral("Timer_load")), &form::Control::timerTick, this,
            &Fmain::Timer_load_Timer);
    // Connected to the control because the web view does not exist until show_pic_page creates it;
    // the view's loadFinished is then passed on as documentComplete.
    connect(&c(QStringLiteral("Web1")), &form::Control::documentComplete, this,
            &Fmain::Web1_DocumentComplete);
}

void Fmain::C_gn_Click(int index)
{
    form::Control& button = c(QStringLiteral("C_gn"), index);
    // Moves the focus off the button before it is disabled; Qt would otherwise pass it on to the
    // next control.
    c(QStringLiteral("Cf")).setFocus();
    // Keeps a second click from starting another submission while the request or its message box
    // is still open.
    button.setEnabled(false);
    yzm_submit(2);
    // Also reached after a failed request, since yzm_submit turns a RuntimeError into its message.
    button.setEnabled(true);
}

void Fmain::C_zdy_Click(int index)
{
    form::Control& button = c(QStringLiteral("C_zdy"), index);
    c(QStringLiteral("Cf")).setFocus();
    button.setEnabled(false);
    // The tag holds the address to open, so the same handler serves both link buttons.
    mycode::op_url(button.tag());
    button.setEnabled(true);
}

void Fmain::Timer_load_Timer()
{
    // The timer is not stopped here; that is left to whoever takes the signal.
    emit loadTimerFired();
}

void Fmain::Web1_DocumentComplete()
{
    // Runs after failed loads as well, because the success flag of loadFinished is dropped on the
    // way.
    web1_document_complete();
}

} // namespace velmora::ui
