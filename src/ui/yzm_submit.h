#pragma once

namespace velmora::ui {

// Mode 1 fetches a verification code into Lyzm; mode 2 tests and submits the form and
// shows the outcome; any other mode does nothing. No error leaves it.
void yzm_submit(int mode);

} // namespace velmora::ui
