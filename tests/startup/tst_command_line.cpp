// The real program started as a user starts it from a terminal: --help and --version
// answer without a window, and without a display it says so in one line.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace {
QString tool()
{
    for (const char* rel : {"/src/velmora_tool", "/src/app/velmora_tool"}) {
        const QString p = QStringLiteral(VELMORA_TEST_BINARY_DIR) + QLatin1String(rel);
        if (QFileInfo(p).isExecutable())
            return p;
    }
    return QString();
}
} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
};

void TestCommandLine::answers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a line that stdout must hold ("" for none at all)
    QTest::addColumn<QString>("err"); // the whole of stderr
    const QString version = QStringLiteral("velmora_tool 20170826\n");
    const QString noDisplay =
        QStringLiteral("velmora_tool: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QString();
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: velmora_tool [options]"
                            << QString();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "Orders the promotion of a keyword"
                        << QString();
    QTest::newRow("help wins over Qt's options")
        << QStringList{"-platform", "xcb", "--help"} << 0 << "  -v, --version" << QString();
    // Qt's one-dash words are not read as letters: -reverse holds no -v.
    QTest::newRow("Qt's option, no display") << QStringList{"-reverse"} << 1 << "" << noDisplay;
    QTest::newRow("no display") << QStringList{} << 1 << "" << noDisplay;
    QTest::newRow("a display that does not answer")
        << QStringList{"-display", ":777"} << 1 << ""
        << "velmora_tool: cannot open the display \":777\"\n";
}

void TestCommandLine::answers()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QVERIFY2(!tool().isEmpty(), "velmora_tool is not built");
    QProcess p;
    // The X11 platform without a display: a window attempt could only fail.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(tool(), args);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    const QString stdOut = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (out.isEmpty())
        QCOMPARE(stdOut, QString());
    else
        QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()), err);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
