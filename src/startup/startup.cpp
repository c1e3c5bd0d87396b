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

namespace {
// However the chain ends, no later exchange (a submission's) starts the engine.
struct EngineInWaits {
    ~EngineInWaits() { ui::stop_engine_in_waits(); }
};
} // namespace

void net_startup()
{
    // One trap for the whole chain: an error in a step without a trap of its own ends
    // the chain here, silently, keeping what the earlier steps did.
    try {
        check_prev_instance();
        // A second copy has ended by now. The engine starts in the waits for the servers,
        // where the thread would idle, so that the page can be asked for as soon as the
        // code has come; the requests and their order stay as they are.
        const EngineInWaits engine;
        ui::start_engine_in_waits(ui::EngineWaits::LongEnough);
        load_install_id();
        ui::load_server_list();
        mycode::XMLHttpRequest(QStringLiteral("POS"),
                               run_state().server_url + QStringLiteral("ip.asp"),
                               run_state().install_id);
        // The last wait before the page: the engine starts in it whatever its length.
        ui::start_engine_in_waits(ui::EngineWaits::Any);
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
