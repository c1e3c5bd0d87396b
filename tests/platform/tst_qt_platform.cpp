// The real host's pieces that act before or around the application object: Qt's own
// texts in Chinese, and telling a missing display before Qt would abort on it.
#include "platform/qt_platform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

using namespace velmora;

namespace {
// Sets environment variables for its lifetime ("<unset>" removes one).
struct Env {
    // Each name with the value it had before the change, or nothing when it was not set, so that
    // restoring can tell an empty variable from a missing one.
    QList<QPair<QByteArray, std::optional<QByteArray>>> saved;
    void set(const char* name, const QByteArray& value)
    {
        saved.append({name, qEnvironmentVariableIsSet(name)
                                ? std::optional<QByteArray>(qgetenv(name))
                                : std::nullopt});
        if (value == "<unset>")
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Undone from the last change to the first, so a name set twice ends with its oldest value. As
    // a destructor it also runs when a failed check returns early from the test.
    ~Env()
    {
        for (auto it = saved.crbegin(); it != saved.crend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
};
} // namespace

class TestQtPlatform : public QObject {
    Q_OBJECT
private slots:
    void messageBoxSpeaksChinese();
    void missingDisplay_data();
    void missingDisplay();
    void quietUnlessDebugging_data();
    void quietUnlessDebugging();
    void developerRulesWin();
};

void TestQtPlatform::messageBoxSpeaksChinese()
{
    // Whatever the user's locale says.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QtPlatform::installQtTranslations();
    QtPlatform host;
    QString button;
    QString title;
    QString text;
    // The call below has to wait for the user, so the click is queued first and runs inside the
    // box's own event loop. The captured strings outlive that call.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        button = box->button(QMessageBox::Ok)->text();
        title = box->windowTitle();
        text = box->text();
        // The click comes last because it closes the box, and the texts must be read while it is
        // still there.
        box->button(QMessageBox::Ok)->click();
    });
    host.messageBox(QStringLiteral("提交完成:"), QString());
    QCOMPARE(button, QStringLiteral("确定"));
    QCOMPARE(title, QStringLiteral("velmora_tool"));
    QCOMPARE(text, QStringLiteral("提交完成:"));
}

// An empty `said` means that nothing is reported and Qt may start; the other rows expect the exact
// message.
void TestQtPlatform::missingDisplay_data()
{
    QTest::addColumn<QByteArray>("platform"); // QT_QPA_PLATFORM
    QTest::addColumn<QByteArray>("display");  // DISPLAY
    QTest::addColumn<QByteArray>("wayland");  // WAYLAND_DISPLAY
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said");
    const QByteArray none = "<unset>";
    const QString noDisplay =
        QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    // Nothing listens on these displays' sockets.
    const QByteArray dead = ":777";
    const QString cannotOpen = QStringLiteral("cannot open the display \":777\"");

    QTest::newRow("no display at all") << none << none << none << QStringList{} << noDisplay;
    // A DISPLAY that is set but empty counts as no display.
    QTest::newRow("empty DISPLAY") << none << QByteArray("") << none << QStringList{} << noDisplay;
    // With the X11 platform chosen, a Wayland display is of no help.
    QTest::newRow("X11 asked for, no DISPLAY")
        << QByteArray("xcb") << none << QByteArray("wayland-0") << QStringList{} << noDisplay;
    QTest::newRow("DISPLAY where no X server is")
        << none << dead << none << QStringList{} << cannotOpen;
    // The -display argument takes the place of the variable: the message names :777 although
    // DISPLAY is unset.
    QTest::newRow("display given on the command line")
        << none << none << none << QStringList{"-display", ":777"} << cannotOpen;
    // Choosing xcb in the arguments sends the check to the X display, despite the Wayland one at
    // hand.
    QTest::newRow("platform given on the command line")
        << none << dead << QByteArray("wayland-0") << QStringList{"-platform", "xcb"} << cannotOpen;
    QTest::newRow("offscreen needs no display")
        << QByteArray("offscreen") << none << none << QStringList{} << QString();
    // The -platform argument outranks QT_QPA_PLATFORM, which by itself would need a display here.
    QTest::newRow("offscreen on the command line")
        << QByteArray("xcb") << none << none << QStringList{"-platform", "offscreen"} << QString();
    QTest::newRow("a Wayland session is left to Qt")
        << none << none << QByteArray("wayland-0") << QStringList{} << QString();
}

void TestQtPlatform::missingDisplay()
{
    QFETCH(QByteArray, platform);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    // The rows with :777 hold only while no X server has that socket; one that did would make
    // their expected message wrong.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix/X777")));
    Env env;
    env.set("QT_QPA_PLATFORM", platform);
    env.set("DISPLAY", display);
    env.set("WAYLAND_DISPLAY", wayland);
    // These arrays own the characters that `argv` points into, so the list is completed before the
    // pointers are taken and must live until the call is over.
    QList<QByteArray> bytes{"velmora_tool"};
    for (const QString& a : args)
        bytes << a.toLocal8Bit();
    QList<char*> argv;
    for (QByteArray& b : bytes)
        argv << b.data();
    // As in main, a null pointer ends the array and is not part of the count passed below.
    argv << nullptr;
    QCOMPARE(QtPlatform::missingDisplay(int(bytes.size()), argv.data()), said);
}

void TestQtPlatform::quietUnlessDebugging_data()
{
    QTest::addColumn<QByteArray>("before"); // QTWEBENGINE_CHROMIUM_FLAGS
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QByteArray>("logLevel"); // the one in the flags afterwards, "" for none
    const QByteArray none = "<unset>";
    QTest::newRow("normal run") << none << true << QByteArray("--log-level=3");
    QTest::newRow("other flags kept")
        << QByteArray("--disable-gpu") << true << QByteArray("--log-level=3");
    // The flag and Qt's logging categories are separate: the level 0 stays in the flags, yet the
    // categories are still expected to be quiet.
    QTest::newRow("the developer's own level wins")
        << QByteArray("--log-level=0") << true << QByteArray("--log-level=0");
}

void TestQtPlatform::quietUnlessDebugging()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, quiet);
    QFETCH(QByteArray, logLevel);
    // Filter rules belong to the whole process, so they are cleared before the check and again at
    // the end; otherwise one row's rules could decide the next.
    QLoggingCategory::setFilterRules(QString());
    Env env;
    env.set("QTWEBENGINE_CHROMIUM_FLAGS", before);
    QtPlatform::prepareApplication();
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (before != "<unset>")
        QVERIFY2(flags.contains(before), flags.constData());
    // Counted, not just looked for: a second level added beside the developer's own would make 2.
    QCOMPARE(flags.count("--log-level"), logLevel.isEmpty() ? 0 : 1);
    if (!logLevel.isEmpty())
        QVERIFY2(flags.contains(logLevel), flags.constData());
    // The engine's start-up report and the page's console lines.
    for (const char* name : {"qt.webenginecontext", "js"}) {
        // Rules match by name, so a category made here under the engine's name gets the same
        // levels as the engine's own.
        const QLoggingCategory category(name);
        QCOMPARE(category.isInfoEnabled(), !quiet);
        QCOMPARE(category.isWarningEnabled(), !quiet);
    }
    QLoggingCategory::setFilterRules(QString());
}

