#include "utility/http_reply.h"

#include <QList>

namespace mycode {

namespace {

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HttpReplyParser::HttpReplyParser(qint64 maxBody) : m_maxBody(maxBody) {}

HttpReplyParser::State HttpReplyParser::feed(QByteArrayView bytes)
{
    if (m_state != State::More)
        return m_state;
    m_buffer.append(bytes);
    parse();
    return m_state;
}

HttpReplyParser::State HttpReplyParser::close()
{
    if (m_state != State::More)
        return m_state;
    if (m_stage == Stage::UntilClose)
        succeed();
    else
        fail();
    return m_state;
}

void HttpReplyParser::parse()
{
    while (m_state == State::More) {
        switch (m_stage) {
        case Stage::Head:
            if (!parseHead())
                return;
            break;
        case Stage::Body: {
            const QByteArrayView part = QByteArrayView(m_buffer).first(
                qMin(qint64(m_buffer.size()), m_length - m_received.size()));
            m_received += part;
            m_buffer.remove(0, part.size());
            if (m_received.size() == m_length)
                succeed();
            return;
        }
        case Stage::UntilClose:
            if (qint64(m_buffer.size()) > m_maxBody - m_received.size())
                return fail();
            m_received += m_buffer;
            m_buffer.clear();
            return;
        case Stage::ChunkSize:
            if (!parseChunkSize())
                return;
            break;
        case Stage::ChunkData: {
            const QByteArrayView part =
                QByteArrayView(m_buffer).first(qMin(qint64(m_buffer.size()), m_chunkLeft));
            m_received += part;
            m_buffer.remove(0, part.size());
            m_chunkLeft -= part.size();
            if (m_chunkLeft > 0)
                return;
            m_stage = Stage::ChunkEnd;
            break;
        }
        case Stage::ChunkEnd:
            if (m_buffer.size() < 2)
                return;
            if (!m_buffer.startsWith("\r\n"))
                return fail();
            m_buffer.remove(0, 2);
            m_stage = Stage::ChunkSize;
            break;
        }
    }
}

// Where `mark` first stands in the buffer, or -1. A search that failed goes on where it
// stopped, so a head that trickles in byte by byte is not scanned again and again. After a
// failed one, m_scanned is the first place the mark may still start: a bound is passed
// only once that place is past it, not when the buffer's end is (the mark may straddle it).
qsizetype HttpReplyParser::find(QByteArrayView mark)
{
    const qsizetype at = m_buffer.indexOf(mark, m_scanned);
    if (at >= 0)
        m_scanned = 0; // what follows is consumed from the front
    else
        m_scanned = qMax(qsizetype(0), m_buffer.size() - mark.size() + 1);
    return at;
}

// One chunk-size line; false while it is incomplete or when it is refused.
bool HttpReplyParser::parseChunkSize()
{
    const qsizetype eol = find("\r\n");
    if (eol < 0 || eol > kMaxChunkLine) {
        if (eol > kMaxChunkLine || m_scanned > kMaxChunkLine)
            fail();
        return false;
    }
    const QByteArray sizeText = m_buffer.left(eol).split(';').value(0).trimmed();
    m_buffer.remove(0, eol + 2);
    // Hex digits only, and checked against what room is left before each step: a
    // size near the top of the number range must neither wrap nor pass the bound.
    const qint64 room = m_maxBody - m_received.size();
    qint64 size = 0;
    for (const char c : sizeText) {
        const int d = hexValue(c);
        if (d < 0 || size > room) {
            fail();
            return false;
        }
        size = size * 16 + d;
    }
    if (sizeText.isEmpty() || size > room) {
        fail();
        return false;
    }
    if (size == 0) {
        succeed(); // trailers, if any, are not needed
        return false;
    }
    m_chunkLeft = size;
    m_stage = Stage::ChunkData;
    return true;
}

// Status line and headers; false while they are incomplete, or once the state is set.
bool HttpReplyParser::parseHead()
{
    const qsizetype end = find("\r\n\r\n");
    if (end < 0 || end > kMaxHead) {
        if (end > kMaxHead || m_scanned > kMaxHead)
            fail();
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    const int status = parts.value(1).toInt(&ok);
    if (!statusLine.startsWith("HTTP/1.") || !ok || parts.value(1).size() != 3) {
        fail();
        return false;
    }
    QByteArray location, encoding, length;
    bool hasLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "location")
            location = value;
        else if (name == "transfer-encoding")
            encoding = value.toLower();
        else if (name == "content-length") {
            if (hasLength && value != length) {
                fail(); // two lengths that disagree: no way to tell where the body ends
                return false;
            }
            hasLength = true;
            length = value;
        }
    }
    if (status >= 100 && status < 200)
        return true; // an interim answer; the real one follows
    m_status = status;
    if (isRedirect(status) && !location.isEmpty()) {
        m_location = location;
        m_state = State::Redirect;
        return false;
    }
    // Only 200 counts; a body that came with anything else is never read.
    if (status != 200) {
        fail();
        return false;
    }
    if (encoding.contains("chunked")) {
        m_stage = Stage::ChunkSize;
    } else if (hasLength) {
        m_length = length.toLongLong(&ok);
        if (!ok || m_length < 0 || m_length > m_maxBody) {
            fail();
            return false;
        }
        m_stage = Stage::Body;
        if (m_length == 0) {
            succeed();
            return false;
        }
    } else {
        m_stage = Stage::UntilClose;
    }
    return true;
}

} // namespace mycode
