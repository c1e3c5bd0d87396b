#pragma once
// The real velmora_server executable as a child process on a free port of 127.0.0.1.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

// Runs the executable with `args` to its end (10 s at most): what it printed, stdout first.
inline QString run_server(const QStringList& args, int* code = nullptr)
{
    QProcess p;
    p.start(QStringLiteral(VELMORA_SERVER_EXE), args);
    p.waitForFinished(10000);
    if (code)
        *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

struct ServerProcess {
    QTemporaryDir dir;
    QProcess process;
    int port = -1;
    QString banner;

    // Started at once on a fresh database of its own, with `extra` settings.
    explicit ServerProcess(const QStringList& extra = {})
    {
        start(QStringList{u"--db"_qs, dir.path() + u"/server.sqlite"_qs} + extra);
    }
    struct Later {};
    // Started by start() with every setting given there.
    explicit ServerProcess(Later) {}

    bool start(const QStringList& args)
    {
        process.start(QStringLiteral(VELMORA_SERVER_EXE),
                      QStringList{u"--listen"_qs, u"127.0.0.1:0"_qs} + args);
        if (!process.waitForStarted(5000))
            return false;
        const QRegularExpression re(u"127\\.0\\.0\\.1:(\\d+)/m/gjc2/"_qs);
        for (int i = 0; i < 100 && port < 0 && process.state() == QProcess::Running; ++i) {
            process.waitForReadyRead(50);
            banner += QString::fromUtf8(process.readAllStandardOutput());
            const auto m = re.match(banner);
            if (m.hasMatch())
                port = m.captured(1).toInt();
        }
        if (port < 0)
            qWarning("server did not start: %s", process.readAllStandardError().constData());
        return port > 0;
    }
    // Ends it the hard way, as a crash or a power cut would.
    void kill9()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    ~ServerProcess()
    {
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
    qint64 pid() const { return process.processId(); }
    // What it writes on stderr until `wanted` is among it (5 s at most).
    QString stderr_until(const QString& wanted)
    {
        QString err;
        for (int i = 0; i < 100 && !err.contains(wanted); ++i) {
            process.waitForReadyRead(50);
            err += QString::fromUtf8(process.readAllStandardError());
        }
        return err;
    }
    // A line of /proc/<pid>/status in kB, e.g. "VmRSS" or "VmHWM"; -1 when unreadable.
    qint64 status_kb(const char* key) const
    {
        QFile f(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray want = QByteArray(key) + ':';
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(want))
                return line.mid(want.size()).trimmed().split(' ').front().toLongLong();
        return -1;
    }
};
