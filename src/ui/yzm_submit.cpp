/*
 * Fetches a verification code or submits the four input boxes, both by a POST to the same server
 * page. The main window is the shared state: mode 1 writes the code into Lyzm, and mode 2 compares
 * the typed code with that caption before it sends anything.
 */
#include "ui/yzm_submit.h"

#include "core/protocol.h"
#include "core/runtime_error.h"
#include "form/form.h"
#include "net/run_state.h"
#include "platform/platform.h"
#include "utility/mycode.h"

namespace velmora::ui {

namespace {

QString exchange(const QString& payload)
{
    return mycode::XMLHttpRequest(QStringLiteral("POST"),
                                  run_state().server_url + QStringLiteral("tijiao.asp"), payload);
}

// The field as the user typed it, every CR LF pair removed and blanks trimmed.
QString cleaned(const QString& typed)
{
    return mycode::trim_blanks(mycode::replace_all(typed, QStringLiteral("\r\n"), QString()));
}

} // namespace

void yzm_submit(int mode)
{
    if (mode != 1 && mode != 2)
        return;
    // Stands until an outcome is known, so an error raised before that is shown under this text.
    QString result = QStringLiteral("未知错误");
    QString description;
    try {
        form::Form& w = *form::mainForm();
        form::Control& code = w.at(QStringLiteral("Lyzm"));
        if (mode == 1) {
            code.setCaption(QStringLiteral("正在更新.."));
            const QString reply = exchange(protocol::code_request_payload(run_state().install_id));
            if (protocol::is_success(reply))
                code.setCaption(protocol::new_code(reply) + QStringLiteral("  "));
            return;
        }

        QString field[4];
        bool incomplete = false;
        for (int i = 0; i < 4; ++i) {
            field[i] = cleaned(w.at(QStringLiteral("Tip"), i).text());
            if (field[i].isEmpty())
                incomplete = true;
        }
        if (incomplete) {
            result = QStringLiteral("请输入完整后在点提交");
        } else if (field[3] != QString(code.caption()).remove(u' ')) {
            // The caption carries two trailing blanks, removed for the comparison: a caption of
            // "1234  " matches a typed 1234.
            result = QStringLiteral("验证码错误");
        } else {
            const QString reply = exchange(protocol::submission_payload(
                field[3], field[0], field[1], field[2], run_state().install_id));
            if (protocol::is_rejection(reply)) {
                result = QStringLiteral("验证码错误");
            } else if (!protocol::is_success(reply)) {
                return; // no answer, or one that carries no outcome
            } else {
                // The reply to a submission brings the next code, so no separate mode 1 call is
                // needed.
                code.setCaption(protocol::new_code(reply) + QStringLiteral("  "));
                result = QStringLiteral("提交完成");
                // With the boxes empty, another click ends at the incomplete message instead of
                // sending the same data twice.
                for (int i = 0; i < 4; ++i)
                    w.at(QStringLiteral("Tip"), i).setText(QString());
            }
        }
    } catch (const RuntimeError& e) {
        description = e.description();
    }
    // The colon is there even without a description, as in "提交完成:".
    platform().messageBox(result + u':' + description, QString());
}

} // namespace velmora::ui
