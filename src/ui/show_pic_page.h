#pragma once

namespace velmora::ui {

// Sizes Web1 to the inner area of Pic_kuang, loads the showcase page and shows it.
void show_pic_page();
// Each completed document: the page's scroll bars off.
void web1_document_complete();

// The browser engine started ahead of the page, in the waits of the exchanges that come
// before it: first the profile, the view and its page, then the page's process on an empty
// document, all inside the hidden Web1. Nothing is requested; show_pic_page uses what is
// ready and makes the rest. LongEnough: a step runs only in a wait expected to outlast it;
// Any: the first step in any wait that has begun (the last one before the page).
enum class EngineWaits { LongEnough, Any };
void start_engine_in_waits(EngineWaits which);
// No more of it in later waits.
void stop_engine_in_waits();

} // namespace velmora::ui
