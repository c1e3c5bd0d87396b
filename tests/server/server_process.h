#pragma once
// The real velmora_server executable as a child process on a free port of 127.0.0.1.
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

struct ServerProcess {
    QTemporaryDir dir;
    QProcess process;
    int port = -1;
    QString banner;

    explicit ServerProcess(const QStringList& extra = {})
    {
        process.start(QStringLiteral(VELMORA_SERVER_EXE),
                      QStringList{u"--listen"_qs, u"127.0.0.1:0"_qs, u"--db"_qs,
                                  dir.path() + u"/server.sqlite"_qs} +
                          extra);
        if (!process.waitForStarted(5000))
            return;
        QTRY_VERIFY_WITH_TIMEOUT(
            (banner += QString::fromUtf8(process.readAllStandardOutput())).contains(u"listening") ||
                process.state() != QProcess::Running,
            5000);
        const auto m = QRegularExpression(u"127\\.0\\.0\\.1:(\\d+)/m/gjc2/"_qs).match(banner);
        if (m.hasMatch())
            port = m.captured(1).toInt();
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
