#pragma once
// The reply side of one HTTP/1.1 exchange as a parser of its own: bytes go in as they
// arrive, and it says when the answer is complete, refused or redirected. It knows nothing
// of sockets, so every byte sequence a server could send can be tried on it directly.
#include <QByteArray>
#include <QByteArrayView>

namespace mycode {

class HttpReplyParser {
public:
    // A larger body is refused rather than held: no reply of the service comes near it.
    static constexpr qint64 kMaxBody = 16 * 1024 * 1024;
    // A status line and headers larger than this are no answer of the service either.
    static constexpr qsizetype kMaxHead = 64 * 1024;
    // A chunk-size line (size, extensions) longer than this is refused.
    static constexpr qsizetype kMaxChunkLine = 1024;

    enum class State {
        More,     // the answer is not complete yet
        Done,     // a 200 answer with its whole body
        Failed,   // no answer that counts; nothing more is read
        Redirect, // a redirect status with a Location: status() and location()
    };

    explicit HttpReplyParser(qint64 maxBody = kMaxBody);

    // Bytes as they arrived. Once the state is no longer More, further bytes are ignored.
    State feed(QByteArrayView bytes);
    // The peer closed the connection: only a body that runs to the close may end with it.
    State close();

    State state() const { return m_state; }
    int status() const { return m_status; }
    const QByteArray& location() const { return m_location; }
    // The body received so far; the whole body once the state is Done, empty once Failed.
    const QByteArray& body() const { return m_received; }

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkEnd, UntilClose };

    void parse();
    bool parseHead();
    bool parseChunkSize();
    qsizetype find(QByteArrayView mark);
    void succeed() { m_state = State::Done; }
    void fail()
    {
        m_state = State::Failed;
        m_received.clear(); // nothing of a refused answer is kept
    }

    qint64 m_maxBody;
    State m_state = State::More;
    Stage m_stage = Stage::Head;
    QByteArray m_buffer;
    QByteArray m_received;
    QByteArray m_location;
    qsizetype m_scanned = 0; // the buffer up to here holds no line end being looked for
    int m_status = 0;
    qint64 m_length = -1;
    qint64 m_chunkLeft = 0;
};

} // namespace mycode
