#pragma once
// The values a test may change: bounds of waiting and the two server bases. One struct,
// so that every fixture resets all of them at once.
#include <QString>

namespace velmora {

// Every phase of an HTTP exchange (resolve, connect, send, receive) ends after this.
inline constexpr int kPhaseTimeoutMs = 15000;
// How long reading the clipboard waits out another program that holds it.
inline constexpr int kClipboardBusyLimitMs = 5000;

// The two fixed base addresses of the program. Each program sets its build's pair before
// anything reads them (app/server_bases.cpp, the one unit that carries them, so a client
// for other addresses costs one compile and a link); empty until then.
void set_build_server_bases(const QString& a, const QString& b);
const QString& build_server_a();
const QString& build_server_b();

struct Tunables {
    int http_phase_timeout_ms = kPhaseTimeoutMs;
    int clipboard_busy_limit_ms = kClipboardBusyLimitMs;
    // The two fixed base addresses, from the build.
    QString server_a = build_server_a();
    QString server_b = build_server_b();
};

Tunables& tunables();
// Back to the build's values.
void reset_tunables();

} // namespace velmora
