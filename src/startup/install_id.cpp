#include "startup/run_state.h"
#include "startup/startup.h"

namespace velmora::startup {

// Made and stored by the installation identifier's own work; until then the
// starting value.
void load_install_id() { run_state().install_id = QStringLiteral("123456789"); }

} // namespace velmora::startup
