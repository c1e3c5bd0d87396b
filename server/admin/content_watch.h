#pragma once
// Watches the files of the content folder and says when one changed, so that every server
// serves an edit within a second, whoever made it (the console of any server sharing the
// folder, an editor, a deployment). A poll of each file's identity every interval: it sees
// a rename over the file (an atomic save) as well as a write in place, and needs no event
// loop.
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::server {

class ContentWatch {
public:
    ContentWatch(QString dir, QStringList files, int interval_ms, std::function<void()> changed);
    ~ContentWatch();
    ContentWatch(const ContentWatch&) = delete;
    ContentWatch& operator=(const ContentWatch&) = delete;

private:
    QString stamp() const;
    void run();
    QString m_dir;
    QStringList m_files;
    int m_interval_ms;
    std::function<void()> m_changed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace velmora::server
