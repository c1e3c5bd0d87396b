/*
 * Gives the widgets and timers of a form one common face: a name, an optional array index, focus,
 * size and colours. A control holds a widget or a timer, so methods that touch the widget check
 * for null first. The form fills in the colours after construction and then calls applyColours(),
 * which translates them into whatever the kind of widget understands.
 */
#include "form/form.h"

#include "core/runtime_error.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPalette>
#include <algorithm>

namespace velmora::form {

Control::Control(Form& form, const ControlSpec& spec, QWidget* widget, QTimer* timer)
    : QObject(&form), m_name(spec.name), m_index(spec.index), m_kind(spec.kind), m_widget(widget),
      m_timer(timer), m_tag(spec.tag), m_tab(spec.tab), m_graphical(spec.graphical)
{}

// A negative index marks a control that belongs to no array; asking for its index is an error, not
// -1.
int Control::index() const
{
    if (m_index < 0)
        err::raise(err::NotAnArray);
    return m_index;
}

// Null for other widgets and for a control without one, so callers also use it as a test of type.
PictureBox* Control::pictureBox() const
{
    return qobject_cast<PictureBox*>(m_widget);
}

QString Control::key() const
{
    // The "name(2)" form is the one in which a ControlSpec names an array element as its
    // container.
    return m_index < 0 ? m_name : QStringLiteral("%1(%2)").arg(m_name).arg(m_index);
}

void Control::setFocus()
{
    // Timers, labels and disabled controls cannot take the focus, and asking for it raises instead
    // of being ignored.
    if (!m_widget || m_widget->focusPolicy() == Qt::NoFocus || !m_widget->isEnabled())
        err::raise(err::InvalidCall);
    m_widget->setFocus(Qt::OtherFocusReason);
}

void Control::autoSize()
{
    auto* label = qobject_cast<QLabel*>(m_widget);
    if (!label)
        return;
    const QFontMetrics fm(label->font());
    const QStringList lines = label->text().split(u'\n');
    int w = 0;
    for (const QString& line : lines)
        w = std::max(w, fm.horizontalAdvance(line));
    // One line is as high as the font's pixel size, as the design face draws it.
    const int lineHeight = std::max(1, label->font().pixelSize());
    // Empty text still splits into one line, so the label never shrinks below 1 pixel each way.
    // Three lines in a 12 pixel font are 36 high. pixelSize() is -1 for a font set in points,
    // hence the lower bound on the line height.
    label->resize(std::max(w, 1), lineHeight * int(lines.size()));
}

void Control::applyColours()
{
    if (!m_widget)
        return;
    const QColor back = toQColor(m_back);
    const QColor fore = toQColor(m_fore);
    switch (m_kind) {
    case Kind::Panel:
        pictureBox()->setBackColour(back);
        // The picture box takes its fore colour in the form's own colour type, unconverted.
        pictureBox()->foreColor = m_fore;
        break;
    case Kind::Label: {
        QPalette p = m_widget->palette();
        p.setColor(QPalette::WindowText, fore);
        m_widget->setPalette(p);
        break;
    }
    case Kind::TextBox:
        m_widget->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2;"
                                               " border: 1px solid #000000; padding: 0px; }")
                                    .arg(back.name(), fore.name()));
        break;
    case Kind::Button:
        // Other buttons keep the style's look and ignore both colours; a graphical one takes just
        // the back colour.
        if (m_graphical)
            m_widget->setStyleSheet(
                QStringLiteral("QPushButton { background-color: %1; border: 1px solid #404040;"
                               " border-top-color: #ffffff; border-left-color: #ffffff; }"
                               "QPushButton:pressed { border: 1px solid #404040; }"
                               "QPushButton:disabled { color: #a0a0a0; }"
                               "QPushButton:focus { outline: 1px dotted #000000; }")
                    .arg(back.name()));
        break;
    case Kind::ListBox:
    case Kind::CheckBox: {
        QPalette p = m_widget->palette();
        // A list paints its items with Base and Text, a check box its surface with Window and
        // WindowText.
        p.setColor(m_kind == Kind::ListBox ? QPalette::Base : QPalette::Window, back);
        p.setColor(m_kind == Kind::ListBox ? QPalette::Text : QPalette::WindowText, fore);
        m_widget->setPalette(p);
        // Without this the check box would let its parent show through instead of painting its
        // back colour.
        m_widget->setAutoFillBackground(m_kind == Kind::CheckBox);
        break;
    }
    default: break;
    }
}

} // namespace velmora::form
