#include "form/form.h"

#include "core/runtime_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace velmora::form {

QColor toQColor(quint32 c)
{
    if (c & 0x80000000u) {
        // The few system colours the program uses, as a classic desktop paints them.
        switch (c & 0xFF) {
        case 0x05: return QColor(255, 255, 255); // window background
        case 0x06: return QColor(0, 0, 0);       // window frame
        case 0x08: return QColor(0, 0, 0);       // window text
        case 0x0D: return QColor(0, 120, 215);   // highlight
        case 0x0E: return QColor(255, 255, 255); // highlight text
        case 0x0F: return QColor(240, 240, 240); // button face
        case 0x10: return QColor(160, 160, 160); // button shadow
        case 0x11: return QColor(109, 109, 109); // grey text
        case 0x12: return QColor(0, 0, 0);       // button text
        default: return QColor(0, 0, 0);
        }
    }
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

QFont toQFont(const Font& f)
{
    installFontSubstitutes();
    QFont q(f.name);
    q.setPixelSize(std::max(1, int(f.size * 96.0 / 72.0 + 0.5)));
    q.setBold(f.bold);
    q.setStyleStrategy(QFont::PreferAntialias);
    return q;
}

void installFontSubstitutes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // "宋体" is a Song (Ming) face; these are the ones a Linux desktop carries.
    QFont::insertSubstitutions(
        QStringLiteral("宋体"),
        {QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
         QStringLiteral("AR PL SungtiL GB"), QStringLiteral("Noto Serif CJK SC"),
         QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
}

// ---------------------------------------------------------------- PictureBox

PictureBox::PictureBox(QWidget* parent) : QFrame(parent), m_client(new QWidget(this))
{
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    m_client->setFocusPolicy(Qt::NoFocus);
    m_client->setGeometry(contentsRect());
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::black); // the border line
    setPalette(p);
    setBackColour(QColor(224, 224, 224));
}

QImage& PictureBox::canvas()
{
    const QSize want = contentsRect().size().expandedTo(QSize(1, 1));
    if (m_canvas.size() != want) {
        // Growing keeps what was drawn, as the persistent image of a box does.
        QImage next(want, QImage::Format_ARGB32_Premultiplied);
        next.fill(Qt::transparent);
        if (!m_canvas.isNull()) {
            QPainter p(&next);
            p.drawImage(0, 0, m_canvas);
        }
        m_canvas = std::move(next);
    }
    return m_canvas;
}

void PictureBox::setBackColour(const QColor& c)
{
    m_back = c;
    update();
}

void PictureBox::paintEvent(QPaintEvent* e)
{
    {
        QPainter p(this);
        p.fillRect(rect(), m_back);
        if (!m_canvas.isNull())
            p.drawImage(contentsRect().topLeft(), m_canvas);
    }
    QFrame::paintEvent(e);
}

void PictureBox::resizeEvent(QResizeEvent* e)
{
    QFrame::resizeEvent(e);
    m_client->setGeometry(contentsRect());
    if (!m_canvas.isNull())
        canvas();
}

// ---------------------------------------------------------------- Control

Control::Control(Form& form, const ControlSpec& spec, QWidget* widget, QTimer* timer)
    : QObject(&form), m_form(form), m_name(spec.name), m_index(spec.index), m_kind(spec.kind),
      m_widget(widget), m_timer(timer), m_tag(spec.tag), m_tab(spec.tab),
      m_graphical(spec.graphical)
{}

int Control::index() const
{
    if (m_index < 0)
        err::raise(err::NotAnArray);
    return m_index;
}

PictureBox* Control::pictureBox() const
{
    return qobject_cast<PictureBox*>(m_widget);
}

QString Control::key() const
{
    return m_index < 0 ? m_name : QStringLiteral("%1(%2)").arg(m_name).arg(m_index);
}

void Control::noProperty() const
{
    err::raise(err::NoSuchProperty);
}

void Control::setFocus()
{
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
        p.setColor(m_kind == Kind::ListBox ? QPalette::Base : QPalette::Window, back);
        p.setColor(m_kind == Kind::ListBox ? QPalette::Text : QPalette::WindowText, fore);
        m_widget->setPalette(p);
        m_widget->setAutoFillBackground(m_kind == Kind::CheckBox);
        break;
    }
    default: break;
    }
}

