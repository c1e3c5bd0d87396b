#pragma once
// The copy confirmation window, as data: a green box that says the copy worked and
// closes itself after half a second.
#include "form/form.h"

#include <vector>

namespace velmora::ui {

form::WindowSpec ftsWindowSpec();
std::vector<form::ControlSpec> ftsControlSpecs();

class Fts : public form::Form {
    Q_OBJECT
public:
    Fts();

    form::Control& c(const QString& name, int index = -1) const { return at(name, index); }

    // Unloads the window: it closes and is deleted.
    void Timer1_Timer();
};

// Loads a fresh Fts centred on the main window (the screen when there is none), shows it
// modally and returns when it is gone: its timer unloaded it or the user closed it.
void show_fts_modal();
// Makes mycode::data_cp confirm a copy with Fts.
void install_copy_confirmation();

} // namespace velmora::ui
