#pragma once
// The values a test may change: bounds of waiting and the two server bases. One struct,
// so that every fixture resets all of them at once.
#include <QString>

namespace velmora {

// Every phase of an HTTP exchange (resolve, connect, send, receive) ends after this.
inline constexpr int kPhaseTimeoutMs = 15000;
// How long reading the clipboard waits out another program that holds it.
inline constexpr int kClipboardBusyLimitMs = 5000;

struct Tunables {
    int http_phase_timeout_ms = kPhaseTimeoutMs;
    int clipboard_busy_limit_ms = kClipboardBusyLimitMs;
    // The two fixed base addresses, from the build.
    QString server_a = QStringLiteral(VELMORA_SERVER_A);
    QString server_b = QStringLiteral(VELMORA_SERVER_B);
};

Tunables& tunables();
// Back to the build's values.
void reset_tunables();

} // namespace velmora
