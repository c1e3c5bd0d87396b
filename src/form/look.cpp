#include "form/form.h"

#include "core/app_name.h"

#include <QFont>
#include <QIcon>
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
    // The icon theme's picture, the one the desktop's menu shows for the installed entry;
    // where there is no theme (Windows, offscreen, a build tree) the same PNGs compiled in.
    const QString id = QString::fromUtf16(kDesktopId);
    QIcon fallback;
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256})
        fallback.addFile(QStringLiteral(":/icons/%1x%1/%2.png").arg(n).arg(id), QSize(n, n));
    return QIcon::fromTheme(id, fallback);
}

} // namespace velmora::form