// Qt reads QT_LOGGING_RULES once, when the application starts: this test runs itself again
// with the rules a developer would set, and there checks that they outrank the quiet ones.
void TestQtPlatform::developerRulesWin()
{
    const QByteArray developerRules = "js=true;qt.webenginecontext.info=true";
    // The child knows itself by this exact value. Without the branch each run would start another.
    if (qgetenv("QT_LOGGING_RULES") == developerRules) {
        // Clears only the rules set through this call; those from the environment stay in force
        // and outrank it.
        QLoggingCategory::setFilterRules(QString());
        QtPlatform::prepareApplication();
        QVERIFY(QLoggingCategory("js").isInfoEnabled());
        QVERIFY(QLoggingCategory("js").isWarningEnabled());
        // Only the info level was asked for here, while js=true turns on all levels of its
        // category.
        QVERIFY(QLoggingCategory("qt.webenginecontext").isInfoEnabled());
        QVERIFY(!QLoggingCategory("qt.qpa.gl").isWarningEnabled()); // not asked for
        QLoggingCategory::setFilterRules(QString());
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Put into a copy of the environment for the child, so this process and its later tests don't
    // see the rules.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(developerRules));
    child.setProcessEnvironment(env);
    // Both output streams in one, so a failure in the child shows its full text in this test's
    // message.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The argument makes the child run this one slot; it is the slot's name as text and must
    // follow a renaming.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("developerRulesWin")});
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAll();
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
}

QTEST_MAIN(TestQtPlatform)
#include "tst_qt_platform.moc"
