// The executable: help, version, configuration file, serving on a free port, signals, and
// the operator commands.
#include "core/codepage.h"
#include "http_client.h"
#include "ordering_client.h"
#include "server_process.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <sched.h>
#include <signal.h>

#include <future>

// Runs the built server executable as a child process and judges it from outside, by its exit
// code, printed output, HTTP replies and the database it leaves. The commands that end by
// themselves go through `run_server`; the serving cases start a process on port 0, read the real
// port from its banner, send requests and then stop it with a signal. Cases that need prepared
// data write it through the store or SQLite first and close it before the executable opens the
// file. Each case makes its own temporary folder or server, so none relies on what another left
// behind. Qt Test runs each private slot as a case and takes the rows for a slot from the one with
// the same name plus `_data`.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    void help_names_everything()
    {
        // Starts at a value the case would reject, so a run that never reports an exit code cannot
        // pass as success.
        int code = -1;
        const QString out = run_server({QStringLiteral("--help")}, &code);
        QCOMPARE(code, 0);
        for (const char* word : {"--listen",
                                 "--db",
                                 "--content",
                                 "--name",
                                 "--code-ttl",
                                 "--csv",
                                 "orders",
                                 "stats",
                                 "migrate",
                                 "postgresql://",
                                 "--keep-codes",
                                 "--limit-window",
                                 "--code-requests",
                                 "--code-requests-per-peer",
                                 "--wrong-codes",
                                 "--wrong-codes-per-peer",
                                 "127.0.0.1:18081",
                                 "/m/gjc2/",
                                 "list.txt",
                                 "pic_show.html",
                                 "ip.asp",
                                 "tijiao.asp",
                                 "64 KiB",
                                 "--config",
                                 "--quiet",
                                 "--max-header-bytes",
                                 "--max-headers",
                                 "--max-body-bytes",
                                 "--idle-timeout",
                                 "--request-timeout",
                                 "--max-connections",
                                 "--max-connections-per-peer",
                                 "--version",
                                 "SIGHUP"})
            QVERIFY2(out.contains(QLatin1String(word)), word);
        // Each command's synopsis stands apart from its help, the longest one too.
        const qsizetype from = out.indexOf(u"Commands:\n"_qs);
        // Without this check a missing heading would give -1, and the slicing below would work on
        // the wrong text.
        QVERIFY(from >= 0);
        // Takes the text up to the first blank line and drops the heading itself, which leaves one
        // entry per line of the command list.
        const QStringList lines = out.mid(from).section(u"\n\n"_qs, 0, 0).split(u'\n').mid(1);
        // Guards the loop below, which would pass without checking anything if the list came out
        // empty.
        QVERIFY(lines.size() >= 5);
        // Two blanks or more between the synopsis (single blanks inside) and the help.
        const QRegularExpression row(u"^  \\S+( \\S+)*  +\\S"_qs);
        // A line such as "  stats  text" matches. With a single blank before the help the whole
        // line would read as synopsis and fail, and so would a continuation line indented by more
        // than two blanks.
        for (const QString& line : lines)
            QVERIFY2(row.match(line).hasMatch(), qPrintable(line));
        // `value(0)` gives an empty string when no line matches, so the next check fails with a
        // message instead of indexing out of range.
        const QString orders = lines.filter(u"orders ["_qs).value(0);
        QVERIFY2(orders.contains(u"[filters]  list the orders received"_qs), qPrintable(orders));
    }

    // Each row is a command line that must be refused before any serving starts. The rows cover
    // unknown options, missing or unusable values, a missing file, a repeated address and an
    // option that belongs to a different command.
    void bad_arguments_are_refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown option") << QStringList{u"--nope"_qs};
        QTest::newRow("missing value") << QStringList{u"--db"_qs};
        QTest::newRow("bad port") << QStringList{u"--listen"_qs, u"127.0.0.1:99999"_qs};
        QTest::newRow("bad ttl") << QStringList{u"--code-ttl"_qs, u"soon"_qs};
        QTest::newRow("bad body limit") << QStringList{u"--max-body-bytes"_qs, u"lots"_qs};
        QTest::newRow("zero connections") << QStringList{u"--max-connections"_qs, u"0"_qs};
        QTest::newRow("missing configuration file")
            << QStringList{u"--config"_qs, u"/nonexistent/server.conf"_qs};
        QTest::newRow("two addresses") << QStringList{u"1.2.3.4:5"_qs, u"6.7.8.9:10"_qs};
        QTest::newRow("another command's option") << QStringList{u"stats"_qs, u"--csv"_qs};
        // The store's answer must come before the client's 15 s: a longer wait is refused,
        // naming the largest value allowed.
        for (const char* ms : {"14001", "15000", "60000"})
            QTest::addRow("store wait of %s ms", ms)
                << QStringList{u"--db-statement-timeout"_qs, QString::fromLatin1(ms)};
    }
    // Exit code 2 marks a usage error, and the output must point to `--help`. Failures at run
    // time, such as a port in use, are expected to give 1 instead.
    void bad_arguments_are_refused()
    {
        QFETCH(QStringList, args);
        // Starts at 0 because 2 is expected, so an exit code left unset fails the comparison.
        int code = 0;
        const QString out = run_server(args, &code);
        QCOMPARE(code, 2);
        QVERIFY(out.contains(u"--help"));
        // Only the store wait rows have a fixed message to check. Of their values, 14001 is the
        // first one past the limit, so an off-by-one in the range check would show there.
        if (args.value(0) == u"--db-statement-timeout")
            QVERIFY2(out.contains(u"--db-statement-timeout needs a whole number from 100 to 14000"),
                     qPrintable(out));
    }

    void version_is_the_project_version()
    {
        int code = -1;
        // The adjacent literals join into one UTF-16 string before `_qs` applies. The comparison
        // covers the whole output, so an extra line or a missing newline fails too.
        QCOMPARE(run_server({u"--version"_qs}, &code), u"velmora_server " VELMORA_VERSION "\n"_qs);
        QCOMPARE(code, 0);
    }

    // `code` selects the path taken by the case: 0 or more means the process must end with that
    // code, -1 means it must come up and answer. `says` is text expected in the output either way.
    void configuration_file_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code"); // -1: serves
        QTest::addColumn<QString>("says");
        QTest::newRow("its values are read")
            << QByteArray("code-ttl=soon\n") << QStringList{} << 2 << u"--code-ttl"_qs;
        // The file holds the same unusable value as the row above, yet the server must start: a
        // value replaced on the command line must not be refused.
        QTest::newRow("the command line wins")
            << QByteArray("code-ttl=soon\n") << QStringList{u"--code-ttl"_qs, u"5"_qs} << -1
            << u"listening"_qs;
        // An option of one command is no setting.
        QTest::newRow("a command's option")
            << QByteArray("csv=true\n") << QStringList{} << 2 << u"unknown setting \"csv\""_qs;
        QTest::newRow("a misspelt key") << QByteArray("max-body=1\n") << QStringList{} << 2
                                        << u"unknown setting \"max-body\""_qs;
        // The key is known but its value is refused, and the message names the option in its
        // command line form although it came from the file.
        QTest::newRow("limits") << QByteArray("max-body-bytes=10\n") << QStringList{} << 2
                                << u"--max-body-bytes"_qs;
        // The only row whose file sets the address. It also turns off the request log, which is
        // checked once the server has ended.
        QTest::newRow("listen and quiet")
            << QByteArray("listen=127.0.0.1:0\nquiet=true\n") << QStringList{} << -1
            << u"listening on http://127.0.0.1:"_qs;
    }
    void configuration_file()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString conf = dir.path() + u"/server.conf"_qs;
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        // Closing writes out the buffered text; the child process opens the file by name and must
        // find it complete.
        f.close();
        const QStringList all =
            QStringList{u"--config"_qs, conf, u"--db"_qs, dir.path() + u"/db.sqlite"_qs} + args;
        // Rows that end by themselves finish here. Those below keep running and need a process
        // that can be read from while it serves.
        if (code >= 0) {
            int got = -1;
            const QString out = run_server(all, &got);
            QCOMPARE(got, code);
            QVERIFY2(out.contains(says), qPrintable(out));
            return;
        }
        // The file gives no address in one row, so listen on a free port there too.
        QProcess p;
        // A bare address is accepted in place of `--listen`. It is added only when the file has
        // none, since otherwise it would override the setting under test. Port 0 lets the system
        // choose a free port.
        p.start(QStringLiteral(VELMORA_SERVER_EXE),
                file.contains("listen") ? all : all + QStringList{u"127.0.0.1:0"_qs});
        QString out;
        // The macro evaluates the expression again until it holds or the time is up. Each read
        // empties the pipe, so the pieces must be added to `out` or a banner arriving in two parts
        // would be missed.
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromUtf8(p.readAllStandardOutput())).contains(says), 5000);
        // The banner shows the port really bound, not the 0 asked for, and this is the only way to
        // learn it.
        const auto m = QRegularExpression(u"127\\.0\\.0\\.1:(\\d+)/"_qs).match(out);
        QVERIFY(m.hasMatch());
        auto r = test_http::Client(m.captured(1).toInt()).Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
        // On Unix this sends SIGTERM. The server must treat it as a normal stop and exit with 0
        // instead of being killed by it.
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        // Read after the process has ended, so the log is complete and the absence of a line means
        // it was not written.
        const QString log = QString::fromUtf8(p.readAllStandardError());
        // Both directions are checked: the request line must be there without `quiet` in the file
        // and must be missing with it.
        QCOMPARE(log.contains(u"GET /m/gjc2/list.txt 200"), !file.contains("quiet"));
    }

    void an_empty_name_is_the_listen_address()
    {
        QTemporaryDir dir;
        const QString conf = dir.path() + u"/server.conf"_qs;
        const QString db = dir.path() + u"/db.sqlite"_qs;
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The key is present with nothing after it, which differs from leaving the key out: the
        // server must fall back to its listen address as the name.
        f.write("name=\n");
        f.close();
        QProcess p;
        p.start(
            QStringLiteral(VELMORA_SERVER_EXE),
            QStringList{u"--config"_qs, conf, u"--db"_qs, db, u"--listen"_qs, u"127.0.0.1:0"_qs} +
                no_limits());
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromUtf8(p.readAllStandardOutput())).contains(u"listening"), 5000);
        const auto m = QRegularExpression(u"127\\.0\\.0\\.1:(\\d+)/"_qs).match(out);
        QVERIFY(m.hasMatch());
        OrderingClient customer(u"2017-8-26 10:00:00*12345"_qs, {m.captured(1).toInt()});
        QVERIFY(customer.step().isEmpty());  // the code
        QVERIFY(!customer.step().isEmpty()); // the order
        // The server is stopped before `stats` opens the same database, so the order is read from
        // what was stored on disk.
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        const QString stats = run_server({u"stats"_qs, u"--db"_qs, db});
        // The name is the address as it was given, so it ends in port 0 and not in the port the
        // system chose.
        QVERIFY2(stats.contains(u"orders on 127.0.0.1:0: 1"), qPrintable(stats));
    }
    void installed_content_is_found_beside_the_executable()
    {
        // The installed layout in miniature: sbin/velmora_server and the content folder
        // where the install puts it, relative to the executable.
        QTemporaryDir root;
        QVERIFY(QDir().mkpath(root.path() + u"/sbin"_qs));
        const QString exe = root.path() + u"/sbin/velmora_server"_qs;
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_SERVER_EXE), exe));
        // The copy needs the execute bit to be started, and the read bit goes with it. Nothing
        // writes to it after this.
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::ExeOwner);
        // The relative path starts from the folder of the executable. `cleanPath` resolves any
        // ".." parts, so `mkpath` gets the plain target folder.
        const QString content =
            QDir::cleanPath(root.path() + u"/sbin/"_qs + QStringLiteral(VELMORA_CONTENT_RELATIVE));
        QVERIFY(QDir().mkpath(content));
        QFile list(content + u"/list.txt"_qs);
        QVERIFY(list.open(QIODevice::WriteOnly));
        // A text made up for this case. Finding it in the reply shows that the content came from
        // this folder.
        list.write("[ok]installed");
        list.close();
        QProcess p;
        // No `--content` is passed, so the server has to find the folder from its own location.
        p.start(exe, {u"127.0.0.1:0"_qs, u"--db"_qs, root.path() + u"/db.sqlite"_qs});
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromUtf8(p.readAllStandardOutput())).contains(u"listening"), 5000);
        const auto m = QRegularExpression(u"127\\.0\\.0\\.1:(\\d+)/"_qs).match(out);
        QVERIFY(m.hasMatch());
        auto r = test_http::Client(m.captured(1).toInt()).Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
        QCOMPARE(QByteArray::fromStdString(r->body), QByteArray("[ok]installed"));
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
    }

    void a_taken_port_is_an_error()
    {
        ServerProcess first;
        QVERIFY(first.port > 0);
        QTemporaryDir dir;
        // Starts at 0 because the expected code is 1, the one for a failure at run time as opposed
        // to 2 for bad arguments.
        int code = 0;
        const QString out =
            run_server({u"--listen"_qs, QStringLiteral("127.0.0.1:%1").arg(first.port), u"--db"_qs,
                        dir.path() + u"/db.sqlite"_qs},
                       &code);
        QCOMPARE(code, 1);
        QVERIFY2(out.contains(u"cannot listen on 127.0.0.1:"_qs) && out.contains(u"in use"),
                 qPrintable(out));
        // The first one still has every connection.
        for (int i = 0; i < 8; ++i) {
            // A new client in each round means a new connection, so the first server is asked to
            // accept eight times after the second one failed.
            auto r = test_http::Client(first.port).Get("/m/gjc2/list.txt");
            QVERIFY(r && r->status == 200);
        }
    }

    // The default worker count follows the processors the server may run on, not the
    // machine's count: a server pinned to two of sixteen cores runs two workers.
    void threads_follow_the_processors_allowed_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1 << QStringList{} << 1;
        QTest::newRow("two") << 2 << QStringList{} << 2;
        // The zeros are placeholders, worked out in the case itself because they depend on the
        // machine: all processors this process may use, and the thread count that follows from
        // them.
        QTest::newRow("all of this test's") << 0 << QStringList{} << 0;
        // An explicit `--threads` wins over the processors allowed: one processor, three workers.
        QTest::newRow("given") << 1 << QStringList{u"--threads"_qs, u"3"_qs} << 3;
    }
    void threads_follow_the_processors_allowed()
    {
        QFETCH(int, processors);
        QFETCH(QStringList, args);
        QFETCH(int, threads);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        // A pid of 0 means the caller, so this reads the set the test itself is held to, which may
        // be smaller than the machine.
        QCOMPARE(sched_getaffinity(0, sizeof mine, &mine), 0);
        if (processors == 0)
            processors = CPU_COUNT(&mine);
        // The default is capped at 16. With 4 processors allowed 4 threads are expected, with 32
        // allowed 16 are.
        if (threads == 0)
            threads = std::min(processors, 16);
        // This also keeps the loop below finite: it counts up to `processors` set bits and would
        // run past the end of the set if there were fewer.
        if (CPU_COUNT(&mine) < processors)
            QSKIP("this machine lets the test run on fewer processors");
        // The first `processors` of this test's own, as taskset would give them.
        cpu_set_t given;
        CPU_ZERO(&given);
        // With processors 2, 3 and 6 allowed and two wanted, the result is 2 and 3. Counting from
        // 0 instead could pick one the test is not allowed to use.
        for (int cpu = 0, n = 0; n < processors; ++cpu)
            if (CPU_ISSET(cpu, &mine)) {
                CPU_SET(cpu, &given);
                ++n;
            }
        // Built without starting, because the modifier below has to be in place before the process
        // is launched.
        ServerProcess server{ServerProcess::Later{}};
        // The modifier runs in the child before the server program is loaded. The set survives
        // that load, so the server sees it from its first instruction while the test keeps its
        // own. `given` is captured by value.
        server.process.setChildProcessModifier(
            [given] { sched_setaffinity(0, sizeof given, &given); });
        QVERIFY(server.start(QStringList{u"--db"_qs, server.dir.path() + u"/db.sqlite"_qs} + args));
        // The closing parenthesis belongs to the match: without it, "threads 1" would also be
        // found in "threads 16".
        QVERIFY2(server.banner.contains(QStringLiteral("threads %1)").arg(threads)),
                 qPrintable(server.banner));
        auto r = test_http::Client(server.port).Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
    }

    void hangup_reads_the_content_again()
    {
        QTemporaryDir content;
        // Opening for writing empties the old file, and the `QFile` closes at the end of the
        // lambda, so the whole text is on disk before the next step.
        auto write = [&](const QByteArray& text) {
            QFile f(content.path() + u"/list.txt"_qs);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write("[ok]旧");
        ServerProcess server({u"--content"_qs, content.path()});
        QVERIFY(server.port > 0);
        // Turns the reply from the protocol's code page back into Unicode for comparison. A failed
        // request gives an empty string, which matches neither expected text.
        auto text = [&server] {
            auto r = test_http::Client(server.port).Get("/m/gjc2/list.txt");
            return r ? mycode::from_codepage(QByteArray::fromStdString(r->body)) : QString();
        };
        QCOMPARE(text(), u"[ok]旧"_qs);
        write("[ok]新");
        // The file has already changed, but the server must go on serving the text it read at the
        // start until it is told to read again.
        QCOMPARE(text(), u"[ok]旧"_qs);
        ::kill(pid_t(server.pid()), SIGHUP);
        // The signal is handled at some later moment, so the case waits for the log line that
        // reports the reload before asking for the new text.
        QString err;
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(server.process.readAllStandardError()))
                                     .contains(u"read again"),
                                 5000);
        QCOMPARE(text(), u"[ok]新"_qs);
        // The default action of SIGHUP is to end a process, so still running shows that the server
        // handles it.
        QCOMPARE(server.process.state(), QProcess::Running);
    }

    void termination_lets_a_request_in_flight_finish()
    {
        ServerProcess server;
        QVERIFY(server.port > 0);
        // 33 bytes in all. The header announces the full length, but only the first 5, "id=20", go
        // out before the signal and the other 28 after it.
        const std::string body = "id=2017-8-26%2010%3A00%3A00*12345";
        const int fd = test_http::connect_to(server.port);
        QVERIFY(fd >= 0);
        QVERIFY(test_http::send_all(
            fd, "POST /m/gjc2/ip.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
        // Gives the server time to accept the connection and read the first part. Otherwise the
        // signal could arrive before there is a request in flight.
        QTest::qWait(200);
        server.process.terminate();
        // No new connection is taken once the signal is in.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The server may still accept for a moment after the signal, so the attempt is
                // repeated until it is refused. A socket that did connect is closed, so that it is
                // not left open as one more client.
                const int other = test_http::connect_to(server.port);
                if (other >= 0)
                    ::close(other);
                return other < 0;
            }(),
            5000);
        // Sent only once new connections are refused, so the reply below shows that the shutdown
        // was already under way and still waited for this request.
        QVERIFY(test_http::send_all(fd, body.substr(5)));
        std::string buffer;
        const test_http::Result r = test_http::read_reply(fd, buffer);
        ::close(fd);
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QVERIFY(server.process.waitForFinished(5000));
        // A process killed by a signal would report a crash here, so this separates an orderly
        // stop from a sudden one.
        QCOMPARE(server.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process.exitCode(), 0);
    }

    void serves_until_terminated_and_keeps_the_orders()
    {
        QTemporaryDir dir;
        // The folder "sub" does not exist yet, so the server has to create it along with the
        // database.
        const QString db = dir.path() + u"/sub/server.sqlite"_qs;
        QProcess p;
        p.start(QStringLiteral(VELMORA_SERVER_EXE),
                {u"--listen"_qs, u"127.0.0.1:0"_qs, u"--db"_qs, db, u"--name"_qs, u"A"_qs});
        QVERIFY(p.waitForStarted());
        QString banner;
        QTRY_VERIFY_WITH_TIMEOUT(
            (banner += QString::fromUtf8(p.readAllStandardOutput())).contains(u"listening"), 5000);
        const auto m = QRegularExpression(u"127\\.0\\.0\\.1:(\\d+)/m/gjc2/"_qs).match(banner);
        QVERIFY2(m.hasMatch(), qPrintable(banner));
        test_http::Client c(m.captured(1).toInt());
        auto r = c.Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 200);
        // Only the install's identifier is sent and no order is placed, hence one install and no
        // orders in the `stats` output below.
        r = c.Post("/m/gjc2/ip.asp", "id=2017-8-26%2010%3A00%3A00*12345",
                   "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(u"POST /m/gjc2/ip.asp 200"));

        // A second process reads the file after the server has ended, so the numbers come from the
        // database and not from memory.
        const QString stats = run_server({u"stats"_qs, u"--db"_qs, db});
        QVERIFY2(stats.contains(QRegularExpression(u"installs reporting:\\s+1\\n"_qs)),
                 qPrintable(stats));
        QVERIFY(stats.contains(QRegularExpression(u"orders:\\s+0\\n"_qs)));
    }

    // The store failures stored per UTC hour, and a day's row of an older server: `stats`
    // prints each UTC day once, its hours summed.
    void stats_sums_the_hours_into_utc_days()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        const qint64 day_ms = 24 * 3600 * 1000;
        // Integer division drops the part of the day already gone, which leaves the last UTC
        // midnight in milliseconds.
        const qint64 today = QDateTime::currentMSecsSinceEpoch() / day_ms * day_ms;
        {
            // The block ends the store's life before the executable opens the same file.
            velmora::server::Store store(db);
            const QString kind = QLatin1String(velmora::server::kDayStoreFailures);
            // All three fall on yesterday in UTC: its first hour, the hour of its last
            // millisecond, and a plain row for the day without an hour. Their counts 2, 3 and 4
            // must come out as a single 9.
            const std::pair<QString, qint64> written[] = {
                {velmora::server::hour_kind(kind, today - day_ms), 2},
                {velmora::server::hour_kind(kind, today - 1), 3},
                {kind, 4},
            };
            for (const auto& [k, n] : written) {
                // The count reports back through a callback. Waiting for it here keeps `counted`
                // alive until it has been set and ensures that the row is written before the store
                // closes.
                std::promise<bool> counted;
                store.count_day_then(k, n, today - day_ms + 1,
                                     [&counted](bool ok, auto) { counted.set_value(ok); });
                QVERIFY(counted.get_future().get());
            }
        }
        const QString stats = run_server({u"stats"_qs, u"--db"_qs, db});
        const QString day = velmora::server::iso_day(today - day_ms);
        QVERIFY2(stats.contains(u"store failures, last 14 days (UTC):\n  "_qs + day + u"  9\n"_qs),
                 qPrintable(stats));
    }

    void orders_as_table_and_csv()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        {
            velmora::server::Store store(db);
            velmora::server::Order o;
            // One keyword with several hazards: wide characters, a terminal escape sequence, and
            // the quotes and comma that matter in CSV.
            o.keyword = u"上海搬家\x1b[31m \"quoted\", comma"_qs;
            o.site = u"www.abc.cn"_qs;
            o.mail = u"1@qq.com"_qs;
            o.install_id = u"2017-8-26 10:00:00*12345"_qs;
            o.peer = u"127.0.0.1"_qs;
            o.server_name = u"A"_qs;
            // The code has to be on record before the next call can redeem it, and the redeeming
            // is what stores the order.
            test_store::set_code(store, o.install_id, u"ABCDEF"_qs, 0, 1000);
            QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, 2000, o, 10));
        }
        int code = -1;
        const QString table = run_server({u"orders"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        const QStringList lines = table.split(u'\n');
        QVERIFY(lines.size() >= 4);
        QVERIFY(lines[0].startsWith(u"id"));
        QVERIFY(lines[2].contains(u"上海搬家\\x1B[31m"));
        QVERIFY(!table.contains(QChar(0x1b))); // nothing reaches the terminal as a control
        QVERIFY(table.contains(u"1 order(s)"));
        // The columns line up under their headings, a CJK character being two cells wide.
        QCOMPARE(lines[0].indexOf(u"site") - lines[0].indexOf(u"keyword"),
                 lines[2].indexOf(u"www.abc.cn") - lines[2].indexOf(u"上海") +
                     4 /* four wide characters */);

        // Spreadsheets read UTF-8 by the byte-order mark; times are local with their offset.
        qputenv("TZ", "CST-8");
        // The child inherits this environment. In the POSIX form the sign is reversed, so "CST-8"
        // means eight hours ahead of UTC, and the epoch prints as 08:00:00 +08:00 below.
        const QString csv = run_server({u"orders"_qs, u"--csv"_qs, u"--db"_qs, db}, &code);
        qunsetenv("TZ");
        QCOMPARE(code, 0);
        QVERIFY(csv.startsWith(u"\"id\",\"time\""));
        QProcess raw;
        // Run again to look at the bytes themselves: the decoded text above starts directly with
        // the first heading and does not show the byte-order mark.
        raw.start(QStringLiteral(VELMORA_SERVER_EXE), {u"orders"_qs, u"--csv"_qs, u"--db"_qs, db});
        QVERIFY(raw.waitForFinished(10000));
        QVERIFY(raw.readAllStandardOutput().startsWith("\xEF\xBB\xBF\"id\","));
        // CSV doubles a quote inside a quoted field, and the comma needs no escape there.
        QVERIFY(csv.contains(u"\"上海搬家\\x1B[31m \"\"quoted\"\", comma\""_qs));
        QVERIFY(!csv.contains(QChar(0x1b)));
        QVERIFY2(csv.contains(u"\"1970-01-01 08:00:00 +08:00\""), qPrintable(csv));
    }

    // Each row gives a stored keyword and its expected form in both outputs. The table has no
    // quotes round a field, while the CSV form includes them and any doubled quotes inside.
    void stored_texts_cannot_mislead_the_operator_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("in_table");
        QTest::addColumn<QString>("in_csv");
        QTest::newRow("right-to-left override")
            << u"abc\u202Egpj.exe"_qs << u"abc\\u{202E}gpj.exe"_qs << u"\"abc\\u{202E}gpj.exe\""_qs;
        QTest::newRow("isolate and marks")
            << u"a\u2066b\u2069\u200E\u200F\u061C"_qs
            << u"a\\u{2066}b\\u{2069}\\u{200E}\\u{200F}\\u{061C}"_qs
            << u"\"a\\u{2066}b\\u{2069}\\u{200E}\\u{200F}\\u{061C}\""_qs;
        QTest::newRow("zero width") << u"x\u200By\u200C\u200D\u2060\uFEFF"_qs
                                    << u"x\\u{200B}y\\u{200C}\\u{200D}\\u{2060}\\u{FEFF}"_qs
                                    << u"\"x\\u{200B}y\\u{200C}\\u{200D}\\u{2060}\\u{FEFF}\""_qs;
        // The tag character lies above U+FFFF and takes two UTF-16 units, yet it must give one
        // escape with its full number and not two halves.
        QTest::newRow("soft hyphen and tag characters")
            << u"ok\u00AD\U000E0041"_qs << u"ok\\u{00AD}\\u{E0041}"_qs
            << u"\"ok\\u{00AD}\\u{E0041}\""_qs;
        // A backslash typed in an order is shown escaped: every escape shown was made here.
        // A spreadsheet gets it as typed; there only the hidden characters are escaped.
        QTest::newRow("typed escape") << u"a\\x1B"_qs << u"a\\x5Cx1B"_qs << u"\"a\\x1B\""_qs;
        // A leading apostrophe makes a spreadsheet take the field as text instead of a formula.
        // The table needs none and shows the keyword as stored.
        QTest::newRow("formula") << u"=HYPERLINK(\"http://x\")"_qs << u"=HYPERLINK(\"http://x\")"_qs
                                 << u"\"'=HYPERLINK(\"\"http://x\"\")\""_qs;
        QTest::newRow("plus") << u"+1"_qs << u"+1"_qs << u"\"'+1\""_qs;
        QTest::newRow("minus") << u"-2+3"_qs << u"-2+3"_qs << u"\"'-2+3\""_qs;
        QTest::newRow("at") << u"@SUM(A1)"_qs << u"@SUM(A1)"_qs << u"\"'@SUM(A1)\""_qs;
        // The apostrophe depends on the first character as stored. After escaping, the field
        // starts with a backslash, which would no longer look like a formula.
        QTest::newRow("tab") << u"\t=1"_qs << u"\\x09=1"_qs << u"\"'\\x09=1\""_qs;
        QTest::newRow("carriage return") << u"\r=1"_qs << u"\\x0D=1"_qs << u"\"'\\x0D=1\""_qs;
        // The sign matters only at the start of a field, so this one gets no apostrophe.
        QTest::newRow("sign inside") << u"a=1"_qs << u"a=1"_qs << u"\"a=1\""_qs;
    }
    void stored_texts_cannot_mislead_the_operator()
    {
        QFETCH(QString, keyword);
        QFETCH(QString, in_table);
        QFETCH(QString, in_csv);
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        {
            velmora::server::Store store(db);
            velmora::server::Order o;
            o.keyword = keyword;
            // The other texts are kept plain, so only the keyword can bring special characters
            // into the output.
            o.site = o.mail = o.peer = o.server_name = u"x"_qs;
            o.install_id = u"2017-8-26 10:00:00*12345"_qs;
            test_store::set_code(store, o.install_id, u"ABCDEF"_qs, 0, 1000);
            QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, 2000, o, 10));
        }
        const QString table = run_server({u"orders"_qs, u"--db"_qs, db});
        QVERIFY2(table.contains(in_table), qPrintable(table));
        // Checked for each row whatever its keyword, so the table's own layout may not use tabs or
        // carriage returns either.
        for (char16_t c : {u'\u202E', u'\u2066', u'\u200B', u'\uFEFF', u'\t', u'\r'})
            QVERIFY(!table.contains(QChar(c)));
        const QString csv = run_server({u"orders"_qs, u"--csv"_qs, u"--db"_qs, db});
        // The commas on both sides pin the whole field, so an extra character before or after the
        // expected text fails.
        QVERIFY2(csv.contains(u',' + in_csv + u','), qPrintable(csv));
    }

    void migrate_upgrades_an_old_file()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/old.sqlite"_qs;
        QFile script(QStringLiteral(VELMORA_TEST_FIXTURES "/store_v1.sql"));
        QVERIFY(script.open(QIODevice::ReadOnly));
        sqlite3* h = nullptr;
        sqlite3_open(db.toUtf8().constData(), &h);
        // The old file is built from a script through SQLite itself, so the current store code has
        // no hand in its layout.
        QCOMPARE(sqlite3_exec(h, script.readAll().constData(), nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(h);
        int code = -1;
        // Reading asks for the upgrade instead of doing it.
        QString out = run_server({u"orders"_qs, u"--db"_qs, db}, &code);
        // Exit code 1, not 2: the arguments are fine, but the file cannot be used as it is. The
        // message must name the command that helps.
        QCOMPARE(code, 1);
        QVERIFY2(out.contains(u"velmora_server migrate"), qPrintable(out));
        out = run_server({u"migrate"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        // The target version comes from the store's constant, so this check follows when the
        // schema moves on.
        QVERIFY2(out.contains(
                     QStringLiteral("schema version 1 -> %1").arg(velmora::server::kSchemaVersion)),
                 qPrintable(out));
        // A second run on the same file must find nothing to do and say so, which makes `migrate`
        // harmless to repeat.
        out = run_server({u"migrate"_qs, u"--db"_qs, db}, &code);
        QVERIFY2(out.contains(u"up to date"), qPrintable(out));
        out = run_server({u"orders"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        // The three orders of the old file are still there after the upgrade, with their Chinese
        // text intact.
        QVERIFY2(out.contains(u"3 order(s)") && out.contains(u"北京 搬家"), qPrintable(out));
    }

    void missing_database_is_an_error()
    {
        int code = 0;
        const QString out =
            run_server({u"orders"_qs, u"--db"_qs, u"/nonexistent/x.sqlite"_qs}, &code);
        // A path with no database counts as a usage error, with code 2, unlike the old file above
        // that gave 1.
        QCOMPARE(code, 2);
        QVERIFY(out.contains(u"no database"));
    }
};

// Provides a `main` with a core application but no GUI, so the suite runs without a display. The
// generated code included next is needed because the `Q_OBJECT` class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
