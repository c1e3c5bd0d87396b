// A content file the operator broke never takes the service down: what the server accepted
// last is kept beside the store, a start with broken content serves it (and says why, and
// tells the console), only a start with no good copy at all fails; the check a reload runs
// first leaves the store alone and reads the https pair.
#include "file_io.h"
#include "http_client.h"
#include "server_process.h"
#include "service/good_copy.h"
#include "service/service.h"
#include "store/store.h"

#include "core/codepage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {

using velmora::server::content::ContentCheck;
using velmora::server::content::Finding;
using velmora::server::content::Kind;
using velmora::server::content::StartContent;

using test_files::read;
using test_files::write;

const QByteArray kFirst = "[ok]\n[biaoti]第一版[biaoti]\n";
const QByteArray kSecond = "[ok]\n[biaoti]第二版[biaoti]\n";
const QByteArray kPage = "<html><body>案例</body></html>";

QString served(int port, const char* file = "list.txt")
{
    const test_http::Client c(port);
    auto r = c.Get((std::string("/m/gjc2/") + file).c_str());
    if (!r || r->status != 200)
        return QStringLiteral("status %1").arg(r ? r->status : 0);
    return mycode::from_codepage(QByteArray::fromStdString(r->body));
}

// One server's files: its store (and so the good copy beside it) and its content folder.
struct Machine {
    QTemporaryDir dir;
    Machine()
    {
        QDir(dir.path()).mkdir(u"content"_qs);
        write(content(u"list.txt"_qs), kFirst);
        write(content(u"pic_show.html"_qs), kPage);
    }
    QString content(const QString& name = {}) const
    {
        return dir.filePath(name.isEmpty() ? u"content"_qs : u"content/"_qs + name);
    }
    QString copy(const QString& name) const
    {
        return dir.filePath(u"last-good-content/"_qs + name);
    }
    QStringList args() const
    {
        return {u"--db"_qs, dir.filePath(u"server.sqlite"_qs), u"--content"_qs, content(),
                u"--quiet"_qs};
    }
};

// The machine's service in this process, keeping its good copy where a start would.
struct InProcess {
    velmora::server::Store store;
    velmora::server::Service service;
    QString good;
    explicit InProcess(const Machine& m)
        : store(m.dir.filePath(u"server.sqlite"_qs)), service(store, config(m)),
          good(m.dir.filePath(u"last-good-content"_qs))
    {
        service.keep_good_copy(good);
    }
    static velmora::server::ServiceConfig config(const Machine& m)
    {
        velmora::server::ServiceConfig cfg;
        cfg.content_dir = m.content();
        cfg.quiet = true;
        return cfg;
    }
};

void stop(ServerProcess& s)
{
    s.process.terminate();
    QVERIFY(s.process.waitForFinished(10000));
}

Finding error_finding(bool spares_start)
{
    Finding f;
    f.file = u"list.txt"_qs;
    f.line = 2;
    f.kind = Kind::Error;
    f.code = u"no_ok"_qs;
    f.spares_start = spares_start;
    return f;
}

ContentCheck with(const QString& list, QList<Finding> findings)
{
    ContentCheck c;
    c.list.text = list;
    c.findings = std::move(findings);
    return c;
}

} // namespace

class TestContentGoodCopy : public QObject {
    Q_OBJECT

private slots:
    // The content a start serves: the folder's unless an error stops the start (one that only
    // a newer, stricter rule raises does not), else the good copy's unless that is broken too.
    void start_picks_folder_or_copy_data()
    {
        // 0 clean, 1 an error that spares a start, 2 one that stops it; -1: no copy.
        QTest::addColumn<int>("folder");
        QTest::addColumn<int>("copy");
        QTest::addColumn<QString>("served");
        QTest::newRow("clean folder") << 0 << -1 << u"folder"_qs;
        QTest::newRow("clean folder, copy there") << 0 << 0 << u"folder"_qs;
        QTest::newRow("a newer rule's error only") << 1 << -1 << u"folder"_qs;
        QTest::newRow("broken folder, good copy") << 2 << 0 << u"copy"_qs;
        QTest::newRow("broken folder, copy with a newer rule's error") << 2 << 1 << u"copy"_qs;
        QTest::newRow("broken folder, no copy") << 2 << -1 << u"nothing"_qs;
        QTest::newRow("broken folder, broken copy") << 2 << 2 << u"nothing"_qs;
    }
    void start_picks_folder_or_copy()
    {
        QFETCH(int, folder);
        QFETCH(int, copy);
        QFETCH(QString, served);
        auto made = [](int state, const QString& text) {
            QList<Finding> f;
            if (state > 0)
                f << error_finding(state == 1);
            return with(text, f);
        };
        StartContent s;
        s.folder = made(folder, u"folder"_qs);
        if (copy >= 0)
            s.copy = made(copy, u"copy"_qs);
        const ContentCheck* chosen = s.served();
        QCOMPARE(chosen ? *chosen->list.text : u"nothing"_qs, served);
        QCOMPARE(s.from_copy(), served == u"copy");
        // A reload is stricter than a start: every error refuses it.
        QCOMPARE(s.folder.has_error(), folder > 0);
    }

