#pragma once
// The content folder checked against what the client makes of it: list.txt (the tags the
// client reads and their rules) and pic_show.html. Findings are data (a stable code and its
// arguments) so that the command line prints them in English and the web console in
// Chinese from the same check.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::server::content {

inline constexpr const char* kListFile = "list.txt";
inline constexpr const char* kPageFile = "pic_show.html";

enum class Kind {
    Error,   // the content is not served (refused at start and on reload)
    Warning, // served, but the client reads it otherwise than it may look, or a part is missing
};

// How the bytes of a file were read.
enum class Encoding { Utf8, Gb18030 };
// The name an operator reads: "UTF-8", or "GBK" for GB18030 (of which GBK is the part that
// editors on a Chinese Windows write).
QString encoding_name(Encoding e);

// The setting content-encoding: read every file as one encoding, or choose (auto).
enum class EncodingPin { Auto, Utf8, Gb18030 };
// "auto" (or empty), "utf-8", "gbk" or "gb18030", in any letter case; nothing otherwise.
std::optional<EncodingPin> encoding_pin(const QString& setting);

// The stable codes of the findings and the arguments each one carries (in order).
namespace code {
inline constexpr const char* kNoFolder = "no_folder";                  // folder
inline constexpr const char* kCannotRead = "cannot_read";              // path, reason
inline constexpr const char* kNotText = "not_text";                    // (none)
inline constexpr const char* kReadAsGb18030 = "read_as_gb18030";       // (none)
inline constexpr const char* kNotPinned = "not_pinned_encoding";       // encoding
inline constexpr const char* kBothEncodings = "both_encodings";        // chosen, other, n, m
inline constexpr const char* kBadEncodingSetting = "bad_encoding";     // setting
inline constexpr const char* kNotInCodepage = "not_in_codepage";       // character, U+XXXX, charset
inline constexpr const char* kNoOk = "no_ok";                          // (none)
inline constexpr const char* kTagCase = "tag_case";                    // tag as written, the tag
inline constexpr const char* kUnknownTag = "unknown_tag";              // tag
inline constexpr const char* kUnclosedTag = "unclosed_tag";            // tag
inline constexpr const char* kUnclosedShown = "unclosed_shown_tag";    // tag
inline constexpr const char* kExtraTag = "extra_tag";                  // tag, occurrences
inline constexpr const char* kLinkEmpty = "link_empty";                // tag
inline constexpr const char* kLinkNoSeparator = "link_no_separator";   // tag
inline constexpr const char* kLinkNotWeb = "link_not_web";             // tag, address
inline constexpr const char* kLinkExtra = "link_extra";                // tag, ignored text
inline constexpr const char* kVersionNotNumber = "version_not_number"; // value
inline constexpr const char* kUpgradeForced = "upgrade_forced";        // value, client version
inline constexpr const char* kUpgradeNoAddress = "upgrade_no_address"; // (none)
inline constexpr const char* kPageEmpty = "page_empty";                // (none)
inline constexpr const char* kPageNotHtml = "page_not_html";           // (none)
inline constexpr const char* kPageUnclosed = "page_unclosed";          // opening, closing
inline constexpr const char* kPictureMissing = "picture_missing";      // address
inline constexpr const char* kPictureNotServed = "picture_not_served"; // reason
} // namespace code

struct Finding {
    QString file; // "list.txt", "pic_show.html", or the folder for kNoFolder
    int line = 0; // 1-based; 0 when it concerns the whole file
    Kind kind = Kind::Warning;
    QString code; // one of content::code
    QStringList args;
    // An error of a rule newer than the content an operator may hold: refused on reload and
    // by check, but never the reason a start fails (the content is served and named).
    bool spares_start = false;

    // The English text of the finding, without file and line.
    QString text() const;
    // "list.txt:3: warning: ..." as the command line and the log print it.
    QString line_text() const;
};

struct CheckedText {
    std::optional<QString> text; // nothing when the file cannot be used at all
    Encoding encoding = Encoding::Utf8;
    bool byte_order_mark = false; // UTF-8 that began with one (dropped from the text)
    // The bytes read as the other encoding too: how many of them are CJK characters in the
    // reading taken and in the other one.
    struct Choice {
        qsizetype taken = 0, other = 0;
    };
    std::optional<Choice> chosen;
};

struct ContentCheck {
    QList<Finding> findings;
    CheckedText list, page;

    bool has_error() const;
    // An error that a start does not serve: one without spares_start.
    bool stops_start() const;
    // The errors, in order.
    QList<Finding> errors() const;
    // The first error, for a one-line refusal; empty when there is none.
    QString first_error() const;
};

// Bytes to text: UTF-8 when they are UTF-8 (a byte-order mark is dropped), else GB18030 (of
// which GBK, what Notepad saves as "ANSI" on a Chinese Windows, is a part). Bytes that read
// as both give the reading in which more of them are CJK ideographs and CJK punctuation
// (UTF-8 on a tie; a finding says when that was GBK); a pin reads one encoding only.
CheckedText decode(const QString& file, const QByteArray& bytes, QList<Finding>& findings,
                   EncodingPin pin = EncodingPin::Auto);

// One file's bytes as they are or would be saved; `name` is kListFile or kPageFile.
ContentCheck check_file(const QString& name, const QByteArray& bytes,
                        EncodingPin pin = EncodingPin::Auto);
// The two files of a content folder, read as the setting content-encoding says (an unknown
// value is an error).
ContentCheck check_folder(const QString& dir, const QString& encoding = QString());

// The checks of decoded text, for an editor that holds the text already.
QList<Finding> check_list(const QString& text);
QList<Finding> check_page(const QString& text);
// A warning for each relative picture address of the page (src= of an img, url() of a style)
// that resolves under the base path to no picture of `pictures` (stored names, "logo.png").
QList<Finding> check_page_pictures(const QString& text, const QStringList& pictures);
// The page's pictures against the folder's, and a warning for each file of the pictures
// folder that is not served.
QList<Finding> check_folder_pictures(const QString& dir, const std::optional<QString>& page);

} // namespace velmora::server::content
