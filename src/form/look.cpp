#include "form/form.h"

#include "core/app_name.h"

#include <QFont>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <iterator>
#include <map>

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

namespace {
// The window's icon from the PNGs that the packages also install into the hicolor theme,
// one file per size. A file is read only when a size is first asked for: the window does
// not pay for eight pictures, nor for a theme's index, before its first request.
class AppIconEngine : public QIconEngine {
public:
    AppIconEngine() = default;

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int n : kSizes)
            sizes.append(QSize(n, n));
        return sizes;
    }
    // As Qt's own engine: the picture of the least size that covers the request, else the
    // largest, never larger than asked.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int n = fileSize(size);
        return QSize(n, n).boundedTo(size);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        if (size.isEmpty())
            return QPixmap();
        const int n = fileSize(size);
        QPixmap& picture = m_pictures[n];
        if (picture.isNull()) {
            // Named as PNG, so that no image plugin is asked what the file holds.
            QImageReader reader(
                QStringLiteral(":/icons/%1x%1/%2.png").arg(n).arg(QString::fromUtf16(kDesktopId)),
                "png");
            picture = QPixmap::fromImage(reader.read());
        }
        const QSize shown = QSize(n, n).boundedTo(size);
        if (picture.isNull() || picture.size() == shown)
            return picture;
        return picture.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap p = pixmap(rect.size() * painter->device()->devicePixelRatio(), mode, state);
        painter->drawPixmap(rect, p);
    }
    QIconEngine* clone() const override { return new AppIconEngine(*this); }
    QString key() const override { return QStringLiteral("velmora_app_icon"); }

private:
    static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
    static int fileSize(const QSize& size)
    {
        const int want = std::max(size.width(), size.height());
        for (int n : kSizes)
            if (n >= want)
                return n;
        return kSizes[std::size(kSizes) - 1];
    }
    std::map<int, QPixmap> m_pictures;
};
} // namespace

QIcon appIcon()
{
    // Not the icon theme's: its lookup reads the whole hicolor index, and the theme holds
    // these same PNGs once the package is installed; compiled in, they serve Windows and
    // a build tree alike.
    return QIcon(new AppIconEngine);
}

} // namespace velmora::form
