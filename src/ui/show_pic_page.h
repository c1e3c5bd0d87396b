#pragma once

namespace velmora::ui {

// Sizes Web1 to the inner area of Pic_kuang, loads the showcase page and shows it.
void show_pic_page();
// Each completed document: the page's scroll bars off.
void web1_document_complete();

} // namespace velmora::ui
