#pragma once
// The last content the service accepted, kept in a folder of its own: a start whose content
// folder has an error serves that copy instead of failing, since a typo in a file must not
// take the service (and the console that mends the file) down.
#include "service/content_check.h"

#include <QString>

#include <optional>

namespace velmora::server::content {

inline constexpr const char* kGoodCopyFolder = "last-good-content";

// Where the copy lives: beside `state_content`, the content folder in the service's state
// folder (systemd's STATE_DIRECTORY) when it has one, else beside the SQLite store, else
// (PostgreSQL) in the user's data folder.
QString good_copy_dir(const std::optional<QString>& state_content, const QString& db);

// Writes the texts of an accepted check into `dir` (UTF-8, each file replaced whole; a file
// the check had no text for is removed); a file that holds the text already is left alone.
// With `pictures_from` (the content folder), its pictures too: the copy's pictures folder
// then holds the ones served, no more. The reason when it cannot.
std::optional<QString> keep_good_copy(const QString& dir, const ContentCheck& accepted,
                                      const QString& pictures_from = QString());

// What a start serves: the content folder unless it has an error that stops a start, else
// the last good copy; neither, and the start fails.
struct StartContent {
    ContentCheck folder;
    std::optional<ContentCheck> copy; // read only when the folder's content stops the start
    const ContentCheck* served() const;
    bool from_copy() const { return served() && served() != &folder; }
};
StartContent start_content(const QString& dir, const QString& good_dir,
                           const QString& encoding = QString());

} // namespace velmora::server::content
