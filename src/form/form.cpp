/*
 * Builds a window from data: the constructor sets frame, colours and font from a WindowSpec, then
 * turns each ControlSpec into a Qt widget or timer wrapped in a Control. A child names its
 * container by text, which is looked up among the controls added so far, so containers must come
 * first in the list. Once all exist, the tab order is linked, and the first show gives the focus
 * to the lowest tab position. One form can be registered as the main form.
 */
#include "form/form.h"

#include "core/runtime_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace velmora::form {

namespace {
// A plain pointer without ownership; the destructor of the form it points to resets it.
Form* g_main = nullptr;
}

Form* mainForm()
{
    return g_main;
}
void setMainForm(Form* f)
{
    g_main = f;
}

Form::Form(const WindowSpec& w, const std::vector<ControlSpec>& controls, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    installFontSubstitutes();
    setObjectName(w.name);
    // Fixed single border: a title with the system menu, minimise (when wanted) and close.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                            Qt::MSWindowsFixedSizeDialogHint;
    if (w.minimizeButton)
        flags |= Qt::WindowMinimizeButtonHint;
    // Done before the window is shown, because setWindowFlags() hides a visible one.
    setWindowFlags(flags);
    setFixedSize(twipsToPixels(w.innerWidth), twipsToPixels(w.innerHeight));
    setWindowTitle(w.caption);
    setAccessibleName(w.caption);
    setWindowIcon(appIcon());
    QPalette p = palette();
    p.setColor(QPalette::Window, toQColor(w.back));
    p.setColor(QPalette::WindowText, toQColor(w.fore));
    setPalette(p);
    setAutoFillBackground(true);
    setFont(toQFont(w.font));
    for (const ControlSpec& spec : controls)
        addControl(spec);
    // Has to wait for the loop above: the tab order follows the tab numbers, not the order of
    // creation.
    applyTabOrder();
    prepareReading();
}

Form::~Form()
{
    if (g_main == this)
        g_main = nullptr;
}

QWidget* Form::containerWidget(const QString& container) const
{
    // No container means the form itself; the cast is needed because a new child requires a
    // non-const parent.
    if (container.isEmpty())
        return const_cast<Form*>(this);
    // Takes "Box(12)" apart: the bracket is at 3 and the size is 7, so 7 - 3 - 2 = 2 characters
    // from position 4 give the index 12.
    const qsizetype open = container.indexOf(u'(');
    Control* c = open < 0 ? find(container)
                          : find(container.left(open),
                                 container.mid(open + 1, container.size() - open - 2).toInt());
    // Raises for a container that is not there yet and for a timer, which has no widget to hold
    // children.
    if (!c || !c->widget())
        err::raise(err::ObjectRequired);
    // Children of a picture box belong in its client widget, not in the box itself.
    if (PictureBox* box = c->pictureBox())
        return box->client();
    return c->widget();
}

Control* Form::find(const QString& name, int index) const
{
    // Name and index must both match, so an array element is not found by its name alone.
    for (const auto& c : m_controls)
        if (c->m_name == name && c->m_index == index)
            return c.get();
    return nullptr;
}

Control& Form::at(const QString& name, int index) const
{
    if (Control* c = find(name, index))
        return *c;
    // raise() does not return, so no value is needed after it.
    err::raise(err::ControlArrayElementMissing);
}

void Form::setCaption(const QString& s)
{
    setWindowTitle(s);
    setAccessibleName(s);
}

