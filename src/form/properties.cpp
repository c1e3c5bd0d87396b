// Properties by name, as a table: one row per property and the kinds of control that have
// it. A name without a row for the control's kind, or a row without a setter, is error 438.
#include "form/form.h"

#include "core/runtime_error.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <initializer_list>

namespace velmora::form {

namespace {

using Kinds = unsigned;
// Each kind owns the bit at its enum position: Panel is 1, TextBox 4, Timer 16.
constexpr Kinds bit(Kind k)
{
    return 1u << unsigned(k);
}
// Button (8) and CheckBox (128) together give 136.
constexpr Kinds kinds(std::initializer_list<Kind> ks)
{
    Kinds out = 0;
    for (Kind k : ks)
        out |= bit(k);
    return out;
}
// A kind added to the enum must be listed here too, or it lacks even Name and Tag.
constexpr Kinds kAll = kinds({Kind::Panel, Kind::Label, Kind::TextBox, Kind::Button, Kind::Timer,
                              Kind::Browser, Kind::ListBox, Kind::CheckBox});
// Every kind with a widget.
constexpr Kinds kWidgets = kAll & ~bit(Kind::Timer);
// Those whose look the program sets: colours and fonts.
constexpr Kinds kStyled = kWidgets & ~bit(Kind::Browser);

// Being noreturn lets find() end in this call without a row to return.
[[noreturn]] void noProperty()
{
    err::raise(err::NoSuchProperty);
}

// The caller picks the error for a value that does not convert: the timer's Interval passes
// InvalidCall, a check box's Value TypeMismatch.
int toInt(const QVariant& v, int error)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok)
        err::raise(error);
    return n;
}

} // namespace

// The table's rows reach into the control, as its own members would.
struct Properties {
    using Getter = QVariant (*)(const Control&, const QString& name);
    using Setter = void (*)(Control&, const QString& name, const QVariant&);
    // Both functions receive the property name, so one function can serve several rows, as
    // setGeometry does for four.
    struct Row {
        const char16_t* name;
        Kinds kinds;
        Getter get;
        Setter set; // nullptr: read-only
    };

    // The cast is unchecked; it relies on the row's kind mask, so only rows limited to TextBox may
    // use it.
    static QLineEdit* line(const Control& c) { return static_cast<QLineEdit*>(c.m_widget); }

    // Values are in the container's unit, pixels or twips. Twips round to whole pixels, so a value
    // may read back changed: Left = 100 gives 107 / 15 = 7 pixels, which reads as 105.
    static void setGeometry(Control& c, const QString& name, const QVariant& v)
    {
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (!ok)
            err::raise(err::TypeMismatch);
        if ((name == u"Width" || name == u"Height") && d < 0)
            err::raise(err::InvalidCall);
        // The fraction is dropped before the rounding to pixels: 22.9 twips count as 22 and give 1
        // pixel, while 23 give 2.
        const int px = c.fromUnits(int(d));
        // Moving an edge with moveLeft or moveTop keeps the size, where setLeft or setTop would
        // stretch the control. The last branch takes whatever name is left, so a fifth geometry
        // row would need a branch of its own.
        QRect g = c.m_widget->geometry();
        if (name == u"Left")
            g.moveLeft(px);
        else if (name == u"Top")
            g.moveTop(px);
        else if (name == u"Width")
            g.setWidth(px);
        else
            g.setHeight(px);
        c.m_widget->setGeometry(g);
    }

    static void setColour(Control& c, const QString& name, const QVariant& v)
    {
        bool ok = false;
        // Read as 64 bits because system colours exceed a signed int. The cast to quint32 keeps
        // the low 32 bits, so the negative form works as well: -2147483640 becomes 0x80000008.
        const qlonglong n = v.toLongLong(&ok);
        if (!ok)
            err::raise(err::TypeMismatch);
        (name == u"BackColor" ? c.m_back : c.m_fore) = quint32(n);
        c.applyColours();
    }

    // The size is worked back from whole pixels, so it can differ from what was set: 9 points are
    // 12 pixels and read as 9, but 10 points become 13 pixels and read as 9.75.
    static QVariant getFont(const Control& c, const QString& name)
    {
        const QFont f = c.m_widget->font();
        if (name == u"FontName")
            return f.family();
        if (name == u"FontSize")
            return pixelsToPoints(f.pixelSize());
        return f.bold();
    }

    static void setFont(Control& c, const QString& name, const QVariant& v)
    {
        QFont f = c.m_widget->font();
        if (name == u"FontName")
            f.setFamily(v.toString());
        else if (name == u"FontSize")
            f.setPixelSize(pointsToPixels(v.toDouble()));
        else
            f.setBold(v.toBool());
        c.m_widget->setFont(f);
        // The text's extent changes with the font, so the size is settled only after the new font
        // is on the widget.
        c.autoSize();
    }

