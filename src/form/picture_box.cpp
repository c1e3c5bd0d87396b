/*
 * Paints a bordered box in two layers: the back colour, then an image that keeps what was drawn.
 * That image is made on the first canvas() call and follows later resizes. The child area fills
 * the same inner rectangle, so drawings and controls share one origin.
 */
#include "form/form.h"

#include <QPainter>

namespace velmora::form {

PictureBox::PictureBox(QWidget* parent) : QFrame(parent), m_client(new QWidget(this))
{
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    m_client->setFocusPolicy(Qt::NoFocus);
    m_client->setGeometry(contentsRect());
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::black); // the border line
    setPalette(p);
    setBackColour(toQColor(kDefaultBack));
}

QImage& PictureBox::canvas()
{
    const QSize want = contentsRect().size().expandedTo(QSize(1, 1));
    // Shrinking crops the picture at the right and bottom; growing again leaves those parts
    // transparent.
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
        // This painter must end before QFrame::paintEvent opens its own on the same widget, hence
        // the inner block.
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

} // namespace velmora::form
