#pragma once
// The frame of the submission protocol, shared by the client and the server: fields
// behind "[*]" separators, the two modes, the two reply words and the rules by which a
// reply is read.
#include <QString>
#include <QStringList>

namespace velmora::protocol {

inline constexpr const char16_t* kSeparator = u"[*]";
// The mode field: ask for a code, or submit an order with one.
inline constexpr const char16_t* kModeCodeRequest = u"1";
inline constexpr const char16_t* kModeSubmission = u"2";
// The words a reply carries: accepted (with the next code) or refused.
inline constexpr const char16_t* kLoginOk = u"login_ok";
inline constexpr const char16_t* kLoginErr = u"login_err";
// Pieces of a payload split on the separator: the outer two are empty.
inline constexpr int kPayloadPieces = 8;
// The client's own version; a configuration list announcing a greater one forces an
// upgrade (the server's content check warns of it).
inline constexpr double kClientVersion = 20170826;

QString separator();
// The field names that a code request carries where a submission has its values.
QStringList code_request_fields();

// "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install id + "[*]".
QString code_request_payload(const QString& install_id);
// "[*]2[*]" code "[*]" keyword "[*]" site "[*]" mail "[*]" install id "[*]".
QString submission_payload(const QString& code, const QString& keyword, const QString& site,
                           const QString& mail, const QString& install_id);

// The server's answers: "[*]login_ok[*]" code "[*]" and "[*]login_err[*]".
QString accepted_reply(const QString& code);
QString refused_reply();

bool is_rejection(const QString& reply); // contains "login_err"
bool is_success(const QString& reply);   // contains "login_ok"
// Piece 2 of the reply split on "[*]"; raises the subscript error when it has none.
QString new_code(const QString& reply);

} // namespace velmora::protocol