    // SelStart must be set before SelLength, because moving the cursor drops the selection.
    // Lengths are cut at the end of the text: with 10 characters and SelStart 4, a SelLength of 20
    // selects 6.
    static void setSelection(Control& c, const QString& name, const QVariant& v)
    {
        QLineEdit* e = line(c);
        const int n = v.toInt();
        if (n < 0)
            err::raise(err::InvalidCall);
        if (name == u"SelStart") {
            e->setCursorPosition(std::min(n, int(e->text().size())));
        } else {
            // After a selection the cursor stands at its end, so the start must come from the
            // selection itself; otherwise a second SelLength would begin where the first one
            // stopped.
            const int start = e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
            e->setSelection(start, std::min(n, int(e->text().size()) - start));
        }
    }

    static const std::vector<Row>& rows()
    {
        using C = const Control&;
        using M = Control&;
        using N = const QString&;
        using V = const QVariant&;
        // Built once, on the first lookup. A name may have several rows, such as Enabled for
        // timers and for widgets; their kind masks must not overlap, since the first match wins.
        static const std::vector<Row> table = {
            {u"Name", kAll, [](C c, N) -> QVariant { return c.m_name; }, nullptr},
            {u"Index", kAll, [](C c, N) -> QVariant { return c.index(); }, nullptr},
            {u"Tag", kAll, [](C c, N) -> QVariant { return c.m_tag; },
             [](M c, N, V v) { c.m_tag = v.toString(); }},
            {u"Enabled", bit(Kind::Timer), [](C c, N) -> QVariant { return c.m_timerEnabled; },
             [](M c, N, V v) {
                 c.m_timerEnabled = v.toBool();
                 // The timer runs only when enabled and given a positive interval. Setting Enabled
                 // to true on a running timer starts its current period afresh.
                 if (c.m_timerEnabled && c.m_interval > 0)
                     c.m_timer->start(c.m_interval);
                 else
                     c.m_timer->stop();
             }},
            {u"Enabled", kWidgets, [](C c, N) -> QVariant { return c.m_widget->isEnabled(); },
             [](M c, N, V v) { c.m_widget->setEnabled(v.toBool()); }},
            {u"Interval", bit(Kind::Timer), [](C c, N) -> QVariant { return c.m_interval; },
             [](M c, N, V v) {
                 const int ms = toInt(v, err::InvalidCall);
                 if (ms < 0)
                     err::raise(err::InvalidCall);
                 // Stored after the checks, so a refused value leaves the old interval. It is kept
                 // for a disabled timer too: 500 set now takes effect when Enabled becomes true.
                 c.m_interval = ms;
                 // An interval of 0 stops the timer.
                 if (ms == 0)
                     c.m_timer->stop();
                 else if (c.m_timerEnabled)
                     c.m_timer->start(ms);
             }},
            {u"Visible", kWidgets, [](C c, N) -> QVariant { return !c.m_widget->isHidden(); },
             [](M c, N, V v) { c.m_widget->setVisible(v.toBool()); }},
            {u"Left", kWidgets, [](C c, N) -> QVariant { return c.toUnits(c.m_widget->x()); },
             &setGeometry},
            {u"Top", kWidgets, [](C c, N) -> QVariant { return c.toUnits(c.m_widget->y()); },
             &setGeometry},
            {u"Width", kWidgets, [](C c, N) -> QVariant { return c.toUnits(c.m_widget->width()); },
             &setGeometry},
            {u"Height", kWidgets,
             [](C c, N) -> QVariant { return c.toUnits(c.m_widget->height()); }, &setGeometry},
            {u"TabIndex", kWidgets, [](C c, N) -> QVariant { return c.m_tab; }, nullptr},
            {u"Caption", bit(Kind::Label),
             [](C c, N) -> QVariant { return static_cast<QLabel*>(c.m_widget)->text(); },
             [](M c, N, V v) {
                 auto* l = static_cast<QLabel*>(c.m_widget);
                 l->setText(v.toString());
                 // The accessible name is set along with the text so that a screen reader does not
                 // announce an old caption.
                 l->setAccessibleName(v.toString());
                 c.autoSize();
             }},
            {u"Caption", kinds({Kind::Button, Kind::CheckBox}),
             [](C c, N) -> QVariant { return static_cast<QAbstractButton*>(c.m_widget)->text(); },
             [](M c, N, V v) { static_cast<QAbstractButton*>(c.m_widget)->setText(v.toString()); }},
            {u"Text", bit(Kind::TextBox), [](C c, N) -> QVariant { return line(c)->text(); },
             [](M c, N, V v) { line(c)->setText(v.toString()); }},
            {u"Text", bit(Kind::ListBox),
             [](C c, N) -> QVariant {
                 // With no current item the text is empty rather than an error.
                 auto* lw = static_cast<QListWidget*>(c.m_widget);
                 return lw->currentItem() ? lw->currentItem()->text() : QString();
             },
             nullptr},
            {u"Value", bit(Kind::CheckBox),
             [](C c, N) -> QVariant {
                 // The numbers are the program's own: 0 unchecked, 1 checked, 2 partly checked.
                 // Qt's enum orders the last two the other way round, so its value cannot be
                 // returned directly.
                 const Qt::CheckState s = static_cast<QCheckBox*>(c.m_widget)->checkState();
                 return int(s == Qt::Checked ? 1 : s == Qt::PartiallyChecked ? 2 : 0);
             },
             [](M c, N, V v) {
                 const int n = toInt(v, err::TypeMismatch);
                 if (n < 0 || n > 2)
                     err::raise(err::InvalidCall);
                 auto* box = static_cast<QCheckBox*>(c.m_widget);
                 // The third state is allowed only while the value is 2. Setting 0 or 1 turns it
                 // off again, so that the user's clicks then switch between two states.
                 box->setTristate(n == 2);
                 box->setCheckState(n == 0   ? Qt::Unchecked
                                    : n == 1 ? Qt::Checked
                                             : Qt::PartiallyChecked);
             }},
            // Setting a command button's value to true clicks it.
            {u"Value", bit(Kind::Button), [](C, N) -> QVariant { return false; },
             [](M c, N, V v) {
                 // False does nothing, and a disabled button ignores the click. Directly connected
                 // handlers run before set() returns.
                 if (v.toBool())
                     static_cast<QPushButton*>(c.m_widget)->click();
             }},
            {u"BackColor", kStyled, [](C c, N) -> QVariant { return c.m_back; }, &setColour},
            {u"ForeColor", kStyled & ~bit(Kind::Button),
             [](C c, N) -> QVariant { return c.m_fore; }, &setColour},
            {u"ScaleWidth", bit(Kind::Panel),
             [](C c, N) -> QVariant {
                 // The inner width, without the border: a box 102 pixels wide with a one-pixel
                 // line gives 100, or 1500 twips. The unit is the box's own, not that of the
                 // container it stands in, which governs Width.
                 const int px = c.m_widget->contentsRect().width();
                 return c.pictureBox()->pixelUnits ? px : px * kTwipsPerPixel;
             },
             nullptr},
            {u"ScaleHeight", bit(Kind::Panel),
             [](C c, N) -> QVariant {
                 const int px = c.m_widget->contentsRect().height();
                 return c.pictureBox()->pixelUnits ? px : px * kTwipsPerPixel;
             },
             nullptr},
            {u"SelStart", bit(Kind::TextBox),
             [](C c, N) -> QVariant {
                 // With nothing selected, the cursor's place is the start.
                 QLineEdit* e = line(c);
                 return e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
             },
             &setSelection},
            {u"SelLength", bit(Kind::TextBox),
             [](C c, N) -> QVariant { return int(line(c)->selectedText().size()); }, &setSelection},
            {u"ListCount", bit(Kind::ListBox),
             [](C c, N) -> QVariant { return static_cast<QListWidget*>(c.m_widget)->count(); },
             nullptr},
            {u"FontName", kStyled, &getFont, &setFont},
            {u"FontSize", kStyled, &getFont, &setFont},
            {u"FontBold", kStyled, &getFont, &setFont},
        };
        // The table lives until the program ends, so the row references handed out by find() stay
        // valid.
        return table;
    }

    // Names must match exactly, including case. The kind is tested along with the name, so a
    // property of another kind counts as unknown.
    static const Row& find(const Control& c, const QString& name)
    {
        for (const Row& row : rows())
            if ((row.kinds & bit(c.m_kind)) && name == row.name)
                return row;
        noProperty();
    }
};

QVariant Control::get(const QString& property) const
{
    return Properties::find(*this, property).get(*this, property);
}

void Control::set(const QString& property, const QVariant& value)
{
    // The lookup comes first, so an unknown name and a read-only one both raise the error before
    // the control is touched.
    const Properties::Row& row = Properties::find(*this, property);
    if (!row.set)
        noProperty();
    row.set(*this, property, value);
}

} // namespace velmora::form
