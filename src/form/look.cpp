#include "form/form.h"

#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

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
    q.setPixelSize(pointsToPixels(f.size));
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
