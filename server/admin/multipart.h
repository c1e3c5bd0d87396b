#pragma once
// A browser's multipart/form-data body (RFC 7578), as the console's upload form sends it:
// a few parts, each a field or one file, read whole from a body the front has bounded.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace velmora::server::admin {

struct FormPart {
    QString name;
    std::optional<QString> filename; // a file's part; nothing for a plain field
    QByteArray content_type;
    QByteArray data;
};

// The parts in order, or nothing for a body that is not one well-formed multipart body of at
// most `max_parts` parts with the boundary `content_type` names.
std::optional<std::vector<FormPart>> parse_multipart(const QByteArray& content_type,
                                                     const QByteArray& body, int max_parts = 8);
// Whether a Content-Type field value says multipart/form-data.
bool is_multipart(const QByteArray& content_type);

} // namespace velmora::server::admin
