#pragma once

namespace velmora::startup {

// First tick of the main window's load timer: stops it and runs the startup chain.
void app_start();
// The startup chain, once per run; reports nothing to its caller.
void net_startup();
// Returns only when no other copy runs; otherwise tells the user and ends the program.
void check_prev_instance();
// Sets install_id from the settings store, making and storing one when needed.
void load_install_id();

} // namespace velmora::startup
