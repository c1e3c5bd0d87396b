#include "admin/multipart.h"

#include <QList>

namespace velmora::server::admin {

namespace {

// A parameter of a header field value ("boundary", "name", "filename"), quoted or not.
// Nothing when absent.
std::optional<QByteArray> parameter(const QByteArray& value, const QByteArray& key)
{
    qsizetype i = value.indexOf(';');
    while (i >= 0 && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        const qsizetype eq = value.indexOf('=', i);
        if (eq < 0)
            return std::nullopt;
        const QByteArray k = value.mid(i, eq - i).trimmed().toLower();
        QByteArray v;
        qsizetype j = eq + 1;
        if (j < value.size() && value[j] == '"') {
            // Browsers write a quote in a name as %22 and a backslash as it is (a Windows
            // path), never a backslash escape.
            for (++j; j < value.size() && value[j] != '"'; ++j)
                v += value[j];
            if (j >= value.size())
                return std::nullopt; // an unclosed quote
            ++j;
        } else {
            const qsizetype end = value.indexOf(';', j);
            v = value.mid(j, end < 0 ? -1 : end - j).trimmed();
            j = end < 0 ? value.size() : end;
        }
        if (k == key)
            return v;
        i = value.indexOf(';', j);
    }
    return std::nullopt;
}

// The head of one part: Content-Disposition form-data with a name, maybe a file name.
bool read_head(const QByteArray& head, FormPart& part)
{
    bool disposition = false;
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        const qsizetype colon = l.indexOf(':');
        if (l.isEmpty())
            continue;
        if (colon <= 0)
            return false;
        const QByteArray field = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (field == "content-disposition") {
            if (disposition || !value.toLower().startsWith("form-data"))
                return false;
            const std::optional<QByteArray> name = parameter(value, "name");
            if (!name)
                return false;
            disposition = true;
            part.name = QString::fromUtf8(*name);
            if (const std::optional<QByteArray> f = parameter(value, "filename"))
                part.filename = QString::fromUtf8(*f);
        } else if (field == "content-type") {
            part.content_type = value;
        }
    }
    return disposition;
}

} // namespace

bool is_multipart(const QByteArray& content_type)
{
    return content_type.trimmed().toLower().startsWith("multipart/form-data");
}

std::optional<std::vector<FormPart>> parse_multipart(const QByteArray& content_type,
                                                     const QByteArray& body, int max_parts)
{
    if (!is_multipart(content_type))
        return std::nullopt;
    const std::optional<QByteArray> boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->isEmpty() || boundary->size() > 70)
        return std::nullopt;
    const QByteArray delimiter = "--" + *boundary;
    // The body starts with the first delimiter (a preamble is allowed, browsers send none).
    qsizetype at = body.startsWith(delimiter) ? 0 : body.indexOf("\r\n" + delimiter);
    if (at < 0)
        return std::nullopt;
    at += body.startsWith(delimiter) ? delimiter.size() : delimiter.size() + 2;
    std::vector<FormPart> parts;
    const QByteArray next = "\r\n" + delimiter;
    for (;;) {
        if (body.mid(at, 2) == "--")
            return parts; // the close delimiter; an epilogue is ignored
        // Transport padding, then the line end that ends the delimiter line.
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t'))
            ++at;
        if (body.mid(at, 2) != "\r\n" || int(parts.size()) >= max_parts)
            return std::nullopt;
        at += 2;
        // Every part has a head: at least its Content-Disposition.
        const qsizetype head_end = body.indexOf("\r\n\r\n", at);
        FormPart part;
        if (head_end <= at || head_end - at > 4096 || !read_head(body.mid(at, head_end - at), part))
            return std::nullopt;
        const qsizetype data_at = head_end + 4;
        const qsizetype end = body.indexOf(next, data_at);
        if (end < 0)
            return std::nullopt;
        part.data = body.mid(data_at, end - data_at);
        parts.push_back(std::move(part));
        at = end + next.size();
    }
}

} // namespace velmora::server::admin
