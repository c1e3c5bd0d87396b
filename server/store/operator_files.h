#pragma once
// The files an operator hands the server, checked before they are used so that a mistake is
// named with its fix: the SQLite store (readable, writable by the user the server runs as),
// a backup copy of it, and the content folder seeded from the installed example.
#include <QString>

#include <optional>
#include <stdexcept>

namespace velmora::server {

// Why the user this process runs as cannot write the SQLite store at `path` (the file, its
// -wal and -shm files, or the folder that holds them), naming file, owner, mode and user;
// nothing when it can, or when the file and its folder do not exist yet.
std::optional<QString> store_write_problem(const QString& path);
// The same for reading an existing store (the operator commands).
std::optional<QString> store_read_problem(const QString& path);

struct BackupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A consistent copy of the SQLite store `db` in `to` (SQLite's online backup: the server may
// go on writing), mode 0600. An existing `to` is refused unless `force`; nothing is left
// behind on failure.
void backup_store(const QString& db, const QString& to, bool force);

// When `dir` does not exist, creates it and copies the files of `example` into it; an
// existing folder is never touched. Returns what it did ("seeded ... from ...") or nothing.
// Throws std::runtime_error when the folder cannot be made.
std::optional<QString> seed_content(const QString& dir, const QString& example);

} // namespace velmora::server
