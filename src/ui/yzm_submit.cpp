#include "ui/yzm_submit.h"

namespace velmora::ui {

void yzm_submit(int) {}

} // namespace velmora::ui
