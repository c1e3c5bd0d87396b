#pragma once
// The main window, as data, with its four event handlers.
#include "form/form.h"

#include <vector>

namespace velmora::ui {

// The window and its controls as the design gives them.
form::WindowSpec fmainWindowSpec();
std::vector<form::ControlSpec> fmainControlSpecs();

class Fmain : public form::Form {
    Q_OBJECT
public:
    Fmain();

    // The control by name and index; raises when absent.
    form::Control& c(const QString& name, int index = -1) const { return at(name, index); }

    void C_gn_Click(int index);
    void C_zdy_Click(int index);
    void Timer_load_Timer();
    void Web1_DocumentComplete();

signals:
    // The load timer ticked: the program's start-up takes it from here.
    void loadTimerFired();
};

} // namespace velmora::ui
