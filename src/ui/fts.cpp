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
    return {
        .name = QStringLiteral("Fts"),
        .caption = QStringLiteral("信息提示窗口"),
        .innerWidth = 1920,
        .innerHeight = 705,
        .back = 0x0000FF00,
        .fore = form::kButtonText,
        .font = Font{},
        .minimizeButton = false,
    };
}

std::vector<ControlSpec> ftsControlSpecs()
{
    const Font bold12{QStringLiteral("宋体"), 12, true, 134};
    // clang-format off
    return {
        {.name = "Label1", .kind = Kind::Label, .left = 270, .top = 180, .width = 1275, .height = 240, .tab = 0, .text = "复制成功！", .font = bold12},
        {.name = "Timer1", .kind = Kind::Timer, .interval = 500},
    };
    // clang-format on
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
