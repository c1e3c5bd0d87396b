#pragma once
// The program's name: the title of a message box without one, the application name of
// the settings store and of Qt, and the running-copy lock.
namespace velmora {

inline constexpr const char16_t* kAppName = u"velmora_tool";

// The desktop id: the name of the desktop entry (io.velmora.Tool.desktop) and of the icon in
// the icon theme.
inline constexpr const char16_t* kDesktopId = u"io.velmora.Tool";

} // namespace velmora
