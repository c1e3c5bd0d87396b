#include "core/runtime_error.h"
#include "form/form.h"
#include "utility/mycode.h"

#include <QListWidget>

namespace mycode {

using velmora::RuntimeError;
namespace form = velmora::form;
namespace err = velmora::err;

namespace {

const QString kName = QStringLiteral("Name");
const QString kIndex = QStringLiteral("Index");
const QString kBackColor = QStringLiteral("BackColor");

form::Form& mainWindow()
{
    form::Form* f = form::mainForm();
    if (!f)
        err::raise(err::ObjectRequired);
    return *f;
}

// Calls act on every control of the main window whose name is ctl_name, in the window's
// order. Errors go to the caller; what was done before them stays done.
template <typename Act> void forEachNamed(const QString& ctl_name, Act act)
{
    const form::Form& f = mainWindow();
    // By position: a handler run by a property change may add controls.
    for (size_t i = 0; i < f.controls().size(); ++i) {
        form::Control& c = *f.controls()[i];
        if (c.get(kName).toString() != ctl_name)
            continue;
        act(c);
    }
}

QString threeDigits(const form::Control& c)
{
    return QStringLiteral("%1").arg(c.get(kIndex).toInt(), 3, 10, QLatin1Char('0'));
}

} // namespace

void set_check_val(const QString& ctl_name, int16_t ctl_index_1, int16_t ctl_index_2,
                   uint8_t ctl_index_val)
{
    forEachNamed(ctl_name, [&](form::Control& c) {
        const int index = c.get(kIndex).toInt();
        if (index >= ctl_index_1 && index <= ctl_index_2)
            c.set(QStringLiteral("Value"), int(ctl_index_val));
    });
}

void set_button_color(const QString& ctl_name, int16_t ctl_index_ks, int16_t ctl_index_js,
                      quint32 ctl_yanse)
{
    forEachNamed(ctl_name, [&](form::Control& c) {
        const int index = c.get(kIndex).toInt();
        if (index >= ctl_index_ks && index <= ctl_index_js)
            c.set(kBackColor, qlonglong(ctl_yanse));
    });
}

void set_Button_ys_duo_1(const QString& ctl_name, const QString& str_one, quint32 ys_one,
                         const QString& str_all, quint32 ys_all)
{
    forEachNamed(ctl_name, [&](form::Control& c) {
        // Plain substring tests: the lists need no separators, and none are respected.
        if (str_one.contains(threeDigits(c)))
            c.set(kBackColor, qlonglong(ys_one));
        if (str_all.contains(threeDigits(c)))
            c.set(kBackColor, qlonglong(ys_all));
    });
}

void SetButtonColor_diandong(Control& Button, uint8_t bz, quint32 color_1, quint32 color_2)
{
    // Every step that fails is skipped.
    auto setColour = [&](quint32 colour) {
        try {
            Button.set(kBackColor, qlonglong(colour));
        } catch (const RuntimeError&) {
        }
    };
    switch (bz) {
    case 1: setColour(color_1); break;
    case 2: setColour(color_2); break;
    case 3: {
        // A colour that cannot be read counts as color_1, as a skipped test falls
        // into its first branch.
        bool isFirst = true;
        try {
            isFirst = Button.get(kBackColor).toUInt() == color_1;
        } catch (const RuntimeError&) {
        }
        setColour(isFirst ? color_2 : color_1);
        break;
    }
    default: break;
    }
}

void list_add_news(Control& list, const QString& str, int32_t cd)
{
    auto* box = qobject_cast<QListWidget*>(list.widget());
    if (!box)
        err::raise(err::NoSuchProperty);
    if (box->count() > cd)
        box->clear();
    box->addItem(trim_blanks(str));
    const int count = box->count();
    if (count > 2) {
        QListWidgetItem* last = box->item(count - 1);
        if (box->selectionMode() == QAbstractItemView::SingleSelection)
            box->setCurrentItem(last);
        else
            last->setSelected(true);
        box->scrollToItem(last);
    }
}

void text_goto_di(Control& t)
{
    // The first failure ends the call quietly: an empty box refuses the start of -1.
    try {
        const int length = int(t.get(QStringLiteral("Text")).toString().size());
        t.set(QStringLiteral("SelStart"), length - 1);
        t.set(QStringLiteral("SelLength"), 1);
    } catch (const RuntimeError&) {
    }
}

} // namespace mycode
