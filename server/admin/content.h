#pragma once
// The content folder as the console edits it: what the customer's window will make of
// list.txt, the checks a file passes before it is saved, and the atomic save.
#include "admin/console_data.h"
#include "service/content_check.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmora::server::admin {

inline constexpr const char* kContentFiles[] = {"list.txt", "pic_show.html"};
bool is_content_file(const QString& name);

// What the client shows from a configuration list, read by the client's own rules
// (core/config_list.h): a tag's value runs from its first to its second occurrence (or to
// the end); only a link's address is trimmed of blanks and line ends.
struct ListPreview {
    bool marker = false; // "[ok]": without it the client tries the other server
    std::optional<QString> title;
    std::optional<QString> notice;
    std::optional<QString> ads[5];
    struct Link {
        QString caption; // the whole value when there is no address
        // None: the button keeps its own caption and opens nothing; the client carries on.
        std::optional<QString> address;
    };
    std::optional<Link> links[2];
    std::optional<QString> version;
    bool upgrade = false; // a version newer than the client's: it opens the address and quits
};
ListPreview preview_list(const QString& text);

// The server's own content check (the one start, SIGHUP and the folder watch apply) of a
// file's bytes as they would be saved, its findings in the console's form: what the console
// saves is what the service will serve.
std::vector<Finding> server_check(const QString& file, const QByteArray& bytes);
// The same for a server whose setting content-encoding is `encoding`.
ContentCheck server_check_as(const QString& encoding);
// The same, stricter where the service serves with a warning what the console should not
// save: a character the client's code page lacks, an upgrade without a web address.
std::vector<Finding> check_content(const QString& file, const QByteArray& bytes);

// How a content file is written on disk, so that a save writes it as it was.
struct FileFormat {
    content::Encoding encoding = content::Encoding::Utf8;
    bool byte_order_mark = false; // UTF-8 only
    bool crlf = false;            // its lines end in CR LF (a file from Notepad)
};
// The format as one form field ("gbk", "utf-8", "utf-8-bom", each with ",crlf" maybe), so a
// page can carry it from the editor to the save; nothing for a field it did not write.
QString format_field(const FileFormat& f);
std::optional<FileFormat> parse_format_field(const QString& field);
// "GBK", "UTF-8", "UTF-8（带 BOM）", with "，CR LF 换行" when so.
QString format_label(const FileFormat& f);

// A content file for the editor, decoded exactly as the server reads it (the setting
// content-encoding included): the text with LF line ends, as a text area shows it, and
// the format to save it back in.
struct EditorText {
    std::optional<QString> text; // nothing when the server cannot read the bytes at all
    FileFormat format;
    QString reading;               // in Chinese: which encoding was read, and why
    std::vector<Finding> findings; // of the reading (not_text, read_as_gb18030, ...)
};
EditorText read_for_editor(const QString& file, const QByteArray& bytes,
                           const QString& encoding_setting = QString());

// The bytes of the editor's text in `format`, or a refusal, never a loss: a replacement
// character (U+FFFD), a character the client's code page lacks, or a text the server would
// read back otherwise (as the other encoding) is refused with its line and character named
// in Chinese. Line ends as a browser sends them (CR LF) become the format's.
struct SaveBytes {
    std::optional<QByteArray> bytes;
    int line = 0;    // of the refusal, 1-based
    QString refusal; // in Chinese; empty when there are bytes
};
SaveBytes encode_for_save(const QString& text, const FileFormat& format,
                          const QString& encoding_setting = QString());
// A finding as the operator reads it, in Chinese.
QString finding_text(const Finding& f);
bool has_error(const std::vector<Finding>& findings);

// Writes `dir`/`file` through a temporary file in the same folder and a rename, so that a
// reader sees the old file or the new one, never a part. False with `error` set on failure.
bool save_atomically(const QString& dir, const QString& file, const QByteArray& data,
                     QString* error);

} // namespace velmora::server::admin
