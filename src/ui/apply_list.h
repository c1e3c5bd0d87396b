#pragma once
#include <QString>

namespace velmora::form {
class Form;
}

namespace velmora::ui {

// Fetches the configuration list (showing the server tried in "Lnews") and applies it
// to the main window. No trap: list errors go to the caller.
void load_server_list();

// The "[news]" value as its box shows it: a notice is a few lines, shown whole; a value
// beyond kNoticeMaxLines lines or kNoticeMaxChars characters is cut there and ends in "…",
// so that no list makes the box take longer to lay out than a person waits.
inline constexpr int kNoticeMaxLines = 40;
inline constexpr int kNoticeMaxChars = 4000;
QString notice_text(const QString& value);

// The list's tags as the main window shows them: caption, forced upgrade, news box,
// header links and the two link buttons.
void apply_list(form::Form& w, const QString& list);

} // namespace velmora::ui