QVariant Control::get(const QString& prop) const
{
    const Kind k = m_kind;
    if (prop == u"Name")
        return m_name;
    if (prop == u"Index")
        return index();
    if (prop == u"Tag")
        return m_tag;
    if (prop == u"Enabled")
        return m_timer ? m_timerEnabled : m_widget->isEnabled();
    if (k == Kind::Timer) {
        if (prop == u"Interval")
            return m_interval;
        noProperty();
    }
    if (prop == u"Visible")
        return !m_widget->isHidden();
    if (prop == u"Left")
        return toUnits(m_widget->x());
    if (prop == u"Top")
        return toUnits(m_widget->y());
    if (prop == u"Width")
        return toUnits(m_widget->width());
    if (prop == u"Height")
        return toUnits(m_widget->height());
    if (prop == u"TabIndex")
        return m_tab;
    if (prop == u"Caption") {
        if (auto* l = qobject_cast<QLabel*>(m_widget))
            return l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(m_widget))
            return b->text();
        noProperty();
    }
    if (prop == u"Text") {
        if (auto* e = qobject_cast<QLineEdit*>(m_widget))
            return e->text();
        if (auto* lw = qobject_cast<QListWidget*>(m_widget))
            return lw->currentItem() ? lw->currentItem()->text() : QString();
        noProperty();
    }
    if (prop == u"Value") {
        if (auto* c = qobject_cast<QCheckBox*>(m_widget))
            return int(c->checkState() == Qt::Checked            ? 1
                       : c->checkState() == Qt::PartiallyChecked ? 2
                                                                 : 0);
        if (k == Kind::Button)
            return false;
        noProperty();
    }
    if (prop == u"BackColor") {
        if (k == Kind::Browser)
            noProperty();
        return m_back;
    }
    if (prop == u"ForeColor") {
        if (k == Kind::Browser || k == Kind::Button)
            noProperty();
        return m_fore;
    }
    if (prop == u"ScaleWidth" || prop == u"ScaleHeight") {
        if (k != Kind::Panel)
            noProperty();
        const QSize inner = m_widget->contentsRect().size();
        const int px = prop == u"ScaleWidth" ? inner.width() : inner.height();
        return pictureBox()->pixelUnits ? px : px * kTwipsPerPixel;
    }
    if (prop == u"SelStart" || prop == u"SelLength") {
        auto* e = qobject_cast<QLineEdit*>(m_widget);
        if (!e)
            noProperty();
        if (prop == u"SelStart")
            return e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
        return int(e->selectedText().size());
    }
    if (prop == u"ListCount") {
        auto* lw = qobject_cast<QListWidget*>(m_widget);
        if (!lw)
            noProperty();
        return lw->count();
    }
    if (prop == u"FontName" || prop == u"FontSize" || prop == u"FontBold") {
        if (k == Kind::Browser)
            noProperty();
        const QFont f = m_widget->font();
        if (prop == u"FontName")
            return f.family();
        if (prop == u"FontSize")
            return f.pixelSize() * 72.0 / 96.0;
        return f.bold();
    }
    noProperty();
}

