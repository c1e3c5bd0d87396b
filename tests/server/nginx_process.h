#pragma once
// A real nginx on 127.0.0.1 serving given files under /m/gjc2/, as this user, in a folder of
// its own; stopped with the object. Missing nginx leaves `port` at -1. The server on `port`
// reads each whole request, body too, before it passes it to a second one on
// `inner_port` that answers, so that no answer comes before nginx has framed the request.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <map>
#include <string>

#include "http_client.h"

struct NginxProcess {
    QTemporaryDir dir;
    QProcess proc;
    int port = -1;

    // `files`: name under /m/gjc2/ and its bytes. The two POST resources get a fixed "ok".
    NginxProcess(const std::map<QString, QByteArray>& files, int listen_port, int inner_port)
    {
        const QString nginx = QStringLiteral("/usr/sbin/nginx");
        if (!QFile::exists(nginx))
            return;
        const QString root = dir.path() + u"/root"_qs;
        QDir().mkpath(root + u"/m/gjc2"_qs);
        QDir().mkpath(dir.path() + u"/logs"_qs);
        for (const auto& [name, bytes] : files) {
            QFile f(root + u"/m/gjc2/"_qs + name);
            if (!f.open(QIODevice::WriteOnly))
                return;
            f.write(bytes);
        }
        const QByteArray conf =
            QByteArray(::geteuid() == 0 ? "user root;\n" : "") +
            "worker_processes 1;\n"
            "pid " +
            dir.path().toUtf8() +
            "/nginx.pid;\n"
            "error_log " +
            dir.path().toUtf8() +
            "/logs/error.log;\n"
            "events { worker_connections 512; }\n"
            "http {\n"
            "  access_log off;\n"
            "  client_body_temp_path " +
            dir.path().toUtf8() +
            "/body;\n"
            "  client_max_body_size 64k;\n"
            "  types { \"text/plain; charset=GBK\" txt; \"text/html; charset=GBK\" html; }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            QByteArray::number(listen_port) +
            ";\n"
            "    location / {\n"
            "      proxy_pass http://127.0.0.1:" +
            QByteArray::number(inner_port) +
            ";\n"
            "      proxy_temp_path " +
            dir.path().toUtf8() +
            "/proxy;\n"
            "    }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            QByteArray::number(inner_port) +
            ";\n"
            "    root " +
            root.toUtf8() +
            ";\n"
            "    location = /m/gjc2/ip.asp { return 200 \"ok\"; }\n"
            "    location = /m/gjc2/tijiao.asp { return 200 \"ok\"; }\n"
            "  }\n"
            "}\n";
        QFile c(dir.path() + u"/nginx.conf"_qs);
        if (!c.open(QIODevice::WriteOnly))
            return;
        c.write(conf);
        c.close();
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(nginx,
                   {u"-p"_qs, dir.path(), u"-c"_qs, c.fileName(), u"-g"_qs, u"daemon off;"_qs});
        if (!proc.waitForStarted(5000))
            return;
        // Ready once it accepts.
        for (int i = 0; i < 100; ++i) {
            const int fd = test_http::connect_to(listen_port);
            if (fd >= 0) {
                ::close(fd);
                port = listen_port;
                return;
            }
            QTest::qWait(20);
        }
    }
    ~NginxProcess()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate();
        if (!proc.waitForFinished(5000))
            proc.kill();
        proc.waitForFinished(2000);
    }
    QString log() const
    {
        QFile f(dir.path() + u"/logs/error.log"_qs);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};
