#pragma once
// The real velmora_server binary as a child process on 127.0.0.1, and a client that keeps
// ordering through it.
#include "server_fixture.h"

#include "utility/codepage.h"
#include "utility/text_rules.h"

#include <QProcess>
#include <QRegularExpression>

#include <signal.h>

struct ServerProcess {
    QProcess process;
    int port = -1;

    // Starts the binary with `args` on a free port; false when it does not come up.
    bool start(const QStringList& args)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(VELMORA_SERVER_EXE),
                      QStringList{u"--listen"_qs, u"127.0.0.1:0"_qs, u"--quiet"_qs} + args);
        if (!process.waitForStarted(5000))
            return false;
        QByteArray out;
        const QRegularExpression re(u"listening on http://127\\.0\\.0\\.1:(\\d+)/"_qs);
        for (int i = 0; i < 100 && port < 0; ++i) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(out));
            if (m.hasMatch())
                port = m.captured(1).toInt();
            if (process.state() != QProcess::Running)
                break;
        }
        if (port < 0)
            qWarning("server did not start: %s", process.readAllStandardError().constData());
        return port > 0;
    }
    void kill9()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    ~ServerProcess()
    {
        if (process.state() != QProcess::NotRunning)
            kill9();
    }
};

inline httplib::Client client_for(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c;
}

// Settings that keep the abuse counters out of a load test from one address.
inline QStringList no_limits()
{
    return {u"--code-requests"_qs, u"1000000"_qs, u"--code-requests-per-peer"_qs, u"1000000"_qs,
            u"--wrong-codes"_qs,   u"1000000"_qs, u"--wrong-codes-per-peer"_qs,   u"1000000"_qs};
}

// One customer: a code, then orders with each reply's next code. Every acknowledged keyword
// goes to `acknowledged`; after a failure it asks the next server of `ports` for a new code.
struct OrderingClient {
    OrderingClient(QString id, std::vector<int> to)
        : install_id(std::move(id)), ports(std::move(to))
    {}
    QString install_id;
    std::vector<int> ports;
    size_t at = 0;
    QString code;
    int serial = 0;

    static QString text(const httplib::Result& r)
    {
        return mycode::from_codepage(QByteArray::fromStdString(r->body));
    }
    // One step; the acknowledged keyword, or an empty text.
    QString step()
    {
        httplib::Client c = client_for(ports[at % ports.size()]);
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
