#include "utility/mycode.h"

namespace mycode {

void op_url(const QString&) {}

} // namespace mycode