    // Accepted content, by start or reload, is the copy; a restart on broken content serves
    // it, names each finding at err priority and says what it serves; mended, the watch
    // serves the folder again.
    void restart_with_broken_content_serves_the_last_good_copy_data()
    {
        QTest::addColumn<QByteArray>("list"); // null: list.txt deleted
        QTest::addColumn<bool>("no_folder");
        QTest::addColumn<QString>("finding");
        QTest::newRow("[ok] removed") << QByteArray("[biaoti]x[biaoti]\n") << false
                                      << u"/list.txt: error: there is no [ok]"_qs;
        QTest::newRow("list.txt deleted")
            << QByteArray() << false << u"/list.txt: error: cannot read "_qs;
        QTest::newRow("not text") << QByteArray("[ok]\n\xff\xfe\xff") << false
                                  << u"/list.txt:2: error: is neither UTF-8 nor GBK"_qs;
        QTest::newRow("content folder gone") << QByteArray() << true << u"does not exist"_qs;
    }
    void restart_with_broken_content_serves_the_last_good_copy()
    {
        QFETCH(QByteArray, list);
        QFETCH(bool, no_folder);
        QFETCH(QString, finding);
        Machine m;
        {
            ServerProcess s(m.args());
            QVERIFY(s.port > 0);
            QCOMPARE(read(m.copy(u"list.txt"_qs)), kFirst);
            write(m.content(u"list.txt"_qs), kSecond);
            ::kill(pid_t(s.pid()), SIGHUP);
            QVERIFY(s.stderr_until(u"content read again"_qs).contains(u"content read again"));
            QCOMPARE(read(m.copy(u"list.txt"_qs)), kSecond);
            stop(s);
        }
        if (no_folder)
            QVERIFY(QDir(m.content()).removeRecursively());
        else if (list.isNull())
            QVERIFY(QFile::remove(m.content(u"list.txt"_qs)));
        else
            write(m.content(u"list.txt"_qs), list);

        ServerProcess s(m.args());
        QVERIFY(s.port > 0);
        QCOMPARE(served(s.port), QString::fromUtf8(kSecond));
        QCOMPARE(served(s.port, "pic_show.html"), QString::fromUtf8(kPage));
        const QString err = s.stderr_until(u"until it is mended"_qs);
        QVERIFY2(err.contains(finding), qPrintable(err));
        QVERIFY2(err.contains(u"velmora_server: content in "_qs + m.content() +
                              u" refused, serving the last good copy from "_qs +
                              m.dir.filePath(u"last-good-content"_qs) + u" until it is mended"_qs),
                 qPrintable(err));
        // The copy is what was accepted, not what was refused.
        QCOMPARE(read(m.copy(u"list.txt"_qs)), kSecond);
        if (no_folder)
            return;
        write(m.content(u"list.txt"_qs), "[ok]\n[biaoti]修好了[biaoti]\n");
        QVERIFY(s.stderr_until(u"read again"_qs).contains(u"content changed in"));
        QCOMPARE(served(s.port), u"[ok]\n[biaoti]修好了[biaoti]\n"_qs);
    }

    // The first start of this version has no copy yet: content that an older version served
    // (a warning, or an error only a newer rule raises) starts and becomes the first copy.
    void first_start_keeps_what_it_serves()
    {
        Machine m;
        write(m.content(u"list.txt"_qs), "[ok]\n[news]只出现一次\n");
        ServerProcess s(m.args());
        QVERIFY(s.port > 0);
        QCOMPARE(served(s.port), u"[ok]\n[news]只出现一次\n"_qs);
        QCOMPARE(read(m.copy(u"list.txt"_qs)), QByteArray("[ok]\n[news]只出现一次\n"));
    }

    // A content folder accepted without its page: the copy has no page either, so a start
    // on the copy answers the page with 404 as the folder did.
    void copy_follows_a_missing_page()
    {
        Machine m;
        QVERIFY(QFile::remove(m.content(u"pic_show.html"_qs)));
        QVERIFY(QDir(m.dir.path()).mkdir(u"last-good-content"_qs));
        write(m.copy(u"pic_show.html"_qs), "<html>old</html>");
        {
            ServerProcess s(m.args());
            QVERIFY(s.port > 0);
            QVERIFY(!QFile::exists(m.copy(u"pic_show.html"_qs)));
            stop(s);
        }
        write(m.content(u"list.txt"_qs), "broken");
        ServerProcess s(m.args());
        QVERIFY(s.port > 0);
        QCOMPARE(served(s.port), QString::fromUtf8(kFirst));
        QCOMPARE(served(s.port, "pic_show.html"), u"status 404"_qs);
    }

