/*
 * Draws lines, text, circles and rectangles on the persistent image of a picture box. Each call
 * converts its coordinates to pixels, paints through a short-lived Canvas and then moves the box's
 * current position. Pen width, fill, font size and text colour are stored in the box and outlast
 * the call, so order matters: pic_line's width also applies to later outlines, and pic_yuan's fill
 * colours the inside of a later pic_fangkuai.
 */
#include "core/runtime_error.h"
#include "form/form.h"
#include "utility/mycode.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>
#include <limits>

namespace mycode {

namespace form = velmora::form;
namespace err = velmora::err;

namespace {

form::PictureBox& boxOf(Control& Pic)
{
    form::PictureBox* box = Pic.pictureBox();
    if (!box)
        err::raise(err::NoSuchProperty);
    return *box;
}

// A place in the box's scale as a pixel of its inner area.
double toPixels(const form::PictureBox& box, float v)
{
    const double px = box.pixelUnits ? double(v) : double(v) / form::kTwipsPerPixel;
    // Half the int range leaves room for sums of pixel values; NaN and infinities are refused here
    // too.
    if (!std::isfinite(px) || std::fabs(px) > double(std::numeric_limits<int>::max() / 2))
        err::raise(err::Overflow);
    // Halves go away from zero, so 2.5 becomes 3, unlike the pen width in pic_line, where 2.5
    // becomes 2.
    return std::round(px);
}

QPointF toPixels(const form::PictureBox& box, float x, float y)
{
    return {toPixels(box, x), toPixels(box, y)};
}

QPen outlinePen(const form::PictureBox& box, quint32 colour)
{
    QPen pen(form::toQColor(colour), box.drawWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    return pen;
}

// The inside as the box's fill style and fill colour give it.
QBrush fillBrush(const form::PictureBox& box)
{
    static const Qt::BrushStyle styles[] = {Qt::SolidPattern, Qt::NoBrush,         Qt::HorPattern,
                                            Qt::VerPattern,   Qt::BDiagPattern,    Qt::FDiagPattern,
                                            Qt::CrossPattern, Qt::DiagCrossPattern};
    const int s = box.fillStyle;
    // Checked before the table is indexed: a style outside 0 to 7 leaves the inside unpainted,
    // just as style 1 does.
    if (s < 0 || s > 7 || s == 1)
        return Qt::NoBrush;
    return QBrush(form::toQColor(box.fillColor), styles[s]);
}

// Drawing on the persistent image; the box repaints it from there.
struct Canvas {
    explicit Canvas(form::PictureBox& b) : box(b), painter(&b.canvas()) {}
    ~Canvas()
    {
        // The painter must finish before the repaint is requested, which is why callers keep each
        // Canvas in a scope of its own.
        painter.end();
        box.update();
    }
    form::PictureBox& box;
    QPainter painter;
};

} // namespace

void pic_line(Control& Pic, float x1, float y1, float x2, float y2, float line_dx, quint32 ys)
{
    form::PictureBox& box = boxOf(Pic);
    // Rounded as integers are: halves go to the even neighbour.
    const double w = std::nearbyint(double(line_dx));
    if (!std::isfinite(w) || w < std::numeric_limits<int16_t>::min() ||
        w > std::numeric_limits<int16_t>::max())
        err::raise(err::Overflow);
    // Tested after rounding: 0.5 becomes 0 and is refused, while 0.6 becomes 1 and draws.
    if (w < 1)
        err::raise(err::InvalidCall);
    box.drawWidth = int(w);
    const QPointF from = toPixels(box, x1, y1);
    const QPointF to = toPixels(box, x2, y2);
    {
        Canvas c(box);
        c.painter.setPen(outlinePen(box, ys));
        c.painter.drawLine(from, to);
    }
    // The position is kept in the box's own scale, not in the pixels used for painting.
    box.currentX = x2;
    box.currentY = y2;
}

void pic_wrid(Control& Pic, float x, float y, const QString& str, float dx, quint32 ys)
{
    form::PictureBox& box = boxOf(Pic);
    if (!std::isfinite(dx) || dx <= 0 || dx > 2160)
        err::raise(err::InvalidCall);
    box.fontSize = dx;
    Pic.set(QStringLiteral("ForeColor"), qlonglong(ys));
    box.currentX = x;
    box.currentY = y;

    QFont font = box.font();
    font.setPixelSize(form::pointsToPixels(box.fontSize));
    const QFontMetricsF fm(font);
    const QPointF at = toPixels(box, x, y);
    // An empty text counts as one line, so it draws nothing but still moves the position down;
    // "a\nb" moves it by two line heights.
    const int lines = int(str.count(u'\n')) + 1;
    if (!str.isEmpty()) {
        Canvas c(box);
        c.painter.setFont(font);
        c.painter.setPen(form::toQColor(box.foreColor));
        // The huge rectangle keeps long lines from wrapping, and top alignment makes y the upper
        // edge of the text, not its baseline.
        c.painter.drawText(QRectF(at, QSizeF(1e6, 1e6)), Qt::AlignLeft | Qt::AlignTop, str);
    }
    // Printing leaves the position at the start of the next line.
    const double down = lines * fm.height();
    box.currentX = 0;
    box.currentY = y + (box.pixelUnits ? down : down * form::kTwipsPerPixel);
}

void pic_yuan(Control& Pic, float x, float y, float r, quint32 ys_nei, quint32 ys_wai)
{
    form::PictureBox& box = boxOf(Pic);
    box.fillStyle = 0;
    box.fillColor = ys_nei;
    const QPointF centre = toPixels(box, x, y);
    const double radius = toPixels(box, r);
    // A radius of zero passes; a negative one raises after the box's fill has already been
    // changed.
    if (radius < 0)
        err::raise(err::InvalidCall);
    {
        Canvas c(box);
        c.painter.setPen(outlinePen(box, ys_wai));
        c.painter.setBrush(fillBrush(box));
        c.painter.drawEllipse(centre, radius, radius);
    }
    box.currentX = x;
    box.currentY = y;
}

void pic_fangkuai(Control& Pic, float x1, float y1, float x2, float y2, quint32 ys)
{
    form::PictureBox& box = boxOf(Pic);
    const QPointF a = toPixels(box, x1, y1);
    const QPointF b = toPixels(box, x2, y2);
    {
        // An outline in ys; the inside follows the box's fill style and fill colour.
        Canvas c(box);
        QPen pen = outlinePen(box, ys);
        // The shared pen has round joins, which would round off the corners of a thick outline.
        pen.setJoinStyle(Qt::MiterJoin);
        c.painter.setPen(pen);
        c.painter.setBrush(fillBrush(box));
        // Normalizing lets the two corners come in either order.
        c.painter.drawRect(QRectF(a, b).normalized());
    }
    box.currentX = x2;
    box.currentY = y2;
}

} // namespace mycode
