#pragma once
// The versions of the content files one server accepted, kept in the store: who changed a
// file (the console's operator, or "file" for a change found on disk), when, and the bytes.
#include "admin/console_data.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::server::admin {

inline constexpr const char* kFileAuthor = "file";

class ContentVersions {
public:
    // `keep`: the setting keep-content-versions, per file. `now_ms` is injected in tests.
    ContentVersions(std::unique_ptr<ConsoleStore> store, QString server_name, int keep,
                    std::function<qint64()> now_ms = {});
    const QString& server_name() const { return m_server; }

    // Writes `dir`/`file` atomically and keeps its version, under one lock with
    // record_folder(): the folder watch, reading the new file meanwhile, finds it kept and
    // does not take the operator's save for a change on disk. False with `error` set when
    // the file could not be written; `kept` tells whether the bytes were a new version.
    bool save(const QString& dir, const QString& file, const QByteArray& bytes,
              const QString& author, QString* error, bool* kept = nullptr);
    // The content files as they are in `dir` now, each kept as a version by "file" where
    // its bytes differ from its newest version. The names of the files kept.
    QStringList record_folder(const QString& dir);

    // This server's versions of `file`, newest first, without their bytes.
    std::vector<ContentVersion> list(const QString& file);
    // One of this server's versions, with its bytes; none for another server's.
    std::optional<ContentVersion> get(qint64 id);

private:
    qint64 now() const;

    std::mutex m_mutex;
    std::unique_ptr<ConsoleStore> m_store;
    QString m_server;
    int m_keep;
    std::function<qint64()> m_now;
};

} // namespace velmora::server::admin
