// Input during an exchange, with a real X server: a click that arrives while the
// exchange waits is not handled until the exchange is over, so nothing re-enters.
#include "platform/tunables.h"
#include "support/loopback_server.h"
#include "utility/mycode.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora::test;

namespace {
pid_t g_xvfb = 0;
bool g_haveX = false;

// Starts a private X server and points the test at it; false when there is none. Xvfb
// picks a free display itself and writes its number to the pipe once it listens.
bool startXvfb()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char buf[32];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            number.append(buf, size_t(n));
            if (number.find('\n') != std::string::npos)
                break;
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty()) {
            // Xvfb gave up (another server took the display it chose): try again.
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        g_xvfb = pid;
        const std::string display = ":" + number;
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }
    return false;
}

void stopXvfb()
{
    if (g_xvfb > 0) {
        ::kill(g_xvfb, SIGTERM);
        ::waitpid(g_xvfb, nullptr, 0);
    }
}
} // namespace

class TestHttpInput : public QObject {
    Q_OBJECT
private slots:
    void clickDuringAnExchangeWaitsForItsEnd();
};

void TestHttpInput::clickDuringAnExchangeWaitsForItsEnd()
{
    if (!g_haveX || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool");
    velmora::tunables().http_phase_timeout_ms = 3000;
    LoopbackServer srv;
    srv.route("/slow", Reply::ok("done").after(1200));

    QPushButton button(QStringLiteral("提交关键词"));
    button.setGeometry(100, 100, 200, 60);
    int clicks = 0;
    int clicksDuringExchange = -1;
    bool inExchange = false;
    connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        if (inExchange)
            clicksDuringExchange = clicks;
    });
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    const QString wid = QString::number(button.winId());

    bool clickSent = false;
    QTimer::singleShot(100, [&] {
        // Blocks this thread while the X server takes the click; it is then queued for us.
        clickSent = QProcess::execute(QStringLiteral("xdotool"),
                                      {QStringLiteral("mousemove"), QStringLiteral("--window"), wid,
                                       QStringLiteral("50"), QStringLiteral("30"),
                                       QStringLiteral("click"), QStringLiteral("1")}) == 0;
    });
    inExchange = true;
    const QString answer = mycode::XMLHttpRequest(QStringLiteral("GET"), srv.url("/slow"), {});
    inExchange = false;
    QCOMPARE(answer, QStringLiteral("done"));
    QVERIFY(clickSent);
    QCOMPARE(clicksDuringExchange, -1);
    // Handled once the exchange is over.
    QTRY_COMPARE(clicks, 1);
    velmora::reset_tunables();
}

int main(int argc, char** argv)
{
    g_haveX = startXvfb();
    int rc = 0;
    {
        QApplication app(argc, argv);
        TestHttpInput t;
        rc = QTest::qExec(&t, argc, argv);
    }
    stopXvfb();
    return rc;
}

#include "tst_http_input.moc"
