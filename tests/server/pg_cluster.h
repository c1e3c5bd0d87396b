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
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

struct PgCluster {
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/velmora-pg-XXXXXX")};
    int port = 0;
    bool running = false;
    QString error;
    int databases = 0;

    struct Options {
        bool durable = false; // fsync on, as in production (benchmarks); tests run without it
        QString host = QStringLiteral("127.0.0.1"); // listened on, and named by uri()
        int max_connections = 300;
        QStringList settings;    // more "-c name=value" for the server
        QStringList wrap;        // a command that runs the tools, e.g. nsenter into a namespace
        QString standby_of_dir;  // a standby of the cluster on that socket folder...
        int standby_of_port = 0; // ...and port, copied by pg_basebackup
    };
    Options options;
    static Options durable_options(bool durable)
    {
        Options o;
        o.durable = durable;
        return o;
    }

    // `durable`: fsync on, as in production (benchmarks); tests run without it.
    explicit PgCluster(bool durable = false) : PgCluster(durable_options(durable)) {}
    explicit PgCluster(Options o) : options(std::move(o))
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
        if (options.standby_of_port) {
            // A copy of the primary that keeps following it (-R: standby.signal and
            // primary_conninfo), as the deployment notes make one.
            if (!tool("pg_basebackup",
                      {u"-h"_qs, options.standby_of_dir, u"-p"_qs,
                       QString::number(options.standby_of_port), u"-U"_qs, u"velmora"_qs, u"-D"_qs,
                       data(), u"-R"_qs, u"-X"_qs, u"stream"_qs, u"-c"_qs, u"fast"_qs}))
                return;
        } else {
            QStringList init{u"-D"_qs, data(),        u"-A"_qs, u"trust"_qs,
                             u"-U"_qs, u"velmora"_qs, u"-E"_qs, u"UTF8"_qs};
            if (!options.durable)
                init << u"--no-sync"_qs;
            if (!tool("initdb", init))
                return;
            // Reached over a link of the test's own, not only over loopback.
            if (options.host != u"127.0.0.1") {
                QFile hba(data() + u"/pg_hba.conf"_qs);
                if (!hba.open(QIODevice::Append) ||
                    hba.write("host all all 10.0.0.0/8 trust\n"
                              "host replication all 10.0.0.0/8 trust\n") < 0) {
                    error = QStringLiteral("cannot write pg_hba.conf");
                    return;
                }
            }
        }
        if (!start())
            return;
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
    // Started (again) on the same port and folder.
    bool start()
    {
        // The socket lives in the folder too; TCP only on the one address.
        QString opts = QStringLiteral("-p %1 -k %2 -c listen_addresses=%3"
                                      " -c fsync=%4 -c max_connections=%5")
                           .arg(port)
                           .arg(dir.path())
                           .arg(options.host)
                           .arg(options.durable ? u"on"_qs : u"off"_qs)
                           .arg(options.max_connections);
        for (const QString& s : options.settings)
            opts += u" -c "_qs + s;
        if (!tool("pg_ctl", {u"-D"_qs, data(), u"-l"_qs, dir.path() + u"/log"_qs, u"-w"_qs,
                             u"-t"_qs, u"30"_qs, u"-o"_qs, opts, u"start"_qs}))
            return false;
        running = true;
        return true;
    }
    // `mode`: "immediate" (as a crash), "fast" or "smart".
    void stop(const QString& mode = u"immediate"_qs)
    {
        if (running)
            tool("pg_ctl", {u"-D"_qs, data(), u"-m"_qs, mode, u"-w"_qs, u"stop"_qs});
        running = false;
    }
    // A standby made primary.
    bool promote() { return tool("pg_ctl", {u"-D"_qs, data(), u"-w"_qs, u"promote"_qs}); }

    // The postmaster and every process it started.
    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> out;
        QFile f(data() + u"/postmaster.pid"_qs);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        const pid_t master = pid_t(f.readLine().trimmed().toInt());
        if (master <= 0)
            return out;
        out.push_back(master);
        for (const QString& entry : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = pid_t(entry.toInt(&number));
            if (!number)
                continue;
            QFile stat(u"/proc/"_qs + entry + u"/stat"_qs);
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (name) state ppid ...": the name may hold blanks, so read past its ')'.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest[1].toInt() == master)
                out.push_back(pid);
        }
        return out;
    }
    // `sig` to the postmaster and all its processes: SIGSTOP freezes the database,
    // SIGKILL is a machine gone at once.
    void signal_all(int sig)
    {
        std::vector<pid_t> all = pids();
        for (pid_t p : all)
            ::kill(p, sig);
        // A backend forked while the list was read is not on it and would go on serving:
        // read it again until nothing new comes (the stopped postmaster forks no more).
        for (int round = 0; sig == SIGSTOP && round < 20; ++round) {
            bool more = false;
            for (pid_t p : pids()) {
                if (std::find(all.begin(), all.end(), p) != all.end())
                    continue;
                ::kill(p, sig);
                all.push_back(p);
                more = true;
            }
            if (!more)
                break;
        }
        if (sig == SIGKILL) {
            for (pid_t p : all)
                for (int i = 0; i < 200 && ::kill(p, 0) == 0; ++i)
                    ::usleep(10'000);
            running = false;
        }
    }

    QString data() const { return dir.path() + u"/data"_qs; }
    QString uri(const QString& db) const
    {
        return QStringLiteral("postgresql://velmora@%1:%2/%3").arg(options.host).arg(port).arg(db);
    }
    // Over the cluster's socket folder: past any network fault the test makes.
    QString local_uri(const QString& db) const
    {
        return QStringLiteral("postgresql://velmora@/%1?host=%2&port=%3")
            .arg(db, dir.path())
            .arg(port);
    }
    // A fresh, empty database; its address.
    QString fresh_database()
    {
        const QString name = QStringLiteral("t%1").arg(++databases);
        exec(local_uri(u"postgres"_qs), "CREATE DATABASE " + name.toStdString());
        return uri(name);
    }
    // The first column of every row, as text.
    static QStringList strings(const QString& uri, const std::string& sql)
    {
        PGconn* c = PQconnectdb(uri.toUtf8().constData());
        QStringList out;
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
            for (int i = 0; i < PQntuples(r); ++i)
                out << QString::fromUtf8(PQgetvalue(r, i, 0));
        else
            qWarning("%s: %s", sql.c_str(), PQerrorMessage(c));
        PQclear(r);
        PQfinish(c);
        return out;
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

    // A port on 127.0.0.1 that nothing uses now, below 32768: out of the kernel's range for
    // outgoing connections, so that no client socket takes it before the server does.
    static int free_port()
    {
        static unsigned seed = unsigned(::getpid()) * 7919u;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            seed = seed * 1103515245u + 12345u;
            const int candidate = 20000 + int((seed >> 8) % 12000);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(candidate));
            const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (free)
                return candidate;
        }
        return 0;
    }

private:
    bool tool(const char* name, QStringList args)
    {
        QProcess p;
        QString program = QString::fromLatin1(kBin) + u'/' + QLatin1String(name);
        if (::geteuid() == 0) {
            args.prepend(program);
            args = QStringList{u"-u"_qs, u"postgres"_qs, u"--"_qs} + args;
            program = u"runuser"_qs;
        }
        if (!options.wrap.isEmpty()) {
            args = options.wrap.mid(1) + QStringList{program} + args;
            program = options.wrap.front();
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
