/*
 * Puts a shell script in a temporary directory on PATH and talks to it through files there. A
 * running opener keeps a "running" file, leaves its arguments in a "call" file, and waits for the
 * "release" file. The methods only look at or create these files, so they need no link to the
 * process.
 */
#include "support/stand_in_opener.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace velmora::test {

StandInOpener::StandInOpener(bool installed) : m_oldPath(qgetenv("PATH"))
{
    const QString dir = m_dir.path();
    if (installed) {
        // The arguments are written under another name and then moved, so calls() never reads half
        // a file. The "running" file comes first, so a visible call is already marked as running.
        // 200 rounds of 0.05 s give the 10 s limit.
        QFile f(dir + QStringLiteral("/xdg-open"));
        f.open(QIODevice::WriteOnly);
        // Each call writes its arguments, one per line, NUL-free, to its own file.
        f.write("#!/bin/sh\n"
                "d=\"$(dirname \"$0\")\"\n"
                "n=$(ls \"$d\" | grep -c '^call')\n"
                "tmp=\"$d/.tmp$$\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$tmp\"\n"
                "touch \"$d/running$$\"\n"
                "mv \"$tmp\" \"$d/call$n-$$\"\n"
                "i=0\n"
                "while [ ! -e \"$d/release\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "rm -f \"$d/running$$\"\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The old PATH stays behind the directory because the script itself needs ls, grep, mv and
        // sleep.
        qputenv("PATH", QFile::encodeName(dir) + ':' + m_oldPath);
    } else {
        // Only the directory of the stand-in: no opener anywhere.
        qputenv("PATH", QFile::encodeName(dir));
    }
}

StandInOpener::~StandInOpener()
{
    release();
    qputenv("PATH", m_oldPath);
    // Give released openers a moment to leave before their directory goes.
    QElapsedTimer t;
    t.start();
    while (stillRunning() && t.elapsed() < 2000)
        QThread::msleep(20);
}

bool StandInOpener::waitForCalls(int n, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (calls().size() < n) {
        if (t.elapsed() > timeoutMs)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

QList<QStringList> StandInOpener::calls() const
{
    QList<QStringList> out;
    const QStringList files =
        QDir(m_dir.path()).entryList({QStringLiteral("call*")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile f(m_dir.path() + u'/' + name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QString text = QString::fromUtf8(f.readAll());
        // Each argument ends with a line feed, so the last one would add an empty entry: "a\nb\n"
        // gives "a" and "b". An empty file is a call without arguments.
        if (text.endsWith(u'\n'))
            text.chop(1);
        out << (text.isEmpty() ? QStringList{} : text.split(u'\n'));
    }
    return out;
}

bool StandInOpener::stillRunning() const
{
    return !QDir(m_dir.path()).entryList({QStringLiteral("running*")}, QDir::Files).isEmpty();
}

// The file's existence is the signal. It stays, so openers started later don't wait either.
void StandInOpener::release()
{
    QFile f(m_dir.path() + QStringLiteral("/release"));
    f.open(QIODevice::WriteOnly);
}

} // namespace velmora::test
