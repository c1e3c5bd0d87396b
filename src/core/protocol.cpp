/*
 * Builds and reads the messages of the submission protocol. Requests and replies alike are put
 * together by frame(), and new_code() splits on the same separator, so a change to the framing
 * shifts the positions the reader counts on.
 */
#include "core/protocol.h"

#include "core/runtime_error.h"
#include "core/text_rules.h"

namespace velmora::protocol {

QString separator()
{
    return QString::fromUtf16(kSeparator);
}

QStringList code_request_fields()
{
    return {QStringLiteral("验证码6位"), QStringLiteral("关键词"), QStringLiteral("网址"),
            QStringLiteral("邮箱")};
}

namespace {
QString frame(const QStringList& fields)
{
    const QString sep = separator();
    // The outer separators yield an empty first and last piece on splitting: a submission's six
    // fields make 6 + 2 = 8, which is kPayloadPieces.
    return sep + fields.join(sep) + sep;
}
} // namespace

QString code_request_payload(const QString& install_id)
{
    return frame(QStringList{QString::fromUtf16(kModeCodeRequest)} + code_request_fields() +
                 QStringList{install_id});
}

QString submission_payload(const QString& code, const QString& keyword, const QString& site,
                           const QString& mail, const QString& install_id)
{
    return frame({QString::fromUtf16(kModeSubmission), code, keyword, site, mail, install_id});
}

QString accepted_reply(const QString& code)
{
    return frame({QString::fromUtf16(kLoginOk), code});
}

QString refused_reply()
{
    return frame({QString::fromUtf16(kLoginErr)});
}

bool is_rejection(const QString& reply)
{
    return reply.contains(QString::fromUtf16(kLoginErr), Qt::CaseSensitive);
}

bool is_success(const QString& reply)
{
    return reply.contains(QString::fromUtf16(kLoginOk), Qt::CaseSensitive);
}

QString new_code(const QString& reply)
{
    const QStringList pieces = mycode::split_text(reply, separator());
    // "[*]login_ok[*]X[*]" splits into "", "login_ok", "X" and "", so the code is piece 2. An
    // empty reply has no pieces and raises.
    if (pieces.size() < 3)
        err::raise(err::SubscriptOutOfRange);
    return pieces.at(2);
}

} // namespace velmora::protocol