void Control::set(const QString& prop, const QVariant& v)
{
    const Kind k = m_kind;
    if (prop == u"Tag") {
        m_tag = v.toString();
        return;
    }
    if (prop == u"Enabled") {
        if (m_timer) {
            m_timerEnabled = v.toBool();
            if (m_timerEnabled && m_interval > 0)
                m_timer->start(m_interval);
            else
                m_timer->stop();
        } else {
            m_widget->setEnabled(v.toBool());
        }
        return;
    }
    if (k == Kind::Timer) {
        if (prop == u"Interval") {
            bool ok = false;
            const int ms = v.toInt(&ok);
            if (!ok || ms < 0)
                err::raise(err::InvalidCall);
            m_interval = ms;
            // An interval of 0 stops the timer.
            if (ms == 0)
                m_timer->stop();
            else if (m_timerEnabled)
                m_timer->start(ms);
            return;
        }
        noProperty();
    }
    if (prop == u"Visible") {
        m_widget->setVisible(v.toBool());
        return;
    }
    if (prop == u"Left" || prop == u"Top" || prop == u"Width" || prop == u"Height") {
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (!ok)
            err::raise(err::TypeMismatch);
        if ((prop == u"Width" || prop == u"Height") && d < 0)
            err::raise(err::InvalidCall);
        const int px = fromUnits(int(d));
        QRect g = m_widget->geometry();
        if (prop == u"Left")
            g.moveLeft(px);
        else if (prop == u"Top")
            g.moveTop(px);
        else if (prop == u"Width")
            g.setWidth(px);
        else
            g.setHeight(px);
        m_widget->setGeometry(g);
        return;
    }
    if (prop == u"Caption") {
        if (auto* l = qobject_cast<QLabel*>(m_widget)) {
            l->setText(v.toString());
            l->setAccessibleName(v.toString());
            autoSize();
            return;
        }
        if (auto* b = qobject_cast<QAbstractButton*>(m_widget)) {
            b->setText(v.toString());
            return;
        }
        noProperty();
    }
    if (prop == u"Text") {
        if (auto* e = qobject_cast<QLineEdit*>(m_widget)) {
            e->setText(v.toString());
            return;
        }
        noProperty();
    }
    if (prop == u"Value") {
        if (auto* c = qobject_cast<QCheckBox*>(m_widget)) {
            bool ok = false;
            const int n = v.toInt(&ok);
            if (!ok)
                err::raise(err::TypeMismatch);
            if (n < 0 || n > 2)
                err::raise(err::InvalidCall);
            c->setTristate(n == 2);
            c->setCheckState(n == 0 ? Qt::Unchecked : n == 1 ? Qt::Checked : Qt::PartiallyChecked);
            return;
        }
        if (auto* b = qobject_cast<QPushButton*>(m_widget)) {
            // Setting a command button's value to true clicks it.
            if (v.toBool())
                b->click();
            return;
        }
        noProperty();
    }
    if (prop == u"BackColor" || prop == u"ForeColor") {
        if (k == Kind::Browser || (k == Kind::Button && prop == u"ForeColor"))
            noProperty();
        bool ok = false;
        const qlonglong n = v.toLongLong(&ok);
        if (!ok)
            err::raise(err::TypeMismatch);
        (prop == u"BackColor" ? m_back : m_fore) = quint32(n);
        applyColours();
        return;
    }
    if (prop == u"SelStart" || prop == u"SelLength") {
        auto* e = qobject_cast<QLineEdit*>(m_widget);
        if (!e)
            noProperty();
        const int n = v.toInt();
        if (n < 0)
            err::raise(err::InvalidCall);
        if (prop == u"SelStart") {
            e->setCursorPosition(std::min(n, int(e->text().size())));
        } else {
            const int start = e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
            e->setSelection(start, std::min(n, int(e->text().size()) - start));
        }
        return;
    }
    if (prop == u"FontName" || prop == u"FontSize" || prop == u"FontBold") {
        if (k == Kind::Browser)
            noProperty();
        QFont f = m_widget->font();
        if (prop == u"FontName")
            f.setFamily(v.toString());
        else if (prop == u"FontSize")
            f.setPixelSize(std::max(1, int(v.toDouble() * 96.0 / 72.0 + 0.5)));
        else
            f.setBold(v.toBool());
        m_widget->setFont(f);
        autoSize();
        return;
    }
    noProperty();
}

// ---------------------------------------------------------------- Form

