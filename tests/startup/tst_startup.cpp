// The start of a run: the load timer's one tick, the chain's order and its trap, and the
// single-instance guard on the fake and on the real lock.
#include "net/run_state.h"
#include "platform/qt_platform.h"
#include "platform/tunables.h"
#include "startup/startup.h"
#include "support/fake_platform.h"
#include "support/raises.h"
#include "ui/fmain.h"

#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmora;

namespace {
const QString kSecondCopy = QStringLiteral("本软件已经打开了，不要重复打开，本界面将自动关闭");

// Points both servers at a closed loopback port, so the chain never leaves the machine.
void closedServers()
{
    reset_tunables();
    tunables().server_a = QStringLiteral("http://127.0.0.1:9/m/gjc2/");
    tunables().server_b = QStringLiteral("http://127.0.0.1:9/m/gjc2/");
}
} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void init();
    void timerTicksOnceAndChainRunsOnce();
    void secondCopyEndsBeforeAnyLaterStep();
    void guardErrorLetsTheChainGoOn();
    void realLockSeesARunningCopy();
    void staleLockOfAKilledCopyDoesNotBlock();

private:
    QTemporaryDir m_home;
};

void TestStartup::init()
{
    closedServers();
    run_state() = RunState{};
    // The real lock and settings go to a private folder.
    QVERIFY(m_home.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + "/config"));
    QFile::setPermissions(m_home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.path() + "/config");
}

void TestStartup::timerTicksOnceAndChainRunsOnce()
{
    test::FakePlatform fake;
    ui::Fmain w;
    // As the program's main() wires it.
    connect(&w, &ui::Fmain::loadTimerFired, &startup::app_start);
    // Events are pumped inside the chain, as the pauses of the server selection do;
    // the timer must not start it again.
    fake.onCopyQuery = [] { QTest::qWait(150); };
    w.show();
    QTRY_COMPARE(fake.copyQueries, 1);
    QTest::qWait(200);
    QCOMPARE(fake.copyQueries, 1);
    QCOMPARE(w.c("Timer_load").get("Interval").toInt(), 0);
    QVERIFY(!w.c("Timer_load").timer()->isActive());
    // The chain went on past the guard.
    QVERIFY(!run_state().install_id.isEmpty());
    QVERIFY(fake.messages.isEmpty());
}

void TestStartup::secondCopyEndsBeforeAnyLaterStep()
{
    test::FakePlatform fake;
    fake.otherCopy = true;
    ui::Fmain w;
    w.c("Timer_load").set("Interval", 0);
    bool ended = false;
    try {
        startup::net_startup();
    } catch (const test::ProgramEnded&) {
        ended = true;
    }
    QVERIFY(ended);
    QCOMPARE(fake.endCalls, 1);
    QCOMPARE(fake.messages.size(), 1);
    QCOMPARE(fake.messages[0].text, kSecondCopy);
    QCOMPARE(fake.messages[0].title, QStringLiteral("错误提示"));
    // Nothing after the guard ran: no identifier, no server chosen.
    QVERIFY(run_state().install_id.isEmpty());
    QVERIFY(run_state().server_url.isEmpty());
    QCOMPARE(w.c("Lnews").caption(), QStringLiteral("服务器信息"));
}

void TestStartup::guardErrorLetsTheChainGoOn()
{
    test::FakePlatform fake;
    fake.otherCopy = std::nullopt; // the query itself fails
    ui::Fmain w;
    w.c("Timer_load").set("Interval", 0);
    startup::net_startup();
    QCOMPARE(fake.endCalls, 0);
    QVERIFY(fake.messages.isEmpty());
    QVERIFY(!run_state().install_id.isEmpty());
    QVERIFY(!run_state().server_url.isEmpty());
}

void TestStartup::realLockSeesARunningCopy()
{
    QtPlatform first;
    QVERIFY(!first.anotherCopyRunning());
    QVERIFY(!first.anotherCopyRunning()); // the holder asks again: still itself
    QtPlatform second;
    QVERIFY(second.anotherCopyRunning());
    QVERIFY(QFile::exists(QtPlatform::lockFilePath()));
    QVERIFY(QtPlatform::lockFilePath().startsWith(m_home.path()));
}

void TestStartup::staleLockOfAKilledCopyDoesNotBlock()
{
    // A real process takes the lock and dies without releasing it.
    QProcess holder;
    holder.setProgram(QStringLiteral("sleep"));
    holder.setArguments({QStringLiteral("30")});
    holder.start();
    QVERIFY(holder.waitForStarted());
    // Write the lock as the holder's, then kill the holder.
    QFile f(QtPlatform::lockFilePath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(holder.processId()) + "\nsleep\n" +
            QSysInfo::machineHostName().toUtf8() + "\n");
    f.close();
    QtPlatform whileAlive;
    QVERIFY(whileAlive.anotherCopyRunning());
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QtPlatform afterCrash;
    QVERIFY(!afterCrash.anotherCopyRunning());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
