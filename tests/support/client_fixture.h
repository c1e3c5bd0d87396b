#pragma once
// A main window whose load timer is stopped, the recording platform, and the two servers
// A and B on loopback ports: what the chain, list and submission tests start from.
#include "net/run_state.h"
#include "platform/tunables.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "ui/fmain.h"
#include "utility/mycode.h"

#include <QByteArray>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

namespace velmora::test {

struct ClientFixture {
    ClientFixture()
    {
        // The settings store of the run lives in a folder of its own.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, store.path());
        window.c(QStringLiteral("Timer_load")).set(QStringLiteral("Interval"), 0);
        reset_tunables();
        tunables().server_a = a.url(QStringLiteral("/m/gjc2/"));
        tunables().server_b = b.url(QStringLiteral("/m/gjc2/"));
        tunables().http_phase_timeout_ms = 2000;
        run_state() = RunState{};
    }
    ~ClientFixture() { reset_tunables(); }

    // The file names asked of a server, in order ("list.txt", "ip.asp", ...).
    static QStringList files(const LoopbackServer& s)
    {
        QStringList out;
        for (const HttpRequest& r : s.requests())
            out << QString::fromLatin1(r.path.mid(r.path.lastIndexOf('/') + 1));
        return out;
    }

    QTemporaryDir store;
    FakePlatform platform; // before the window, so the window is made with it in place
    LoopbackServer a;
    LoopbackServer b;
    ui::Fmain window;
};

// A reply in the client's code page.
inline QByteArray gbk(const QString& text)
{
    return mycode::to_codepage(text);
}

} // namespace velmora::test
