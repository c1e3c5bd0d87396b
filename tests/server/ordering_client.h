#pragma once
// A customer that keeps ordering: a code, then orders with each reply's next code.
#include "server_fixture.h"

#include "core/codepage.h"
#include "core/text_rules.h"

// Settings that keep the abuse counters out of a load test from one address, and the guard
// on the store's room out of a test of the store's own failures on a small disk.
inline QStringList no_limits()
{
    return {
        u"--quiet"_qs, u"--code-requests"_qs,          u"1000000"_qs, u"--wrong-codes"_qs,
        u"1000000"_qs, u"--code-requests-per-peer"_qs, u"1000000"_qs, u"--wrong-codes-per-peer"_qs,
        u"1000000"_qs, u"--orders-per-install"_qs,     u"1000000"_qs, u"--orders-per-peer"_qs,
        u"1000000"_qs, u"--new-installs-per-peer"_qs,  u"1000000"_qs, u"--min-free-bytes"_qs,
        u"0"_qs};
}

// Every acknowledged keyword is returned by step(); after a failure the client asks the next
// server of `ports` for a new code.
struct OrderingClient {
    OrderingClient(QString id, std::vector<int> to)
        : install_id(std::move(id)), ports(std::move(to))
    {}
    QString install_id;
    std::vector<int> ports;
    size_t at = 0;
    QString code;
    int serial = 0;

    static QString text(const test_http::Result& r)
    {
        return mycode::from_codepage(QByteArray::fromStdString(r->body));
    }
    // One exchange; the acknowledged keyword, or an empty text.
    QString step()
    {
        const test_http::Client c(ports[at % ports.size()]);
        if (code.isEmpty()) {
            auto r = c.Post("/m/gjc2/tijiao.asp", form_body(code_request(install_id)),
                            "application/x-www-form-urlencoded");
            if (r && r->status == 200 && text(r).contains(u"login_ok"))
                code = mycode::split_text(text(r), u"[*]"_qs).value(2);
            else
                ++at;
            return {};
        }
        const QString kw = QStringLiteral("%1 #%2").arg(install_id).arg(++serial);
        auto r = c.Post("/m/gjc2/tijiao.asp",
                        form_body(submission(code, kw, u"www.a.cn"_qs, u"1@qq.com"_qs, install_id)),
                        "application/x-www-form-urlencoded");
        if (r && r->status == 200 && text(r).contains(u"login_ok")) {
            code = mycode::split_text(text(r), u"[*]"_qs).value(2);
            return kw;
        }
        // No answer (the server died) or a refusal: start over with a fresh code.
        code.clear();
        ++at;
        return {};
    }
};
