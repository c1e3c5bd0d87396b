#include "admin/content_watch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace velmora::server {

ContentWatch::ContentWatch(QString dir, QStringList files, int interval_ms,
                           std::function<void()> changed)
    : m_dir(std::move(dir)), m_files(std::move(files)), m_interval_ms(interval_ms),
      m_changed(std::move(changed))
{
    m_thread = std::thread([this] { run(); });
}

ContentWatch::~ContentWatch()
{
    {
        std::lock_guard l(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

namespace {

// Device, inode, size and modification time: a new file renamed over the old one has another
// inode; a write in place moves the time (nanoseconds) or the size.
QString stat_stamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return u"-;"_qs;
    return QStringLiteral("%1:%2:%3:%4.%5;")
        .arg(st.st_dev)
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

} // namespace

// Each file, and each file of a watched folder (a picture copied over another by hand leaves
// the folder's own time as it was).
QString ContentWatch::stamp() const
{
    QString s;
    for (const QString& f : m_files) {
        const QString path = m_dir + u'/' + f;
        s += stat_stamp(path);
        if (!QFileInfo(path).isDir())
            continue;
        for (const QString& name : QDir(path).entryList(QDir::Files, QDir::Name))
            s += name + u'=' + stat_stamp(path + u'/' + name);
    }
    return s;
}

void ContentWatch::run()
{
    QString last = stamp();
    std::unique_lock l(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(l, std::chrono::milliseconds(m_interval_ms));
        if (m_stop)
            break;
        l.unlock();
        const QString now = stamp();
        if (now != last) {
            last = now;
            m_changed();
        }
        l.lock();
    }
}

} // namespace velmora::server
