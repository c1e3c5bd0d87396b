// The HTTP reply parser on any bytes: the outcome does not depend on how the bytes were cut
// into reads, a body never passes its bound, and a redirect always names its place.
#include "fuzz_support.h"
#include "utility/http_reply.h"

using mycode::HttpReplyParser;
using State = HttpReplyParser::State;

namespace {

struct Outcome {
    State state;
    QByteArray body;
    int status;
    QByteArray location;
};

Outcome run(QByteArrayView bytes, qsizetype piece, bool closed, qint64 maxBody)
{
    HttpReplyParser p(maxBody);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        p.feed(bytes.sliced(at, qMin(piece, bytes.size() - at)));
    if (closed)
        p.close();
    return {p.state(), p.body(), p.status(), p.location()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velmora::fuzz::Input in(data, size);
    const uint8_t shape = in.byte();
    const qsizetype piece = 1 + in.byte() % 32;
    const bool closed = shape & 1;
    // A small bound lets short inputs reach it; the real one is tried as well.
    const qint64 maxBody = shape & 2 ? 64 : HttpReplyParser::kMaxBody;
    const QByteArrayView bytes(reinterpret_cast<const char*>(in.data()), qsizetype(in.size()));

    const Outcome whole = run(bytes, qMax(bytes.size(), qsizetype(1)), closed, maxBody);
    const Outcome cut = run(bytes, piece, closed, maxBody);
    FUZZ_CHECK(whole.state == cut.state);
    FUZZ_CHECK(whole.body == cut.body);
    FUZZ_CHECK(whole.status == cut.status && whole.location == cut.location);
    FUZZ_CHECK(whole.body.size() <= maxBody);
    if (closed)
        FUZZ_CHECK(whole.state != State::More);
    if (whole.state == State::Redirect) {
        FUZZ_CHECK(!whole.location.isEmpty());
        FUZZ_CHECK(whole.status == 301 || whole.status == 302 || whole.status == 303 ||
                   whole.status == 307 || whole.status == 308);
    }
    if (whole.state == State::Done)
        FUZZ_CHECK(whole.status == 200);
    return 0;
}
