#pragma once
// A stand-in for the desktop's opener ("xdg-open"), first on PATH for its lifetime. It
// records how it was called and then waits until released (or for at most 10 s), so a
// test can see that the caller did not wait for it.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velmora::test {

class StandInOpener {
public:
    // installed = false: PATH holds no opener at all, so the call cannot be made.
    explicit StandInOpener(bool installed = true);
    ~StandInOpener(); // releases a waiting opener and restores PATH

    // Waits (handling events) until the opener has been started n times; false on time-out.
    bool waitForCalls(int n, int timeoutMs = 5000) const;
    // The arguments of each call so far, in order.
    QList<QStringList> calls() const;
    // Whether a started opener is still running (not released yet).
    bool stillRunning() const;
    void release();

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

} // namespace velmora::test
