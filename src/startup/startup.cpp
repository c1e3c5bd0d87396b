#include "startup/startup.h"

#include "core/runtime_error.h"
#include "form/form.h"
#include "net/run_state.h"
#include "platform/platform.h"
#include "ui/apply_list.h"
#include "ui/show_pic_page.h"
#include "ui/yzm_submit.h"
#include "utility/mycode.h"

namespace velmora::startup {

void app_start()
{
    form::mainForm()->at(QStringLiteral("Timer_load")).set(QStringLiteral("Interval"), 0);
    net_startup();
}

void net_startup()
{
    // One trap for the whole chain: an error in a step without a trap of its own ends
    // the chain here, silently, keeping what the earlier steps did.
    try {
        check_prev_instance();
        load_install_id();
        ui::load_server_list();
        mycode::XMLHttpRequest(QStringLiteral("POS"),
                               run_state().server_url + QStringLiteral("ip.asp"),
                               run_state().install_id);
        ui::yzm_submit(1);
        ui::show_pic_page();
    } catch (const RuntimeError&) {
    }
}

void check_prev_instance()
{
    try {
        if (!platform().anotherCopyRunning())
            return;
        platform().messageBox(QStringLiteral("本软件已经打开了，不要重复打开，本界面将自动关闭"),
                              QStringLiteral("错误提示"));
    } catch (const RuntimeError&) {
        return; // the guard is abandoned and the chain goes on
    }
    platform().endProgram();
}

} // namespace velmora::startup
