// The operator's mistakes, each told at once by the executable: content the client would
// refuse or misread (at start, on SIGHUP, by "check"), a store the server's user cannot
// write or read, a backup over an existing file, orders asked for by day and field.
#include "http_client.h"
#include "server_process.h"
#include "store/store.h"
#include "store_helpers.h"

#include "core/codepage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Serves as both the group and the user that the child changes to when the test is root.
constexpr uid_t kNobody = 65534;

// The two streams are kept apart because the tests care which one a message is on: errors on
// stderr, the results of orders and check on stdout. The code is -1 until a process has run.
struct Run {
    int code = -1;
    QString out, err;
};

// The executable as another user when the test is root (root passes every permission
// check), with JOURNAL_STREAM naming its stderr when `journal` is set.
Run run(const QStringList& args, bool as_nobody = false, bool journal = false)
{
    QProcess p;
    // Runs in the child between fork and exec, so the change of user and of the environment stays
    // out of the test process. The group is dropped before the user, because after setuid it could
    // no longer be changed.
    p.setChildProcessModifier([as_nobody, journal] {
        if (as_nobody && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(99);
        if (journal) {
            // systemd gives JOURNAL_STREAM as the device and inode of the journal's stream,
            // "DEVICE:INODE". QProcess has already put its pipe on descriptor 2 here, so the
            // numbers match the stderr the server will see.
            struct stat st {};
            fstat(2, &st);
            char v[64];
            std::snprintf(v, sizeof v, "%llu:%llu", (unsigned long long)st.st_dev,
                          (unsigned long long)st.st_ino);
            setenv("JOURNAL_STREAM", v, 1);
        }
    });
    p.start(QStringLiteral(VELMORA_SERVER_EXE), args);
    // Waits up to 15 seconds for the process to end, so run() suits commands that finish or starts
    // that are refused. Tests of a server that keeps running use ServerProcess.
    p.waitForFinished(15000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// The file is closed when f goes out of scope, so the bytes are there for the server once this
// returns. Truncate matters for the reload tests, which write a shorter text over a longer one.
void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

void mode(const QString& path, mode_t m)
{
    QCOMPARE(chmod(QFile::encodeName(path).constData(), m), 0);
}

const QByteArray kGoodList = "[ok]\n[biaoti]标题[biaoti]\n[n1]客服[*]http://e.com/[*][n1]\n";
const QByteArray kPage = "<html><body>案例</body></html>";

// A content folder with these two files (the page may be left out).
struct Content {
    // The folder is deleted together with this object, so a Content has to outlive the server that
    // reads it. In the tests it is declared before the ServerProcess for that reason.
    QTemporaryDir dir;
    Content(const QByteArray& list, const QByteArray& page = kPage)
    {
        write(path(u"list.txt"_qs), list);
        // Null and empty differ here: a null page writes no file, an empty one would write an
        // empty file. The list is written in either case, and a test that wants it missing removes
        // it afterwards.
        if (!page.isNull())
            write(path(u"pic_show.html"_qs), page);
    }
    QString path(const QString& name = {}) const
    {
        return name.isEmpty() ? dir.path() : dir.filePath(name);
    }
};

// Fetches the list as the client does and turns the code page bytes back into text. A failure
// comes back as text too, such as "status 404", or "status 0" without a response, so a failed
// comparison shows the reason.
QString served_list(int port)
{
    const test_http::Client c(port);
    auto r = c.Get("/m/gjc2/list.txt");
    if (!r || r->status != 200)
        return QStringLiteral("status %1").arg(r ? r->status : 0);
    return mycode::from_codepage(QByteArray::fromStdString(r->body));
}

// Install id and peer are fixed; the id must match the one the tests pass to set_code. The other
// fields are those the orders command can filter by.
velmora::server::Order order(const QString& keyword, const QString& mail, const QString& site,
                             const QString& server)
{
    velmora::server::Order o;
    o.keyword = keyword;
    o.mail = mail;
    o.site = site;
    o.server_name = server;
    o.install_id = u"id"_qs;
    o.peer = u"127.0.0.1"_qs;
    return o;
}

} // namespace

// Works on the real executable from outside, by exit code, output and what it serves. Each test
// has its own folders and store, so no test depends on another having run.
class TestOperatorMistakes : public QObject {
    Q_OBJECT

private slots:
    void bad_content_refuses_the_start_data()
    {
        // Two values of list are signals and not content: an empty one stands for a missing file,
        // "-" for a folder that does not exist.
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("said");
        QTest::newRow("list.txt without [ok]")
            << QByteArray("[biaoti]x[biaoti]")
            << u"list.txt: error: there is no [ok]: the client does not take the text"_qs;
        QTest::newRow("neither UTF-8 nor GBK")
            << QByteArray("[ok]\n\xff\xff") << u"list.txt:2: error: is neither UTF-8 nor GBK"_qs;
        QTest::newRow("list.txt missing") << QByteArray() << u"list.txt: error: cannot read "_qs;
        QTest::newRow("no content folder") << QByteArray("-") << u"does not exist"_qs;
    }
    void bad_content_refuses_the_start()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, said);
        Content content(list);
        QString dir = content.path();
        if (list.isEmpty())
            QFile::remove(content.path(u"list.txt"_qs));
        // Content has made a real folder all the same; the path given to the server goes one level
        // further, to a name that is not there.
        if (list == "-")
            dir += u"/none"_qs;
        QTemporaryDir db;
        // Port 0 lets the system choose, so a port already in use cannot be the reason for the
        // failure.
        const Run r = run({u"--listen"_qs, u"127.0.0.1:0"_qs, u"--db"_qs,
                           db.filePath(u"s.sqlite"_qs), u"--content"_qs, dir});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith(u"velmora_server: not started: content in "_qs + dir +
                                  u" refused: "_qs),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(said), qPrintable(r.err));
        QVERIFY(!r.out.contains(u"listening"));
    }

    // Notepad's "ANSI" file: served as written, and the log says how it was read.
    void gbk_content_is_served_as_written()
    {
        QStringEncoder gbk("GBK");
        Content content(gbk.encode(QString::fromUtf8(kGoodList)));
        ServerProcess s({u"--content"_qs, content.path()});
        QVERIFY(s.port > 0);
        QCOMPARE(served_list(s.port), QString::fromUtf8(kGoodList));
        // Stopped before stderr is read, so that the whole log is there to search.
        s.process.terminate();
        s.process.waitForFinished(5000);
        const QString err = QString::fromUtf8(s.process.readAllStandardError());
        QVERIFY2(err.contains(content.path() + u"/list.txt:2: warning: is not UTF-8 and was "
                                               "read as GBK/GB18030"_qs),
                 qPrintable(err));
    }

    // Bytes that are GBK and UTF-8 at once reach the customer as the operator wrote them,
    // unless the operator pins an encoding.
    void ambiguous_content_is_served_as_meant_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("served");
        const QString text = u"[ok]\n[biaoti]小[biaoti]\n[news]通知[news]\n"_qs;
        QStringEncoder gbk("GBK");
        const QByteArray asGbk = gbk.encode(text);
        QTest::newRow("GBK") << asGbk << QStringList{} << text;
        QTest::newRow("UTF-8") << text.toUtf8() << QStringList{} << text;
        // In GBK 小 is D0 A1, which read as UTF-8 is U+0421, a Cyrillic letter that GBK also has.
        // 通知 is CD A8 D6 AA, read as U+0368 and U+05AA; GBK has neither, so each is served as a
        // question mark.
        QTest::newRow("GBK pinned to UTF-8")
            << asGbk << QStringList{u"--content-encoding"_qs, u"utf-8"_qs}
            << u"[ok]\n[biaoti]С[biaoti]\n[news]??[news]\n"_qs;
    }
    void ambiguous_content_is_served_as_meant()
    {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, args);
        QFETCH(QString, served);
        Content content(list);
        ServerProcess s(QStringList{u"--content"_qs, content.path()} + args);
        QVERIFY(s.port > 0);
        QCOMPARE(served_list(s.port), served);
    }

    // SIGHUP with a broken or missing list: refused in one line, the last good one served.
    void bad_content_is_refused_on_reload()
    {
        Content content(kGoodList);
        // With --quiet the next line on stderr is the refusal itself, which lets the loop read up
        // to one line end and count exactly one line.
        ServerProcess s({u"--quiet"_qs, u"--content"_qs, content.path()});
        QVERIFY(s.port > 0);
        const QString good = QString::fromUtf8(kGoodList);
        // The first round writes a list without [ok], the second, marked by the null array,
        // deletes the file.
        for (const QByteArray& broken : {QByteArray("[biaoti]no marker[biaoti]"), QByteArray()}) {
            if (broken.isNull())
                QFile::remove(content.path(u"list.txt"_qs));
            else
                write(content.path(u"list.txt"_qs), broken);
            ::kill(pid_t(s.pid()), SIGHUP);
            // Waiting for the message also puts the steps in order: the list is fetched only after
            // the server has dealt with the signal, so the good text is not just the state before
            // the reload.
            const QString err = s.stderr_until(u"\n"_qs);
            QVERIFY2(err.startsWith(u"velmora_server: content in "_qs + content.path() +
                                    u" refused, still serving the content read before: "
                                    "list.txt"_qs),
                     qPrintable(err));
            QCOMPARE(err.count(u'\n'), 1);
            QCOMPARE(served_list(s.port), good);
        }
        // A good file after two refusals must be taken again, so a refused reload does not stop
        // later ones.
        write(content.path(u"list.txt"_qs), "[ok]new");
        ::kill(pid_t(s.pid()), SIGHUP);
        QVERIFY(s.stderr_until(u"content read again"_qs).contains(u"content read again"));
        QCOMPARE(served_list(s.port), u"[ok]new"_qs);
    }

    // SIGHUP reads the configuration again: the content folder and the service's settings
    // change at once; the address needs a restart and says so.
    void reload_reads_the_configuration_again()
    {
        // Two folders with different text, so the list served tells which configuration is in
        // force.
        Content first("[ok]first"), second("[ok]second");
        QTemporaryDir dir;
        const QString conf = dir.filePath(u"server.conf"_qs);
        write(conf, "content=" + QFile::encodeName(first.path()) + "\nquiet=true\n");
        // The address is given on the command line and not in the file, so rewriting the file does
        // not touch it.
        ServerProcess s({u"--config"_qs, conf, u"--listen"_qs, u"127.0.0.1:0"_qs});
        QVERIFY(s.port > 0);
        QCOMPARE(served_list(s.port), u"[ok]first"_qs);
        write(conf, "content=" + QFile::encodeName(second.path()) +
                        "\nquiet=true\ncode-ttl=60\nmax-connections=5\n");
        ::kill(pid_t(s.pid()), SIGHUP);
        // This is the last message of a reload that the test needs. Reading up to it collects the
        // warning and the list of changed settings printed before it.
        const QString err = s.stderr_until(u"content read again"_qs);
        QVERIFY2(err.contains(u"velmora_server: warning: max-connections changed: that needs a "
                              "restart"_qs),
                 qPrintable(err));
        // The names are those that changed and took effect: quiet is in both versions of the file
        // and max-connections waits for a restart, so neither is in this list.
        QVERIFY2(err.contains(u"settings changed: content, code-ttl"_qs), qPrintable(err));
        QVERIFY2(err.contains(u"content read again from "_qs + second.path()), qPrintable(err));
        QCOMPARE(served_list(s.port), u"[ok]second"_qs);
        // A configuration that no longer reads keeps the settings in use.
        write(conf, "contnet=/x\n");
        ::kill(pid_t(s.pid()), SIGHUP);
        // The content is read again even when the configuration is refused, but from the folder
        // already in use, which is why the list below is still the second one.
        QVERIFY2(s.stderr_until(u"content read again"_qs)
                     .contains(u"configuration not read again, settings unchanged: unknown "
                               "setting \"contnet\""_qs),
                 qPrintable(err));
        QCOMPARE(served_list(s.port), u"[ok]second"_qs);
    }

    void store_the_server_cannot_write()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            velmora::server::Store s(db);
        }
        const bool root = geteuid() == 0;
        // The folder is left writable, so the store's own mode is the one obstacle: 0644 for
        // "nobody" when the test is root, 0444 for the owner otherwise.
        mode(dir.path(), root ? 0777 : 0700);
        mode(db, root ? 0644 : 0444);
        const Run r = run({u"--listen"_qs, u"127.0.0.1:0"_qs, u"--db"_qs, db}, true);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith(u"velmora_server: not started: cannot write the store "_qs + db +
                                  u" (owner "_qs),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral(", mode %1; the server runs as user ")
                                    .arg(root ? u"0644"_qs : u"0444"_qs)),
                 qPrintable(r.err));
        // Gives the owner full rights again, so that the temporary folder can be removed.
        mode(db, 0644);
        mode(dir.path(), 0700);
    }

    void orders_on_a_store_the_user_cannot_read()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            velmora::server::Store s(db);
        }
        mode(dir.path(), 0711);
        mode(db, geteuid() == 0 ? 0600 : 0200);
        const Run r = run({u"orders"_qs, u"--db"_qs, db}, true);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith(u"velmora_server: cannot read the store "_qs + db),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(u"; running as user "_qs), qPrintable(r.err));
        // A store that exists but cannot be read must not be reported as missing, which would send
        // the operator looking for the wrong mistake.
        QVERIFY(!r.err.contains(u"no database"));
        mode(db, 0600);
        mode(dir.path(), 0700);
    }

    void check_data()
    {
        // The exit codes tell three cases apart: 0 when there is nothing worse than a warning, 1
        // for an error in the content or a setting's value, 2 for a wrong command line.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        QTest::newRow("clean") << QStringList{} << kGoodList << 0
                               << u"check: 0 error(s), 0 warning(s)"_qs;
        QTest::newRow("a warning") << QStringList{} << QByteArray("[ok]\n[tuichu]0") << 0
                                   << u"list.txt:2: warning: [tuichu] occurs once"_qs;
        // The customer's notice box would show the rest of the file.
        QTest::newRow("a notice never closed") << QStringList{} << QByteArray("[ok]\n[news]open")
                                               << 1 << u"list.txt:2: error: [news] occurs once"_qs;
        QTest::newRow("an error") << QStringList{} << QByteArray("[news]x[news]") << 1
                                  << u"list.txt: error: there is no [ok]"_qs;
        // GBK that is UTF-8 as well: which reading was taken, and why.
        const QByteArray shortGbk("[ok]\n[biaoti]\xD0\xA1[biaoti]\n[news]\xCD\xA8\xD6\xAA[news]\n");
        // The list holds 小通知, three characters of two bytes each, which makes the 6 CJK bytes of
        // the GBK reading. Read as UTF-8 the same bytes give Cyrillic and combining characters, so
        // that side counts 0.
        QTest::newRow("read as GBK, and why")
            << QStringList{} << shortGbk << 0
            << u"list.txt read as GBK (also valid as UTF-8; 6 CJK bytes against 0)"_qs;
        QTest::newRow("read as pinned") << QStringList{u"--content-encoding"_qs, u"utf-8"_qs}
                                        << shortGbk << 0 << u"list.txt read as UTF-8\n"_qs;
        QTest::newRow("pinned to an encoding the server does not read")
            << QStringList{u"--content-encoding"_qs, u"latin1"_qs} << kGoodList << 1
            << u"content-encoding \"latin1\" is none of auto, utf-8, gbk"_qs;
        QTest::newRow("wrong command line")
            << QStringList{u"extra"_qs} << kGoodList << 2 << u"unknown argument \"extra\""_qs;
        QTest::newRow("another command's option")
            << QStringList{u"--csv"_qs} << kGoodList << 2 << u"--csv goes with \"orders\""_qs;
    }
    void check()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, list);
        QFETCH(int, code);
        QFETCH(QString, said);
        Content content(list);
        QTemporaryDir db;
        // The row's arguments come last, so "extra" and --csv meet a command line that is
        // otherwise complete.
        const Run r = run(QStringList{u"check"_qs, u"--db"_qs, db.filePath(u"s.sqlite"_qs),
                                      u"--content"_qs, content.path()} +
                          args);
        QCOMPARE(r.code, code);
        // Both streams are searched, as a wrong command line is reported on stderr and the
        // findings of a check need not be.
        QVERIFY2((r.out + r.err).contains(said), qPrintable(r.out + r.err));
        // A wrong command line ends the run before the store is looked at. In the other cases the
        // store is reported on even when the content has errors, and as one that does not exist
        // yet, since nothing here creates it.
        if (code != 2)
            QVERIFY2(r.out.contains(u"does not exist yet; serve creates it"), qPrintable(r.out));
    }

    void check_names_a_store_the_server_cannot_write()
    {
        Content content(kGoodList);
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            velmora::server::Store s(db);
        }
        // Anyone may write in the folder, so the error has to come from the mode of the file.
        mode(dir.path(), 0777);
        mode(db, geteuid() == 0 ? 0644 : 0444);
        const Run r = run({u"check"_qs, u"--db"_qs, db, u"--content"_qs, content.path()}, true);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(u"error: cannot write the store "_qs + db), qPrintable(r.out));
        mode(db, 0644);
        mode(dir.path(), 0700);
        // The same command on the same store, now with the owner's rights, must succeed. That
        // shows the permission was the whole cause of the error above.
        const Run ok = run({u"check"_qs, u"--db"_qs, db, u"--content"_qs, content.path()});
        QCOMPARE(ok.code, 0);
        QVERIFY2(ok.out.contains(u"opened, schema version"), qPrintable(ok.out));
    }

    void backup()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        const QString copy = dir.filePath(u"copy.sqlite"_qs);
        {
            // The scope closes the store before the first backup, so the command works on a file
            // nobody has open. C1 is redeemed at 2, between the times 1 and 10^12 set for it.
            velmora::server::Store s(db);
            test_store::set_code(s, u"id"_qs, u"C1"_qs, 1, 1'000'000'000'000);
            QVERIFY(test_store::redeem_code(s, u"C1"_qs, u"C2"_qs, 1'000'000'000'000,
                                            order(u"kw1"_qs, u"m"_qs, u"s"_qs, u"a"_qs), 2));
        }
        Run r = run({u"backup"_qs, u"--db"_qs, db, copy});
        QCOMPARE(r.code, 0);
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(copy).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        // Listing the orders from the copy shows it to be a working store with the order in it,
        // which a check of the file's existence would not.
        QVERIFY(run({u"orders"_qs, u"--db"_qs, copy}).out.contains(u"kw1"));
        r = run({u"backup"_qs, u"--db"_qs, db, copy});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(copy + u" exists (--force replaces it)"_qs), qPrintable(r.err));
        QCOMPARE(run({u"backup"_qs, u"--force"_qs, u"--db"_qs, db, copy}).code, 0);
        // A missing target is a wrong command line and returns 2; a target that exists already is
        // refused while working and returned 1 above.
        r = run({u"backup"_qs, u"--db"_qs, db});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(u"backup needs the FILE to write"), qPrintable(r.err));
        // The refusal names the tool to use instead. Port 1 is given so that the test needs no
        // PostgreSQL server.
        r = run({u"backup"_qs, u"--db"_qs, u"postgresql://u@127.0.0.1:1/x"_qs, copy});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(u"is PostgreSQL (postgresql://u@127.0.0.1:1/x): back it up with "
                                "pg_dump"_qs),
                 qPrintable(r.err));
    }

    void orders_for_an_office_data()
    {
        QTest::addColumn<QStringList>("filter");
        QTest::addColumn<QStringList>("keywords");
        // The orders (local time UTC+8): a 03-01 23:30, b 03-02 00:10, c 03-03 12:00.
        QTest::newRow("all") << QStringList{} << QStringList{u"a"_qs, u"b"_qs, u"c"_qs};
        // In UTC both a (15:30) and b (16:10) fall on 03-01; with 8 hours added b is at 00:10 on
        // 03-02. The rows by day therefore hold only if days are counted in local time.
        QTest::newRow("since a day")
            << QStringList{u"--since"_qs, u"2026-03-02"_qs} << QStringList{u"b"_qs, u"c"_qs};
        QTest::newRow("until a day, included")
            << QStringList{u"--until"_qs, u"2026-03-01"_qs} << QStringList{u"a"_qs};
        QTest::newRow("one day") << QStringList{u"--since"_qs, u"2026-03-02"_qs, u"--until"_qs,
                                                u"2026-03-02"_qs}
                                 << QStringList{u"b"_qs};
        QTest::newRow("mail, any case")
            << QStringList{u"--mail"_qs, u"QQ.COM"_qs} << QStringList{u"a"_qs, u"c"_qs};
        QTest::newRow("keyword part")
            << QStringList{u"--keyword"_qs, u"搬家"_qs} << QStringList{u"b"_qs};
        QTest::newRow("site and server")
            << QStringList{u"--site"_qs, u"ABC"_qs, u"--server"_qs, u"server-b"_qs}
            << QStringList{u"c"_qs};
    }
    void orders_for_an_office()
    {
        QFETCH(QStringList, filter);
        QFETCH(QStringList, keywords);
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            velmora::server::Store s(db);
            const struct {
                const char16_t *keyword, *mail, *site, *server, *utc;
            } rows[] = {
                {u"a", u"1@qq.com", u"www.a.cn", u"server-a", u"2026-03-01T15:30:00Z"},
                {u"b 上海搬家", u"x@163.com", u"www.b.cn", u"server-a", u"2026-03-01T16:10:00Z"},
                {u"c", u"2@QQ.com", u"www.abc.cn", u"Server-B", u"2026-03-03T04:00:00Z"},
            };
            int n = 0;
            for (const auto& row : rows) {
                // The Z makes the text UTC, so t does not depend on the time zone of the machine
                // running the test.
                const qint64 t = QDateTime::fromString(QString::fromUtf16(row.utc), Qt::ISODate)
                                     .toMSecsSinceEpoch();
                const QString code = QStringLiteral("K%1").arg(++n);
                // The code is set for t - 1 to t + 1000 and redeemed at t, so the order can be
                // dated at any moment a row asks for.
                test_store::set_code(s, u"id"_qs, code, t - 1, t + 1000);
                QVERIFY(test_store::redeem_code(
                    s, code, code + u"n"_qs, t + 1000,
                    order(QString::fromUtf16(row.keyword), QString::fromUtf16(row.mail),
                          QString::fromUtf16(row.site), QString::fromUtf16(row.server)),
                    t));
            }
        }
        // In a POSIX TZ the sign is reversed: CST-8 is 8 hours ahead of UTC. The child inherits
        // it, and it is unset right after the run, before a check can leave the function and pass
        // it on to later tests.
        qputenv("TZ", "CST-8");
        const Run r = run(QStringList{u"orders"_qs, u"--csv"_qs, u"--db"_qs, db} + filter);
        qunsetenv("TZ");
        QCOMPARE(r.code, 0);
        QStringList found;
        // Drops the header line and the empty rest after the last line end. Splitting at "," with
        // its quotes makes index 3 the fourth column, the keyword, and cutting at the first space
        // turns "b 上海搬家" into "b".
        for (const QString& line : r.out.split(u"\r\n"_qs).mid(1))
            if (!line.isEmpty())
                found << line.section(u"\",\""_qs, 3, 3).section(u' ', 0, 0);
        QCOMPARE(found, keywords);
        if (filter.isEmpty())
            QVERIFY2(r.out.contains(u"\"2026-03-01 23:30:00 +08:00\""), qPrintable(r.out));
    }

    void orders_with_a_wrong_date()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        {
            velmora::server::Store s(db);
        }
        // Three ways to be wrong: month and day without leading zeros, a day that February does
        // not have, and a word. Each counts as a wrong command line, hence the code 2.
        for (const QString& date : {u"2026-3-1"_qs, u"2026-02-30"_qs, u"yesterday"_qs}) {
            const Run r = run({u"orders"_qs, u"--db"_qs, db, u"--since"_qs, date});
            QCOMPARE(r.code, 2);
            QVERIFY2(r.err.contains(u"--since needs a date as YYYY-MM-DD"), qPrintable(r.err));
        }
    }

    // Errors and warnings carry the journal's priority only where stderr is the journal.
    void journal_priorities()
    {
        Content content("[ok]\n[tuichu]0");
        QTemporaryDir db;
        const QStringList args{u"check"_qs, u"extra"_qs};
        // The same wrong command runs twice, first with JOURNAL_STREAM matching its stderr and
        // then without it. The prefix <3> is the journal's mark for an error, <4> the one for a
        // warning.
        Run r = run(args, false, true);
        QVERIFY2(r.err.startsWith(u"<3>velmora_server: unknown argument"_qs), qPrintable(r.err));
        r = run(args);
        QVERIFY2(r.err.startsWith(u"velmora_server: unknown argument"_qs), qPrintable(r.err));
        // A warning of the content at start, then the error that the port is taken.
        ServerProcess taken;
        QVERIFY(taken.port > 0);
        const QStringList serve{u"--listen"_qs,  QStringLiteral("127.0.0.1:%1").arg(taken.port),
                                u"--db"_qs,      db.filePath(u"s.sqlite"_qs),
                                u"--content"_qs, content.path()};
        r = run(serve, false, true);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(u"<4>velmora_server: "_qs + content.path() +
                                u"/list.txt:2: warning: "_qs),
                 qPrintable(r.err));
        // The line end in front shows that the prefix opens a line of its own, where the journal
        // looks for it.
        QVERIFY2(r.err.contains(u"\n<3>velmora_server: cannot listen on "_qs), qPrintable(r.err));
        r = run(serve);
        // Looks for the bare character and not for one prefix, so this covers the warning and the
        // error in one check.
        QVERIFY2(!r.err.contains(u'<'), qPrintable(r.err));
    }
};

// No test here needs a window, so a QCoreApplication is enough to run them on a machine without a
// display.
QTEST_GUILESS_MAIN(TestOperatorMistakes)
#include "tst_operator_mistakes.moc"
