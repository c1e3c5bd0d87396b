#pragma once
#include <QString>

namespace velmora::form {
class Form;
}

namespace velmora::ui {

// Fetches the configuration list (showing the server tried in "Lnews") and applies it
// to the main window. No trap: list errors go to the caller.
void load_server_list();

// The list's tags as the main window shows them: caption, forced upgrade, news box,
// header links and the two link buttons.
void apply_list(form::Form& w, const QString& list);

} // namespace velmora::ui
