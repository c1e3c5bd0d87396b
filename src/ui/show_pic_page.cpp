#include "ui/show_pic_page.h"

namespace velmora::ui {

void show_pic_page() {}
void web1_document_complete() {}

} // namespace velmora::ui
