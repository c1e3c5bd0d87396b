// The executable: help, serving on a free port until SIGTERM, and the operator commands.
#include "store.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "http_client.h"

namespace {

QString run(const QStringList& args, int* code = nullptr)
{
    QProcess p;
    p.start(QStringLiteral(VELMORA_SERVER_EXE), args);
    p.waitForFinished(10000);
    if (code)
        *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void help_names_everything()
    {
        int code = -1;
        const QString out = run({QStringLiteral("--help")}, &code);
        QCOMPARE(code, 0);
        for (const char* word : {"--listen", "--db", "--content", "--name", "--code-ttl", "--csv",
                                 "orders", "stats", "127.0.0.1:18081", "/m/gjc2/", "list.txt",
                                 "pic_show.html", "ip.asp", "tijiao.asp", "64 KiB"})
            QVERIFY2(out.contains(QLatin1String(word)), word);
    }

    void bad_arguments_are_refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown option") << QStringList{u"--nope"_qs};
        QTest::newRow("missing value") << QStringList{u"--db"_qs};
        QTest::newRow("bad port") << QStringList{u"--listen"_qs, u"127.0.0.1:99999"_qs};
        QTest::newRow("bad ttl") << QStringList{u"--code-ttl"_qs, u"soon"_qs};
    }
    void bad_arguments_are_refused()
    {
        QFETCH(QStringList, args);
        int code = 0;
        const QString out = run(args, &code);
        QCOMPARE(code, 2);
        QVERIFY(out.contains(u"--help"));
    }

    void serves_until_terminated_and_keeps_the_orders()
    {
        QTemporaryDir dir;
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
        r = c.Post("/m/gjc2/ip.asp", "id=2017-8-26%2010%3A00%3A00*12345",
                   "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(u"POST /m/gjc2/ip.asp 200"));

        const QString stats = run({u"stats"_qs, u"--db"_qs, db});
        QVERIFY2(stats.contains(QRegularExpression(u"installs reporting:\\s+1\\n"_qs)),
                 qPrintable(stats));
        QVERIFY(stats.contains(QRegularExpression(u"orders:\\s+0\\n"_qs)));
    }

    void orders_as_table_and_csv()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + u"/server.sqlite"_qs;
        {
            velmora::server::Store store(db);
            velmora::server::Order o;
            o.keyword = u"上海搬家\x1b[31m \"quoted\", comma"_qs;
            o.site = u"www.abc.cn"_qs;
            o.mail = u"1@qq.com"_qs;
            o.install_id = u"2017-8-26 10:00:00*12345"_qs;
            o.peer = u"127.0.0.1"_qs;
            o.server_name = u"A"_qs;
            store.set_code(o.install_id, u"ABCDEF"_qs, 0, 1000);
            QVERIFY(store.redeem_code(u"ABCDEF"_qs, u"GHJKMN"_qs, 2000, o, 10));
        }
        int code = -1;
        const QString table = run({u"orders"_qs, u"--db"_qs, db}, &code);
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

        const QString csv = run({u"orders"_qs, u"--csv"_qs, u"--db"_qs, db}, &code);
        QCOMPARE(code, 0);
        QVERIFY(csv.startsWith(u"\"id\",\"time (UTC)\""));
        QVERIFY(csv.contains(u"\"上海搬家\x1b[31m \"\"quoted\"\", comma\""_qs));
        QVERIFY(csv.contains(u"\"1970-01-01T00:00:00.010Z\""));
    }

    void missing_database_is_an_error()
    {
        int code = 0;
        const QString out = run({u"orders"_qs, u"--db"_qs, u"/nonexistent/x.sqlite"_qs}, &code);
        QCOMPARE(code, 2);
        QVERIFY(out.contains(u"no database"));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
