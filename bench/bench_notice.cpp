// How long the "[news]" box takes to appear for notices of every size the exchange accepts
// (up to its 16 MiB reply bound), through the real message box, and that the list goes on
// after OK. Fails when a box takes a second or more.
// Run: QT_QPA_PLATFORM=offscreen build/bench/bench_notice
#include "form/form.h"
#include "platform/platform.h"
#include "platform/qt_platform.h"
#include "ui/apply_list.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace velmora;

int main(int argc, char** argv)
{
    QtPlatform::prepareApplication();
    QApplication app(argc, argv);
    QtPlatform host;
    setPlatform(&host);
    ui::Fmain w;
    w.c("Timer_load").set("Interval", 0);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return 1;

    const qsizetype MiB = 1024 * 1024;
    auto manyLines = [](int n, int width) {
        QStringList l;
        for (int i = 0; i < n; ++i)
            l << QString(width, QChar(0x4E2D));
        return l.join(u"\r\n");
    };
    const struct {
        const char* name;
        QString notice;
    } cases[] = {
        {"a real notice, three lines", u"今日通知：\r\n服务器维护 22:00-23:00\r\n请提前提交"_qs},
        {"4000 characters on one line", QString(4000, QChar(0x4E2D))},
        {"40 lines of 100 characters", manyLines(40, 100)},
        {"64 KiB on one line", QString(64 * 1024, u'x')},
        {"1 MiB on one line", QString(MiB, u'x')},
        {"16 MiB on one line", QString(16 * MiB - 64, u'x')},
        {"8 MiB of short lines", manyLines(int(8 * MiB / 10), 3)},
    };
    int slow = 0;
    for (const auto& c : cases) {
        const QString list =
            "[ok][news]" + c.notice + "[news][wz1]" + QLatin1String(c.name) + "[wz1]";
        QElapsedTimer t;
        qint64 shownMs = -1;
        QTimer poll;
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box->isVisible()) {
                if (shownMs < 0)
                    shownMs = t.elapsed();
                box->accept();
            }
        });
        poll.start();
        t.start();
        ui::apply_list(w, list);
        poll.stop();
        const bool wentOn = w.c("L_ding_ad", 0).caption() == QLatin1String(c.name);
        std::printf("%-30s box shown after %5lld ms, list applied after OK: %s\n", c.name, shownMs,
                    wentOn ? "yes" : "no");
        if (shownMs < 0 || shownMs >= 1000 || !wentOn)
            ++slow;
    }
    return slow ? 1 : 0;
}
