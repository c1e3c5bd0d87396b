#pragma once
// The base addresses of server A and server B that this program was linked with.
namespace velmora::app {

// Hands them to the platform layer; main() calls it before the first window exists.
void install_server_bases();

} // namespace velmora::app
