#pragma once
// A small runtime of windows and controls built from tables: control arrays by name and
// index, places in twips, captions, tags, tab order, persistent picture boxes, and
// property access by name as the program's helpers use it.
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace velmora::form {

enum class Kind { Panel, Label, TextBox, Button, Timer, Browser, ListBox, CheckBox };

// Fifteen twips are one pixel at 96 dots per inch.
inline constexpr int kTwipsPerPixel = 15;
inline int twipsToPixels(int twips)
{
    return (twips + (twips >= 0 ? 7 : -7)) / kTwipsPerPixel;
}

// Type sizes in points become pixels at 96 dots per inch; at least one pixel.
inline int pointsToPixels(double points)
{
    return std::max(1, int(points * 96.0 / 72.0 + 0.5));
}
inline double pixelsToPoints(int pixels)
{
    return pixels * 72.0 / 96.0;
}

// Colours as the program stores them: 0x00BBGGRR, or 0x800000nn for system colour nn.
QColor toQColor(quint32 colour);
inline constexpr quint32 kWindowText = 0x80000008;  // system: window text
inline constexpr quint32 kButtonText = 0x80000012;  // system: button text, controls' default
inline constexpr quint32 kDefaultBack = 0x00E0E0E0; // the light grey of windows and panels
inline constexpr quint32 kWindowFore = 0x00C0C0C0;  // a window's own fore colour
inline constexpr quint32 kWhite = 0x00FFFFFF;       // text and list boxes
inline constexpr quint32 kBlack = 0x00000000;       // text box text

struct Font {
    QString name = QStringLiteral("宋体");
    double size = 9; // points
    bool bold = false;
    int charset = 134; // GB2312
};
// The font as drawn: its pixel size follows from the points at 96 dots per inch, so the
// design sizes hold on any screen.
QFont toQFont(const Font& f);
// Maps the design face "宋体" onto an installed Song-style face.
void installFontSubstitutes();

struct ControlSpec {
    QString name{};
    int index = -1; // -1: not a member of a control array
    Kind kind = Kind::Label;
    QString container{};                          // "" for the window, else "Name" or "Name(i)"
    int left = 0, top = 0, width = 0, height = 0; // twips
    int tab = -1;
    QString text{};
    std::optional<quint32> back{};
    std::optional<quint32> fore{};
    std::optional<Font> font{};
    bool visible = true;
    bool enabled = true;
    QString tag{};
    Qt::Alignment align = Qt::AlignLeft;
    bool graphical = false;  // buttons: paint the face in the back colour
    bool pixelUnits = false; // panels: inner coordinate unit is the pixel
    int interval = 0;        // timers, ms
};

struct WindowSpec {
    QString name{};
    QString caption{};
    int innerWidth = 0, innerHeight = 0; // twips
    quint32 back = kDefaultBack;
    quint32 fore = kWindowFore;
    Font font{};
    bool minimizeButton = true;
};

class Form;

// A picture-box panel: flat single-line border, persistent drawing kept in an image
// that the panel repaints itself.
class PictureBox : public QFrame {
    Q_OBJECT
public:
    explicit PictureBox(QWidget* parent);
    // The persistent drawing surface, the size of the inner area; transparent where
    // nothing was drawn so the back colour shows.
    QImage& canvas();
    void setBackColour(const QColor& c);
    // The inner area, parent of the box's controls: places count from its corner and
    // controls are clipped to it.
    QWidget* client() const { return m_client; }
    // Drawing state that stays on the box (pen position, width, colours, fill).
    double currentX = 0, currentY = 0;
    int drawWidth = 1;
    quint32 foreColor = kWindowText;
    quint32 fillColor = 0;
    int fillStyle = 1; // 0 solid, 1 transparent
    // Points of the text printed on the box; 0 until set: the box's own font size. Kept
    // apart from the widget's font so that the controls inside keep theirs.
    double fontSize = 0;
    bool pixelUnits = false;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QImage m_canvas;
    QColor m_back;
    QWidget* m_client;
};

class Control : public QObject {
    Q_OBJECT
public:
    Control(Form& form, const ControlSpec& spec, QWidget* widget, QTimer* timer);

    const QString& name() const { return m_name; }
    bool isArrayMember() const { return m_index >= 0; }
    int index() const; // raises "not an array" for a single control
    Kind kind() const { return m_kind; }
    QWidget* widget() const { return m_widget; }
    QTimer* timer() const { return m_timer; }
    PictureBox* pictureBox() const;
    // "Name(i)" or "Name".
    QString key() const;

    // Property access by name; a property the control lacks raises error 438.
    QVariant get(const QString& property) const;
    void set(const QString& property, const QVariant& value);

    QString caption() const { return get(QStringLiteral("Caption")).toString(); }
    void setCaption(const QString& s) { set(QStringLiteral("Caption"), s); }
    QString text() const { return get(QStringLiteral("Text")).toString(); }
    void setText(const QString& s) { set(QStringLiteral("Text"), s); }
    QString tag() const { return m_tag; }
    void setTag(const QString& s) { m_tag = s; }
    bool isVisible() const { return get(QStringLiteral("Visible")).toBool(); }
    void setVisible(bool v) { set(QStringLiteral("Visible"), v); }
    bool isEnabled() const { return get(QStringLiteral("Enabled")).toBool(); }
    void setEnabled(bool v) { set(QStringLiteral("Enabled"), v); }
    void setFocus();

signals:
    void clicked(int index);
    void timerTick();
    void documentComplete();
    void captionChanged(const QString& caption);

private:
    void autoSize();
    void applyColours();
    int toUnits(int px) const { return m_pixelContainer ? px : px * kTwipsPerPixel; }
    int fromUnits(int v) const { return m_pixelContainer ? v : twipsToPixels(v); }

    QString m_name;
    int m_index;
    Kind m_kind;
    QWidget* m_widget;
    QTimer* m_timer;
    QString m_tag;
    int m_tab;
    bool m_pixelContainer = false;
    bool m_graphical = false;
    quint32 m_back = kDefaultBack;
    quint32 m_fore = kButtonText;
    int m_interval = 0;
    bool m_timerEnabled = true;
    friend class Form;
    friend struct Properties; // the property table (properties.cpp)
};

// A window built from a table.
class Form : public QWidget {
    Q_OBJECT
public:
    Form(const WindowSpec& window, const std::vector<ControlSpec>& controls,
         QWidget* parent = nullptr);
    ~Form() override;

    // The collection of all controls, in creation order.
    const std::vector<std::unique_ptr<Control>>& controls() const { return m_controls; }
    // A control by name and index (-1: a single control); raises error 340 when absent.
    Control& at(const QString& name, int index = -1) const;
    Control* find(const QString& name, int index = -1) const;
    // Adds a control at run time (the window's collection grows).
    Control& addControl(const ControlSpec& spec);

    QString caption() const { return windowTitle(); }
    void setCaption(const QString& s);
    // Puts the window in the middle of the available screen area (placeOnScreen).
    void centreOnScreen();
    // Centres on another window.
    void centreOn(const QWidget* owner);
    // The focus goes to the control with the lowest tab place that can take it.
    void focusFirst();

protected:
    void showEvent(QShowEvent* e) override;

private:
    QWidget* containerWidget(const QString& container) const;
    void applyTabOrder();
    // Screen readers meet the window as a sighted user does (reading.cpp).
    void prepareReading();

    bool m_shownOnce = false;
    std::vector<std::unique_ptr<Control>> m_controls;
};

// Where a window's frame of this size goes on the available screen area: centred where it
// fits; where it does not, moved just enough that its top-left corner, so its top edge and
// title bar, stays on the area (a window whose title bar is off the screen cannot be moved
// back). Logical pixels, as Qt gives screens under any scale factor.
QPoint placeOnScreen(const QRect& available, const QSize& frame);

// The program's main window, walked by the helpers that act on "the main window".
Form* mainForm();
void setMainForm(Form* f);

// The application icon: the PNGs of io.velmora.Tool compiled in, each read when first shown.
QIcon appIcon();

} // namespace velmora::form