    // What the console is told: the folder's errors while it is not served as written, none
    // once good content is read.
    void content_errors_last_until_the_content_is_good()
    {
        Machine m;
        InProcess served_here(m);
        velmora::server::Service& service = served_here.service;
        const QString& good = served_here.good;
        QVERIFY(!service.reload_content().has_error());
        QVERIFY(service.content_errors().isEmpty());

        write(m.content(u"list.txt"_qs), "[biaoti]x[biaoti]\n");
        service.serve_start(velmora::server::content::start_content(m.content(), good));
        QList<Finding> errors = service.content_errors();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].file, u"list.txt"_qs);
        QCOMPARE(errors[0].code, u"no_ok"_qs);
        velmora::server::HttpRequest get;
        get.method = "GET";
        get.path = "/m/gjc2/list.txt";
        QCOMPARE(service.handle(get).body, mycode::to_codepage(QString::fromUtf8(kFirst)));

        write(m.content(u"list.txt"_qs), kSecond);
        QVERIFY(!service.reload_content().has_error());
        QVERIFY(service.content_errors().isEmpty());
        write(m.content(u"list.txt"_qs), "\xff\xfe\xff");
        QVERIFY(service.reload_content().has_error());
        errors = service.content_errors();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].line, 1);
        QCOMPARE(errors[0].code, u"not_text"_qs);
    }

    // The copy keeps the pictures served with its texts: a start from the copy serves them
    // (and its check finds the page's pictures there) though the folder lost them.
    void the_copy_keeps_the_pictures()
    {
        Machine m;
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "picture";
        write(m.content(u"pic_show.html"_qs),
              "<html><body><img src=\"pictures/logo.png\"></body></html>");
        write(m.content(u"pictures/logo.png"_qs), png);
        write(m.content(u"pictures/fake.png"_qs), "<svg/>");
        InProcess served_here(m);
        velmora::server::Service& service = served_here.service;
        const QString& good = served_here.good;
        QVERIFY(!service.reload_content().has_error());
        QCOMPARE(QDir(good + u"/pictures"_qs).entryList(QDir::Files), QStringList{u"logo.png"_qs});
        QCOMPARE(read(good + u"/pictures/logo.png"_qs), png);

        write(m.content(u"list.txt"_qs), "[biaoti]x[biaoti]\n");
        QVERIFY(QDir(m.content(u"pictures"_qs)).removeRecursively());
        const StartContent start = velmora::server::content::start_content(m.content(), good);
        QVERIFY(start.from_copy());
        for (const Finding& f : start.copy->findings)
            QVERIFY2(f.code != QLatin1String(velmora::server::content::code::kPictureMissing),
                     qPrintable(f.line_text()));
        service.serve_start(start);
        velmora::server::HttpRequest get;
        get.method = "GET";
        get.path = "/m/gjc2/pictures/logo.png";
        const velmora::server::HttpReply r = service.handle(get);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, png);

        // Mended: the folder's pictures (none now) are served, and the copy follows.
        write(m.content(u"list.txt"_qs), kSecond);
        QVERIFY(!service.reload_content().has_error());
        QCOMPARE(service.handle(get).status, 404);
        QCOMPARE(QDir(good + u"/pictures"_qs).entryList(QDir::Files), QStringList());
    }

    // The check before a reload: the running configuration's content and https pair, never
    // the store (a database outage must not block a certificate renewal).
    void check_before_a_reload_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("not_said");
        const QString unusable = u"postgresql://u@127.0.0.1:1/none?connect_timeout=1"_qs;
        QTest::newRow("store down, whole check")
            << QStringList{u"--db"_qs, unusable} << 1 << u"error: store "_qs << QString();
        QTest::newRow("store down, --no-store")
            << QStringList{u"--db"_qs, unusable, u"--no-store"_qs} << 0 << u"check: 0 error(s)"_qs
            << u"store "_qs;
        QTest::newRow("https without its pair")
            << QStringList{u"--no-store"_qs, u"--tls-listen"_qs, u"127.0.0.1:1"_qs} << 1
            << u"error: https needs --tls-cert and --tls-key"_qs << QString();
        QTest::newRow("https pair that does not load") << QStringList{u"--no-store"_qs,
                                                                      u"--tls-listen"_qs,
                                                                      u"127.0.0.1:1"_qs,
                                                                      u"--tls-cert"_qs,
                                                                      u"/nonexistent/cert.pem"_qs,
                                                                      u"--tls-key"_qs,
                                                                      u"/nonexistent/key.pem"_qs}
                                                       << 1 << u"error: https: "_qs << QString();
        QTest::newRow("console over https, pair that does not load")
            << QStringList{u"--no-store"_qs,  u"--admin-listen"_qs,    u"127.0.0.1:1"_qs,
                           u"--admin-tls"_qs, u"--tls-cert"_qs,        u"/nonexistent/c.pem"_qs,
                           u"--tls-key"_qs,   u"/nonexistent/k.pem"_qs}
            << 1 << u"error: https: "_qs << QString();
    }
    void check_before_a_reload()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, said);
        QFETCH(QString, not_said);
        Machine m;
        int got = -1;
        const QString out =
            run_server(QStringList{u"check"_qs, u"--content"_qs, m.content()} + args, &got);
        QCOMPARE(got, code);
        QVERIFY2(out.contains(said), qPrintable(out));
        if (!not_said.isEmpty())
            QVERIFY2(!out.contains(not_said), qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestContentGoodCopy)
#include "tst_content_good_copy.moc"
