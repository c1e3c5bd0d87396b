#pragma once
// A throw-away PostgreSQL cluster in a temporary folder, on a port of its own, for the length
// of one test program. Run as the unprivileged "postgres" user when the tests run as root.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

struct PgCluster {
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/velmora-pg-XXXXXX")};
    int port = 0;
    bool running = false;
    QString error;
    int databases = 0;

    // `durable`: fsync on, as in production (benchmarks); tests run without it.
    explicit PgCluster(bool durable = false)
    {
        if (!QFile::exists(QString::fromLatin1(kBin) + QStringLiteral("/initdb"))) {
            error = QStringLiteral("no PostgreSQL binaries in %1").arg(QLatin1String(kBin));
            return;
        }
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                error = QStringLiteral("running as root and there is no postgres user");
                return;
            }
            if (::chown(QFile::encodeName(dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
                error = QStringLiteral("cannot hand %1 to postgres").arg(dir.path());
                return;
            }
        }
        port = free_port();
        QStringList init{u"-D"_qs, data(),        u"-A"_qs, u"trust"_qs,
                         u"-U"_qs, u"velmora"_qs, u"-E"_qs, u"UTF8"_qs};
        if (!durable)
            init << u"--no-sync"_qs;
        if (!tool("initdb", init))
            return;
        // The socket lives in the folder too; TCP only on loopback.
        const QString opts = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1"
                                            " -c fsync=%3 -c max_connections=300")
                                 .arg(port)
                                 .arg(dir.path())
                                 .arg(durable ? u"on"_qs : u"off"_qs);
        if (!tool("pg_ctl", {u"-D"_qs, data(), u"-l"_qs, dir.path() + u"/log"_qs, u"-w"_qs,
                             u"-t"_qs, u"30"_qs, u"-o"_qs, opts, u"start"_qs}))
            return;
        running = true;
        // Should this program die without its destructors, a watcher stops the cluster.
        const QString stop_cmd =
            QStringLiteral("%1%2/pg_ctl -D %3 -m immediate stop")
                .arg(::geteuid() == 0 ? u"runuser -u postgres -- "_qs : QString(),
                     QLatin1String(kBin), data());
        QProcess::startDetached(
            u"sh"_qs, {u"-c"_qs, QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 1; done;"
                                                " %2 >/dev/null 2>&1")
                                     .arg(::getpid())
                                     .arg(stop_cmd)});
    }
    ~PgCluster() { stop(); }
    void stop()
    {
        if (running)
            tool("pg_ctl", {u"-D"_qs, data(), u"-m"_qs, u"immediate"_qs, u"-w"_qs, u"stop"_qs});
        running = false;
    }

    QString data() const { return dir.path() + u"/data"_qs; }
    QString uri(const QString& db) const
    {
        return QStringLiteral("postgresql://velmora@127.0.0.1:%1/%2").arg(port).arg(db);
    }
    // A fresh, empty database; its address.
    QString fresh_database()
    {
        const QString name = QStringLiteral("t%1").arg(++databases);
        exec(uri(u"postgres"_qs), "CREATE DATABASE " + name.toStdString());
        return uri(name);
    }
    // One statement's first value, or -1.
    static qint64 value(const QString& uri, const std::string& sql)
    {
        PGconn* c = PQconnectdb(uri.toUtf8().constData());
        qint64 v = -1;
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            v = QByteArray(PQgetvalue(r, 0, 0)).toLongLong();
        PQclear(r);
        PQfinish(c);
        return v;
    }
    static bool exec(const QString& uri, const std::string& sql)
    {
        PGconn* c = PQconnectdb(uri.toUtf8().constData());
        PGresult* r = PQexec(c, sql.c_str());
        const bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            qWarning("%s: %s", sql.c_str(), PQerrorMessage(c));
        PQclear(r);
        PQfinish(c);
        return ok;
    }

private:
    static int free_port()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }
    bool tool(const char* name, QStringList args)
    {
        QProcess p;
        QString program = QString::fromLatin1(kBin) + u'/' + QLatin1String(name);
        if (::geteuid() == 0) {
            args.prepend(program);
            args = QStringList{u"-u"_qs, u"postgres"_qs, u"--"_qs} + args;
            program = u"runuser"_qs;
        }
        p.setWorkingDirectory(dir.path());
        p.start(program, args);
        if (!p.waitForFinished(60'000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            error = QStringLiteral("%1 failed: %2 %3")
                        .arg(QLatin1String(name), QString::fromLocal8Bit(p.readAllStandardError()),
                             QString::fromLocal8Bit(p.readAllStandardOutput()));
            return false;
        }
        return true;
    }
};