Control& Form::addControl(const ControlSpec& spec)
{
    // Resolved before anything is created, so a bad container name raises and leaves no half-made
    // control behind.
    QWidget* parent = containerWidget(spec.container);
    // The control is looked up as well as its widget, because the unit setting read further down
    // belongs to the picture box and not to the client widget.
    const Control* containerCtl = nullptr;
    if (!spec.container.isEmpty()) {
        const qsizetype open = spec.container.indexOf(u'(');
        containerCtl =
            open < 0 ? find(spec.container)
                     : find(spec.container.left(open),
                            spec.container.mid(open + 1, spec.container.size() - open - 2).toInt());
    }
    QWidget* widget = nullptr;
    QTimer* timer = nullptr;
    const QRect px(twipsToPixels(spec.left), twipsToPixels(spec.top), twipsToPixels(spec.width),
                   twipsToPixels(spec.height));
    switch (spec.kind) {
    case Kind::Panel: {
        auto* box = new PictureBox(parent);
        box->pixelUnits = spec.pixelUnits;
        box->setFocusPolicy(Qt::StrongFocus);
        widget = box;
        break;
    }
    case Kind::Label: {
        auto* l = new QLabel(parent);
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(spec.align | Qt::AlignTop);
        // Keeps labels out of the tab order and of focusFirst(), which both skip this policy.
        l->setFocusPolicy(Qt::NoFocus);
        l->setAutoFillBackground(false);
        l->setAttribute(Qt::WA_TranslucentBackground);
        l->setMargin(0);
        l->setIndent(0);
        widget = l;
        break;
    }
    case Kind::TextBox: {
        auto* e = new QLineEdit(parent);
        // Lifts QLineEdit's default limit of 32767 characters, which would cut longer text.
        e->setMaxLength(std::numeric_limits<int>::max());
        e->setFrame(false);
        e->setFocusPolicy(Qt::StrongFocus);
        widget = e;
        break;
    }
    case Kind::Button: {
        auto* b = new QPushButton(parent);
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setFocusPolicy(Qt::StrongFocus);
        widget = b;
        break;
    }
    case Kind::CheckBox: {
        auto* c = new QCheckBox(parent);
        c->setFocusPolicy(Qt::StrongFocus);
        widget = c;
        break;
    }
    case Kind::ListBox: {
        auto* lw = new QListWidget(parent);
        lw->setFocusPolicy(Qt::StrongFocus);
        widget = lw;
        break;
    }
    case Kind::Browser: {
        // The engine is put in later by whoever shows a page; until then an empty host.
        auto* host = new QWidget(parent);
        host->setFocusPolicy(Qt::StrongFocus);
        widget = host;
        break;
    }
    case Kind::Timer:
        // The timer is a child of the form and is not started until its signal is connected.
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        break;
    }
    auto ctl = std::make_unique<Control>(*this, spec, widget, timer);
    Control& c = *ctl;
    c.m_pixelContainer =
        containerCtl ? (containerCtl->pictureBox() && containerCtl->pictureBox()->pixelUnits)
                     : true; // the window's inner unit is the pixel
    if (widget) {
        // Gives array elements distinct object names, such as "Box(0)" and "Box(1)"; a picture box
        // shares its name with its client.
        widget->setObjectName(c.key());
        if (auto* box = qobject_cast<PictureBox*>(widget))
            box->client()->setObjectName(c.key());
        widget->setGeometry(px);
        if (spec.font)
            widget->setFont(toQFont(*spec.font));
        // A colour in the spec wins; otherwise text and list boxes are white and the other kinds
        // take the default back colour.
        if (spec.back)
            c.m_back = *spec.back;
        else if (spec.kind == Kind::TextBox || spec.kind == Kind::ListBox)
            c.m_back = kWhite;
        else
            c.m_back = kDefaultBack;
        if (spec.fore)
            c.m_fore = *spec.fore;
        else if (spec.kind == Kind::Panel)
            c.m_fore = kWindowText;
        else if (spec.kind == Kind::TextBox)
            c.m_fore = kBlack;
        else
            c.m_fore = kButtonText;
        // Needs both colours, so it comes after the two choices above.
        c.applyColours();
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            l->setText(spec.text);
            l->setAccessibleName(spec.text);
            // Measures with the label's font and text, so both must be set by now. It replaces the
            // width and height from the spec, while the position stays.
            c.autoSize();
        } else if (auto* b = qobject_cast<QAbstractButton*>(widget)) {
            b->setText(spec.text);
            // The lambda may hold a reference to c because the control lives on the heap and does
            // not move when m_controls grows. With c as context the connection ends when the
            // control does.
            connect(b, &QAbstractButton::clicked, &c, [&c] { emit c.clicked(c.m_index); });
        } else if (auto* e = qobject_cast<QLineEdit*>(widget)) {
            e->setText(spec.text);
        }
        widget->setEnabled(spec.enabled);
        widget->setVisible(spec.visible);
        // Labels are drawn on their container itself, beneath every windowed control.
        if (spec.kind == Kind::Label)
            widget->lower();
    }
    if (timer) {
        c.m_timerEnabled = spec.enabled;
        // Both values are stored even if the timer stays idle. An interval of 0 means no ticks
        // here, whereas a started QTimer would fire on each pass of the event loop.
        c.m_interval = spec.interval;
        connect(timer, &QTimer::timeout, &c, [&c] { emit c.timerTick(); });
        if (spec.enabled && spec.interval > 0)
            timer->start(spec.interval);
    }
    // Only the pointer moves, so the reference c stays valid for the lambdas and the caller.
    m_controls.push_back(std::move(ctl));
    return c;
}

