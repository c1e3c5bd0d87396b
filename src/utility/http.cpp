#include "utility/mycode.h"

namespace mycode {

namespace {
int g_timeout = 15000;
}
int http_phase_timeout_ms() { return g_timeout; }
void set_http_phase_timeout_ms(int ms) { g_timeout = ms; }

QString XMLHttpRequest(const QString&, const QString&, const QString&) { return QString(); }

} // namespace mycode
