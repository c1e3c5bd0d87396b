#pragma once
// The content folder as the console edits it: what the customer's window will make of
// list.txt, the checks a file passes before it is saved, and the atomic save.
#include "admin/console_data.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmora::server::admin {

inline constexpr const char* kContentFiles[] = {"list.txt", "pic_show.html"};
bool is_content_file(const QString& name);

// What the client shows from a configuration list, read by the client's own rules: a
// tag's value runs from its first to its second occurrence (or to the end); nothing is
// trimmed.
struct ListPreview {
    bool marker = false; // "[ok]": without it the client tries the other server
    std::optional<QString> title;
    std::optional<QString> notice;
    std::optional<QString> ads[5];
    struct Link {
        QString caption;
        std::optional<QString> address; // none: the client's startup stops at this button
    };
    std::optional<Link> links[2];
    std::optional<QString> version;
    bool upgrade = false; // a version newer than the client's: it opens the address and quits
};
ListPreview preview_list(const QString& text);
inline constexpr qint64 kClientVersion = 20170826;

// The checks of this build: the text is UTF-8 and fits the client's code page, and a list
// has its marker and links the client can follow.
std::vector<Finding> check_content(const QString& file, const QByteArray& utf8);
// The server's own content check (the one start, SIGHUP and the folder watch apply), its
// findings in the console's form: what the console saves is what the service will serve.
std::vector<Finding> server_check(const QString& file, const QByteArray& utf8);
// A finding as the operator reads it, in Chinese.
QString finding_text(const Finding& f);
bool has_error(const std::vector<Finding>& findings);

// Writes `dir`/`file` through a temporary file in the same folder and a rename, so that a
// reader sees the old file or the new one, never a part. False with `error` set on failure.
bool save_atomically(const QString& dir, const QString& file, const QByteArray& data,
                     QString* error);

} // namespace velmora::server::admin
