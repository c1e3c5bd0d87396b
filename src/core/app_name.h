#pragma once
// The program's name: the title of a message box without one, the application name of
// the settings store and of Qt, and the running-copy lock.
namespace velmora {

inline constexpr const char16_t* kAppName = u"velmora_tool";

} // namespace velmora