void Form::applyTabOrder()
{
    std::vector<Control*> order;
    for (const auto& c : m_controls)
        if (c->widget() && c->m_tab >= 0 && c->widget()->focusPolicy() != Qt::NoFocus)
            order.push_back(c.get());
    // Stable, so that controls with equal tab numbers keep the order in which they were added.
    std::stable_sort(order.begin(), order.end(),
                     [](const Control* a, const Control* b) { return a->m_tab < b->m_tab; });
    // Links neighbours in a chain: for A, B, C it sets A to B, then B to C.
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1]->widget(), order[i]->widget());
}

void Form::focusFirst()
{
    Control* first = nullptr;
    for (const auto& c : m_controls) {
        QWidget* w = c->widget();
        // Tests isHidden() and not isVisible(), since the latter is also false for a child whose
        // parent is not shown yet.
        if (!w || c->m_tab < 0 || w->focusPolicy() == Qt::NoFocus || !w->isEnabled() ||
            w->isHidden())
            continue;
        // The strict comparison lets the control added first win among equal tab numbers.
        if (!first || c->m_tab < first->m_tab)
            first = c.get();
    }
    if (first)
        first->widget()->setFocus(Qt::OtherFocusReason);
}

void Form::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Later shows leave the focus where the user had it.
    if (!m_shownOnce) {
        m_shownOnce = true;
        focusFirst();
    }
}

void Form::centreOnScreen()
{
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s)
        return;
    // Uses the frame size, title bar and border included, and the screen area free of task bars
    // and panels.
    move(placeOnScreen(s->availableGeometry(), frameGeometry().size()));
}

QPoint placeOnScreen(const QRect& available, const QSize& frame)
{
    const int x = available.x() + (available.width() - frame.width()) / 2;
    const int y = available.y() + (available.height() - frame.height()) / 2;
    // A 400 x 300 frame on a 1000 x 700 area at 0,0 goes to 300,200. One 1200 wide would start at
    // -100 and is held at 0, so that its top left corner stays on the screen.
    return {std::max(x, available.x()), std::max(y, available.y())};
}

void Form::centreOn(const QWidget* owner)
{
    if (!owner) {
        centreOnScreen();
        return;
    }
    const QRect o = owner->frameGeometry();
    const QSize frame = frameGeometry().size();
    // Centred on the owner's frame alone, without the limit that placeOnScreen() applies, so near
    // a screen edge part of the window may lie outside.
    move(o.x() + (o.width() - frame.width()) / 2, o.y() + (o.height() - frame.height()) / 2);
}

} // namespace velmora::form
