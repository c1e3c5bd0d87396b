// The notices of a real velmora_server process: its settings taken from the command line,
// an order placed by a customer's exchange reaching each robot with what may leave the
// machine and nothing else, and the settings refused before anything starts.
#include "loopback_ports.h"
#include "ordering_client.h"
#include "server_process.h"
#include "support/loopback_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTest>
#include <QUrlQuery>

using velmora::test::LoopbackServer;
using velmora::test::Reply;

namespace {

// Writes the bytes first and sets the mode after closing, so the file ends with exactly the given
// permissions whatever the umask is. Truncate lets the same path be written again, as
// refused_settings does for every row.
void write_file(const QString& path, const QByteArray& bytes, QFile::Permissions mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    QVERIFY(f.setPermissions(mode));
}

} // namespace

// One object runs all the test functions, so m_dir and the files in it last from the first test to
// the last. The server processes are not shared: each function starts its own, and a file name
// used here must not clash with another test's.
class TestNotifyServe : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Starts one server with two receivers of different formats, places one order as a customer
    // and then compares three things with it: the JSON notice, the signed DingTalk notice, and the
    // text the server itself printed.
    void order_reaches_each_robot()
    {
        const auto json = receiver();
        const auto ding = receiver();
        QVERIFY(json && ding);
        json->setDefaultReply(Reply::answer(200));
        // DingTalk tells the outcome in the errcode of the body, 0 for success, so this receiver
        // answers with a body while a bare 200 does for the JSON one.
        ding->setDefaultReply(Reply::ok("{\"errcode\":0,\"errmsg\":\"ok\"}"));
        const QString secret = m_dir.filePath(u"ding.secret"_qs);
        // The file ends in a newline, but the signature below is computed with the secret alone.
        // The test passes only if the line end is not taken as part of the key.
        write_file(secret, "SEC-ding-0001\n", QFile::ReadOwner | QFile::WriteOwner);
        // Chosen before the start because the link in the notice must carry this port; the
        // customer's port is read from server.port afterwards.
        const int admin = free_port();
        // Later puts off the start, since the arguments need server.dir, which exists only once
        // the object does.
        ServerProcess server(ServerProcess::Later{});
        // One --notify-url value holds both receivers, parted by a space, each with its format
        // before the address. The secret's path stands after the #, apart from the address that is
        // called.
        QVERIFY(server.start(
            {u"--db"_qs, server.dir.filePath(u"s.sqlite"_qs), u"--listen"_qs,
             QStringLiteral("127.0.0.1:%1").arg(free_port()), u"--admin-listen"_qs,
             QStringLiteral("127.0.0.1:%1").arg(admin), u"--notify-url"_qs,
             u"json:"_qs + json->url(u"/push?token=TOKEN-J"_qs) + u" dingtalk:"_qs +
                 ding->url(u"/robot/send?access_token=TOKEN-D#secret-file="_qs) + secret,
             u"--notify-json-template"_qs,
             u"{\"id\":{{id}},\"k\":\"{{keyword}}\",\"l\":\"{{link}}\",\"m\":\"{{mail}}\",\"t\":\"{{time}}\"}"_qs}));
        // The wait for new orders is for the logged-in: anyone else is answered at once.
        test_http::Result stranger;
        // Tries up to 50 times, 100 ms apart, so about 5 seconds. A result without a response
        // counts as false and is tried again; any HTTP status ends the loop and is judged below.
        for (int i = 0; i < 50 && !stranger; ++i, QTest::qWait(100)) // the console comes up next
            stranger = test_http::Client(admin).Get("/events?after=0");
        QVERIFY(stranger);
        QCOMPARE(stranger->status, 404);
        OrderingClient customer(u"install-n"_qs, {server.port});
        customer.step();
        // The first step's result is not used. This one returns the keyword of the order placed,
        // which both notices must repeat.
        const QString keyword = customer.step();
        QVERIFY(!keyword.isEmpty());

        // The notice is sent apart from the order, so it may arrive after step() has returned.
        // Without this wait requests().at(0) could reach into an empty list.
        QVERIFY(json->waitForRequests(1, 10'000));
        const QJsonObject o = QJsonDocument::fromJson(json->requests().at(0).body).object();
        // The template has {{id}} without quotes, so the id has to arrive as a JSON number:
        // toInt() gives 0 for a string. The store is new, which makes the first order number 1.
        QCOMPARE(o.value(u"id"_qs).toInt(), 1);
        QCOMPARE(o.value(u"k"_qs).toString(), keyword);
        QCOMPARE(o.value(u"l"_qs).toString(),
                 QStringLiteral("http://127.0.0.1:%1/orders/1").arg(admin));
        QCOMPARE(o.value(u"m"_qs).toString(), QString()); // not let through
        QVERIFY(!o.value(u"t"_qs).toString().isEmpty());

        QVERIFY(ding->waitForRequests(1, 10'000));
        const velmora::test::HttpRequest d = ding->requests().at(0);
        // Takes what follows the question mark: "/robot/send?access_token=TOKEN-D&..." becomes
        // "access_token=TOKEN-D&...".
        const QUrlQuery q(QString::fromUtf8(d.target.mid(d.target.indexOf('?') + 1)));
        QCOMPARE(q.queryItemValue(u"access_token"_qs), u"TOKEN-D"_qs);
        const QByteArray ts = q.queryItemValue(u"timestamp"_qs).toLatin1();
        // DingTalk's signature is the Base64 of an HMAC-SHA256 over the timestamp, a newline and
        // the secret, with the secret as key too. Qt takes the message first and the key second.
        const QByteArray sign =
            QMessageAuthenticationCode::hash(ts + "\nSEC-ding-0001", "SEC-ding-0001",
                                             QCryptographicHash::Sha256)
                .toBase64();
        // Base64 may hold +, / and =, which travel percent-encoded. The default decoding leaves
        // some of them encoded, and the comparison would then fail for some timestamps, so full
        // decoding is asked for.
        QCOMPARE(q.queryItemValue(u"sign"_qs, QUrl::FullyDecoded).toLatin1(), sign);
        QVERIFY(QJsonDocument::fromJson(d.body)
                    .object()
                    .value(u"text"_qs)
                    .toObject()
                    .value(u"content"_qs)
                    .toString()
                    .contains(keyword));

        server.process.terminate();
        // The output is read after the process has ended, so that lines printed while stopping are
        // searched for tokens as well.
        QVERIFY(server.process.waitForFinished(10'000));
        const QString said = QString::fromUtf8(server.process.readAllStandardError()) +
                             QString::fromUtf8(server.process.readAllStandardOutput());
        QVERIFY2(!said.contains(u"TOKEN-"_qs) && !said.contains(u"SEC-ding"_qs), qPrintable(said));
        QCOMPARE(server.process.exitCode(), 0);
    }

    // The orders go on while the team's receiver hangs: sending is no part of an order.
    void a_hanging_receiver_delays_no_order()
    {
        const auto hang = receiver();
        QVERIFY(hang);
        hang->setDefaultReply(Reply::hang());
        ServerProcess server(ServerProcess::Later{});
        QVERIFY(server.start({u"--db"_qs, server.dir.filePath(u"h.sqlite"_qs), u"--listen"_qs,
                              QStringLiteral("127.0.0.1:%1").arg(free_port()), u"--notify-url"_qs,
                              u"json:"_qs + hang->url(u"/push"_qs)}));
        OrderingClient customer(u"install-h"_qs, {server.port});
        customer.step();
        for (int i = 0; i < 3; ++i)
            QVERIFY(!customer.step().isEmpty());
        // Once this returns, a notice is known to be waiting for its answer. The order placed
        // after it is therefore the one that shows a hanging send holds nothing up; the three
        // before it may have been quicker than the first notice.
        QVERIFY(hang->waitForRequests(1, 10'000));
        QVERIFY(!customer.step().isEmpty());
    }

    // A setting the notices cannot work with stops the start, said in one line that names
    // no key or secret.
    void refused_settings_data()
    {
        // The args are added to a complete command line, and said is a part of the message that
        // must appear. The test itself starts nothing on ports 20998 and 20999.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::newRow("an address without its format")
            << QStringList{u"--notify-url"_qs, u"http://127.0.0.1:20999/hook?key=KEY-1"_qs}
            << "starts with its format";
        QTest::newRow("a secret file that is not there")
            << QStringList{u"--notify-url"_qs,
                           u"feishu:http://127.0.0.1:20999/hook/KEY-1#secret-file=/nonexistent/s"_qs}
            << "cannot read the secret file";
        // Filled in, this gives text like {id:1,k:...}, whose names have no quotes, so it is not
        // JSON whatever the order holds.
        QTest::newRow("a template that makes no JSON")
            << QStringList{u"--notify-url"_qs, u"json:http://127.0.0.1:20999/hook?key=KEY-1"_qs,
                           u"--notify-json-template"_qs, u"{id:{{id}},k:{{keyword}}}"_qs}
            << "notify-json-template makes no JSON";
        QTest::newRow("mail without a server")
            << QStringList{u"--notify-mail"_qs, u"boss@example.test"_qs} << "needs notify-smtp";
        QTest::newRow("mail server in the clear")
            << QStringList{u"--notify-mail"_qs, u"boss@example.test"_qs, u"--notify-smtp"_qs,
                           u"http://127.0.0.1:20998"_qs}
            << "smtps://HOST:465";
        QTest::newRow("mail without a password file")
            << QStringList{u"--notify-mail"_qs,      u"boss@example.test"_qs,
                           u"--notify-smtp"_qs,      u"smtps://127.0.0.1:20998"_qs,
                           u"--notify-smtp-user"_qs, u"u"_qs}
            << "needs notify-smtp-password-file";
        // WORLD is replaced in refused_settings by the path of a file that it writes with mode
        // 0644.
        QTest::newRow("a password every user reads")
            << QStringList{u"--notify-mail"_qs,
                           u"boss@example.test"_qs,
                           u"--notify-smtp"_qs,
                           u"smtps://127.0.0.1:20998"_qs,
                           u"--notify-smtp-user"_qs,
                           u"u"_qs,
                           u"--notify-smtp-password-file"_qs,
                           u"WORLD"_qs}
            << "readable by every user";
    }

    // Runs each row twice, as a start and as a check, and expects the same message from both with
    // neither the key nor the password in it. A start may fail with any code but 0; the check must
    // return exactly 1.
    void refused_settings()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        const QString world = m_dir.filePath(u"world-readable"_qs);
        write_file(world, "PASS-1234\n",
                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        args.replaceInStrings(u"WORLD"_qs, world);
        int code = 0;
        const QString out =
            run_server(QStringList{u"serve"_qs, u"--listen"_qs,
                                   QStringLiteral("127.0.0.1:%1").arg(free_port()), u"--db"_qs,
                                   m_dir.filePath(u"refused.sqlite"_qs)} +
                           args,
                       &code);
        QVERIFY2(code != 0, qPrintable(out));
        QVERIFY2(out.contains(said), qPrintable(out));
        QVERIFY(!out.contains(u"KEY-1"_qs) && !out.contains(u"PASS-1234"_qs));
        // And "check", run before a reload, says so first.
        const QString checked =
            run_server(QStringList{u"check"_qs, u"--no-store"_qs} + args, &code);
        QVERIFY2(code == 1 && checked.contains(said), qPrintable(checked));
        QVERIFY(!checked.contains(u"KEY-1"_qs) && !checked.contains(u"PASS-1234"_qs));
    }
};

// The guiless main gives the tests a QCoreApplication, so they need no display. The .moc is
// included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestNotifyServe)
#include "tst_notify_serve.moc"
