#pragma once
// libmicrohttpd's own messages and the front's, in the journal under one rate limit; and
// the refusals libmicrohttpd makes up itself, which it names only in those messages.
#include <cstdarg>

namespace velmora::server {

// MHD_OPTION_EXTERNAL_LOGGER: one warning line per message.
void log_mhd(void* cls, const char* fmt, va_list ap);
// The front's own messages, under the same cut as libmicrohttpd's.
void log_front(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The status of the last reply libmicrohttpd made up itself on this thread (0: none), and
// forgets it: libmicrohttpd refuses some heads before the front sees them.
int take_mhd_refusal();

} // namespace velmora::server
