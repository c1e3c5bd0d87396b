/*
 * Joins the fields of the two requests with separators and reads replies by substring or by piece
 * position, so the order and number of fields are the format itself.
 */
#include "net/protocol.h"

#include "platform/runtime_error.h"
#include "utility/text_rules.h"

namespace velmora::net {

QString code_request_payload(const QString& install_id)
{
    return QStringLiteral("[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]") + install_id +
           QStringLiteral("[*]");
}

QString submission_payload(const QString& code, const QString& keyword, const QString& site,
                           const QString& mail, const QString& install_id)
{
    const QString sep = QString::fromUtf16(kSeparator);
    return sep + u'2' + sep + code + sep + keyword + sep + site + sep + mail + sep + install_id +
           sep;
}

bool is_rejection(const QString& reply)
{
    // A reply may hold neither this mark nor the one below, so false here does not mean success.
    return reply.contains(u"login_err", Qt::CaseSensitive);
}

bool is_success(const QString& reply)
{
    return reply.contains(u"login_ok", Qt::CaseSensitive);
}

QString new_code(const QString& reply)
{
    const QStringList pieces = mycode::split_text(reply, QString::fromUtf16(kSeparator));
    // Piece 2 needs two separators before it: "a[*]b[*]123456" gives 123456, while "a[*]b" has two
    // pieces and raises.
    if (pieces.size() < 3)
        err::raise(err::SubscriptOutOfRange);
    return pieces.at(2);
}

} // namespace velmora::net