namespace {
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
    : QWidget(parent, Qt::Window), m_name(w.name), m_back(w.back)
{
    installFontSubstitutes();
    setObjectName(w.name);
    // Fixed single border: a title with the system menu, minimise (when wanted) and close.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                            Qt::MSWindowsFixedSizeDialogHint;
    if (w.minimizeButton)
        flags |= Qt::WindowMinimizeButtonHint;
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
    applyTabOrder();
}

Form::~Form()
{
    if (g_main == this)
        g_main = nullptr;
}

QWidget* Form::containerWidget(const QString& container) const
{
    if (container.isEmpty())
        return const_cast<Form*>(this);
    const qsizetype open = container.indexOf(u'(');
    Control* c = open < 0 ? find(container)
                          : find(container.left(open),
                                 container.mid(open + 1, container.size() - open - 2).toInt());
    if (!c || !c->widget())
        err::raise(err::ObjectRequired);
    if (PictureBox* box = c->pictureBox())
        return box->client();
    return c->widget();
}

Control* Form::find(const QString& name, int index) const
{
    for (const auto& c : m_controls)
        if (c->m_name == name && c->m_index == index)
            return c.get();
    return nullptr;
}

Control& Form::at(const QString& name, int index) const
{
    if (Control* c = find(name, index))
        return *c;
    err::raise(err::ControlArrayElementMissing);
}

void Form::setCaption(const QString& s)
{
    setWindowTitle(s);
    setAccessibleName(s);
}

Control& Form::addControl(const ControlSpec& spec)
{
    QWidget* parent = containerWidget(spec.container);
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
        widget->setObjectName(c.key());
        if (auto* box = qobject_cast<PictureBox*>(widget))
            box->client()->setObjectName(c.key());
        widget->setGeometry(px);
        if (spec.font)
            widget->setFont(toQFont(*spec.font));
        if (spec.back)
            c.m_back = *spec.back;
        else if (spec.kind == Kind::TextBox || spec.kind == Kind::ListBox)
            c.m_back = 0x00FFFFFF;
        else
            c.m_back = 0x00E0E0E0;
        if (spec.fore)
            c.m_fore = *spec.fore;
        else if (spec.kind == Kind::Panel)
            c.m_fore = kWindowText;
        else if (spec.kind == Kind::TextBox)
            c.m_fore = 0x00000000;
        else
            c.m_fore = 0x80000012; // the default text colour of controls
        c.applyColours();
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            l->setText(spec.text);
            l->setAccessibleName(spec.text);
            c.autoSize();
        } else if (auto* b = qobject_cast<QAbstractButton*>(widget)) {
            b->setText(spec.text);
            connect(b, &QAbstractButton::clicked, &c, [&c] { emit c.clicked(c.m_index); });
        } else if (auto* e = qobject_cast<QLineEdit*>(widget)) {
            e->setText(spec.text);
        } else if (spec.kind == Kind::Panel || spec.kind == Kind::Browser) {
            widget->setAccessibleName(c.key());
        }
        widget->setEnabled(spec.enabled);
        widget->setVisible(spec.visible);
        // Labels are drawn on their container itself, beneath every windowed control.
        if (spec.kind == Kind::Label)
            widget->lower();
    }
    if (timer) {
        c.m_timerEnabled = spec.enabled;
        c.m_interval = spec.interval;
        connect(timer, &QTimer::timeout, &c, [&c] { emit c.timerTick(); });
        if (spec.enabled && spec.interval > 0)
            timer->start(spec.interval);
    }
    m_controls.push_back(std::move(ctl));
    return c;
}

void Form::applyTabOrder()
{
    std::vector<Control*> order;
    for (const auto& c : m_controls)
        if (c->widget() && c->m_tab >= 0 && c->widget()->focusPolicy() != Qt::NoFocus)
            order.push_back(c.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const Control* a, const Control* b) { return a->m_tab < b->m_tab; });
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1]->widget(), order[i]->widget());
}

void Form::focusFirst()
{
    Control* first = nullptr;
    for (const auto& c : m_controls) {
        QWidget* w = c->widget();
        if (!w || c->m_tab < 0 || w->focusPolicy() == Qt::NoFocus || !w->isEnabled() ||
            w->isHidden())
            continue;
        if (!first || c->m_tab < first->m_tab)
            first = c.get();
    }
    if (first)
        first->widget()->setFocus(Qt::OtherFocusReason);
}

void Form::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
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
    const QRect avail = s->availableGeometry();
    const QSize frame = frameGeometry().size();
    move(avail.x() + (avail.width() - frame.width()) / 2,
         avail.y() + (avail.height() - frame.height()) / 2);
}

void Form::centreOn(const QWidget* owner)
{
    if (!owner) {
        centreOnScreen();
        return;
    }
    const QRect o = owner->frameGeometry();
    const QSize frame = frameGeometry().size();
    move(o.x() + (o.width() - frame.width()) / 2, o.y() + (o.height() - frame.height()) / 2);
}

QIcon appIcon()
{
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(47, 111, 214));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(2, 2, 60, 60, 10, 10);
    p.setBrush(Qt::white);
    p.drawRect(12, 38, 8, 14);
    p.drawRect(26, 28, 8, 24);
    p.setBrush(QColor(255, 211, 77));
    p.drawRect(40, 16, 8, 36);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawPolyline(QPolygon({QPoint(10, 30), QPoint(24, 20), QPoint(34, 24), QPoint(52, 10)}));
    p.end();
    return QIcon(pm);
}

} // namespace velmora::form
