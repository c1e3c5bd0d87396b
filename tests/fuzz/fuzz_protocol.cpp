// The submission protocol: payloads built from any values have eight pieces unless a value
// holds the separator, their escaped form starts as the server expects, and the reply rules
// read any reply without failing other than by the subscript error of a missing code.
#include "core/escape.h"
#include "core/protocol.h"
#include "core/runtime_error.h"
#include "core/text_rules.h"
#include "fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const QString sep = QStringLiteral("[*]");
    QStringList values;
    for (int i = 0; i < 4; ++i)
        values << in.text_until_mark();
    const QString reply = in.rest_text();
    const QString& id = values[0];

    // Reply rules.
    FUZZ_CHECK(protocol::is_success(reply) == reply.contains(QLatin1String("login_ok")));
    FUZZ_CHECK(protocol::is_rejection(reply) == reply.contains(QLatin1String("login_err")));
    const QStringList pieces = mycode::split_text(reply, sep);
    try {
        const QString code = protocol::new_code(reply);
        FUZZ_CHECK(pieces.size() >= 3 && code == pieces[2]);
    } catch (const RuntimeError& e) {
        FUZZ_CHECK(e.number() == err::SubscriptOutOfRange && pieces.size() < 3);
    }

    // Code request.
    const QString request = protocol::code_request_payload(id);
    const QStringList rp = mycode::split_text(request, sep);
    if (!id.contains(sep)) {
        FUZZ_CHECK(rp.size() == 8 && rp[1] == u"1" && rp[6] == id && rp[7].isEmpty());
    }
    FUZZ_CHECK(mycode::Escape(request).startsWith(
        QLatin1String("%5B*%5D1%5B*%5D%u9A8C%u8BC1%u78016%u4F4D%5B*%5D%u5173%u952E%u8BCD"
                      "%5B*%5D%u7F51%u5740%5B*%5D%u90AE%u7BB1%5B*%5D")));
    FUZZ_CHECK(mycode::Escape(request).endsWith(QLatin1String("%5B*%5D")));

    // Keyword submission.
    const QString sub = protocol::submission_payload(values[1], values[2], values[3], reply, id);
    const QStringList sp = mycode::split_text(sub, sep);
    bool plain = !reply.contains(sep);
    for (const QString& v : values)
        plain = plain && !v.contains(sep);
    if (plain) {
        FUZZ_CHECK(sp.size() == 8 && sp[0].isEmpty() && sp[1] == u"2" && sp[7].isEmpty());
        FUZZ_CHECK(sp[2] == values[1] && sp[3] == values[2] && sp[4] == values[3] &&
                   sp[5] == reply && sp[6] == id);
    } else {
        FUZZ_CHECK(sp.size() > 8);
    }
    FUZZ_CHECK(mycode::Escape(sub).startsWith(QLatin1String("%5B*%5D2%5B*%5D")));
    return 0;
}
