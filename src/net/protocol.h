#pragma once
// The frame of the submission protocol: fields behind "[*]" separators, and the three
// rules by which a reply is read.
#include <QString>

namespace velmora::net {

inline constexpr const char16_t* kSeparator = u"[*]";

// "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install id + "[*]".
QString code_request_payload(const QString& install_id);
// "[*]2[*]" code "[*]" keyword "[*]" site "[*]" mail "[*]" install id "[*]".
QString submission_payload(const QString& code, const QString& keyword, const QString& site,
                           const QString& mail, const QString& install_id);

bool is_rejection(const QString& reply); // contains "login_err"
bool is_success(const QString& reply);   // contains "login_ok"
// Piece 2 of the reply split on "[*]"; raises the subscript error when it has none.
QString new_code(const QString& reply);

} // namespace velmora::net
