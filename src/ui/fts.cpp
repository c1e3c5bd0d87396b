#include "ui/fts.h"

#include "utility/mycode.h"

#include <QEventLoop>
#include <QPointer>

namespace velmora::ui {

using form::ControlSpec;
using form::Font;
using form::Kind;

form::WindowSpec ftsWindowSpec()
{
    form::WindowSpec w;
    w.name = QStringLiteral("Fts");
    w.caption = QStringLiteral("信息提示窗口");
    w.innerWidth = 1920;
    w.innerHeight = 705;
    w.back = 0x0000FF00;
    w.fore = form::kButtonText;
    w.font = Font{};
    w.minimizeButton = false;
    return w;
}

std::vector<ControlSpec> ftsControlSpecs()
{
    std::vector<ControlSpec> v;
    {
        ControlSpec s;
        s.name = QStringLiteral("Label1");
        s.kind = Kind::Label;
        s.left = 270, s.top = 180, s.width = 1275, s.height = 240, s.tab = 0;
        s.text = QStringLiteral("复制成功！");
        s.font = Font{QStringLiteral("宋体"), 12, true, 134};
        v.push_back(s);
    }
    {
        ControlSpec s;
        s.name = QStringLiteral("Timer1");
        s.kind = Kind::Timer;
        s.interval = 500;
        v.push_back(s);
    }
    return v;
}

Fts::Fts() : form::Form(ftsWindowSpec(), ftsControlSpecs())
{
    // Unloading deletes the window, so every show starts from a fresh one.
    setAttribute(Qt::WA_DeleteOnClose);
    connect(&c(QStringLiteral("Timer1")), &form::Control::timerTick, this, &Fts::Timer1_Timer);
}

void Fts::Timer1_Timer()
{
    close();
}

void show_fts_modal()
{
    QPointer<Fts> w = new Fts;
    w->setWindowModality(Qt::ApplicationModal);
    w->centreOn(form::mainForm());
    w->show();
    if (!w)
        return;
    // Once shown, the frame round the window is known: centre the whole of it.
    w->centreOn(form::mainForm());
    // A local loop, as a modal show has: timers and other events go on being handled.
    QEventLoop loop;
    QObject::connect(w, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::DialogExec);
}

void install_copy_confirmation()
{
    mycode::set_copy_confirmation(&show_fts_modal);
}

} // namespace velmora::ui
