#pragma once
#include <QString>

namespace velmora {

// The run-wide values: set once in the startup chain, read afterwards.
struct RunState {
    QString server_url; // the chosen server's base address, ending in "/m/gjc2/"
    QString install_id;
};

RunState& run_state();

} // namespace velmora
