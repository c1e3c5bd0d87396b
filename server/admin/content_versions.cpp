#include "admin/content_versions.h"

#include "admin/content.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>

namespace velmora::server::admin {

ContentVersions::ContentVersions(std::unique_ptr<ConsoleStore> store, QString server_name, int keep,
                                 std::function<qint64()> now_ms)
    : m_store(std::move(store)), m_server(std::move(server_name)), m_keep(std::max(keep, 1)),
      m_now(std::move(now_ms))
{}

qint64 ContentVersions::now() const
{
    return m_now ? m_now() : QDateTime::currentMSecsSinceEpoch();
}

bool ContentVersions::save(const QString& dir, const QString& file, const QByteArray& bytes,
                           const QString& author, QString* error, bool* kept)
{
    std::lock_guard l(m_mutex);
    if (!save_atomically(dir, file, bytes, error))
        return false;
    bool added = false;
    try {
        added = m_store->add_version({0, file, m_server, author, {}, 0, bytes}, now(), m_keep);
    } catch (const std::exception& e) {
        // The file is saved and is served: a store that fails loses the version, not the save.
        std::fprintf(stderr, "velmora_server: console: no version of %s kept: %s\n",
                     qPrintable(file), e.what());
    }
    if (kept)
        *kept = added;
    return true;
}

QStringList ContentVersions::record_folder(const QString& dir)
{
    std::lock_guard l(m_mutex);
    QStringList out;
    for (const char* name : kContentFiles) {
        const QString file = QString::fromLatin1(name);
        QFile f(QDir(dir).filePath(file));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const ContentVersion v{0,  file, m_server,   QString::fromLatin1(kFileAuthor),
                               {}, 0,    f.readAll()};
        if (m_store->add_version(v, now(), m_keep))
            out << file;
    }
    return out;
}

std::vector<ContentVersion> ContentVersions::list(const QString& file)
{
    return m_store->versions(file, m_server);
}

std::optional<ContentVersion> ContentVersions::get(qint64 id)
{
    std::optional<ContentVersion> v = m_store->version(id);
    if (v && v->server_name != m_server)
        return std::nullopt;
    return v;
}

} // namespace velmora::server::admin
