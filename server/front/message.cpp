/*
 * Finds and replaces reply header fields by name without regard to case, and builds the plain-text
 * replies for refusals.
 */
#include "front/message.h"

#include "core/codepage.h"

namespace velmora::server {

void HttpReply::set_header(const QByteArray& name, const QByteArray& value)
{
    for (auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    // A missing field gives an empty array, which isEmpty() cannot tell from a field set to an
    // empty value.
    return {};
}

HttpReply plain_reply(int status, const char* ascii)
{
    HttpReply r;
    r.status = status;
    r.body = QByteArray(ascii);
    r.content_type = QByteArray("text/plain; charset=") + mycode::codepage_charset();
    return r;
}

} // namespace velmora::server
