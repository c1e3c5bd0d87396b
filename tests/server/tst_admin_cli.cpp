// The workflow's commands through the executable: mark, orders --status, the accounts
// (user, users, admin-password), the operation log (audit) and the console's settings, on a
// real SQLite file.
#include "admin/auth.h"
#include "admin/console_data.h"
#include "http_client.h"
#include "server_process.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// Unlike run_server(), this keeps the two output channels apart, so a test can tell a result on
// stdout from a complaint on stderr.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Runs the executable to its end with `input` as its whole standard input.
Run run(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(QStringLiteral(VELMORA_SERVER_EXE), args);
    p.write(input);
    // Sends end of input once the written bytes are out. A command reading a line that has no line
    // end, or no bytes at all, would otherwise wait for more.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TestAdminCli : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_db;

private slots:
    // Qt Test calls this before every test function and again before every data row, so no row
    // sees another's changes. It leaves three new orders, numbered from 1: order 1 has keyword 词0,
    // order 2 has 词1 and order 3 has 词2.
    void init()
    {
        // The row's tag names the file, e.g. "unknown status" gives sunknown_status.sqlite.
        // Functions without rows have no tag and share s.sqlite, which is why the file is removed
        // first.
        m_db = m_dir.filePath(
            QStringLiteral("s%1.sqlite").arg(QTest::currentDataTag()).replace(u' ', u'_'));
        QFile::remove(m_db);
        // A local object, so the store is closed before the test starts the executable on the same
        // file.
        velmora::server::Store store(m_db);
        for (int i = 0; i < 3; ++i) {
            velmora::server::Order o;
            o.keyword = QStringLiteral("词%1").arg(i);
            o.site = o.mail = o.peer = o.server_name = u"x"_qs;
            o.install_id = QStringLiteral("id%1").arg(i);
            // An order is stored only by redeeming a live code, so one is issued first. It expires
            // at 10'000 and is redeemed at 10, 11 or 12, well within its life.
            test_store::set_code(store, o.install_id, u"ABCDEF"_qs, 0, 10'000);
            QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, 10'000, o, 10 + i));
        }
    }

    void mark_changes_and_records()
    {
        Run r = run(
            {u"mark"_qs, u"2"_qs, u"contacted"_qs, u"--note"_qs, u"打过电话"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, u"order 2: contacted\n"_qs);
        // Without --note the note stays.
        r = run({u"mark"_qs, u"2"_qs, u"done"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        const auto console = velmora::server::admin::open_console_store(m_db);
        const auto o = console->order(2);
        QVERIFY(o);
        QCOMPARE(o->status, u"done"_qs);
        QCOMPARE(o->note, u"打过电话"_qs);
        // The child runs under the same user as the test, so the name is looked up here rather
        // than written down: for user "tester" the order must say "cli tester".
        const QString user = QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
        QCOMPARE(o->changed_by, u"cli "_qs + user);
        const auto history = console->history(2);
        // One entry for each mark, oldest first. An entry holds the note in force after the
        // change, so the second repeats the note although its command gave none.
        QCOMPARE(history.size(), size_t(2));
        QCOMPARE(history[0].status, u"contacted"_qs);
        QCOMPARE(history[1].status, u"done"_qs);
        QCOMPARE(history[1].note, u"打过电话"_qs);
        // Order 1 was never marked: storing an order does not by itself make a history entry.
        QVERIFY(console->history(1).empty());

        r = run({u"orders"_qs, u"--status"_qs, u"done"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(u"词1") && !r.out.contains(u"词0") && !r.out.contains(u"词2"),
                 qPrintable(r.out));
        // Order 2 is done by now, so "new" must leave orders 1 and 3, and the position check below
        // wants the lower number first.
        r = run({u"orders"_qs, u"--status"_qs, u"new"_qs, u"--csv"_qs, u"--db"_qs, m_db});
        QVERIFY(r.out.contains(u"词0") && r.out.contains(u"词2") && !r.out.contains(u"词1"));
        QVERIFY(r.out.indexOf(u"词0") < r.out.indexOf(u"词2"));
    }

    // The orders command shows what the console shows: the status, the note and the last
    // change, in the same columns as the console's CSV, and its times in the console's zone.
    void orders_show_the_workflow_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("offset");
        QTest::newRow("Asia/Shanghai") << u"Asia/Shanghai"_qs << u" +08:00"_qs;
        QTest::newRow("UTC") << u"UTC"_qs << u" +00:00"_qs;
        QTest::newRow("west") << u"America/St_Johns"_qs << u" -03:30"_qs;
    }
    void orders_show_the_workflow()
    {
        QFETCH(QString, zone);
        QFETCH(QString, offset);
        QCOMPARE(run({u"mark"_qs, u"2"_qs, u"contacted"_qs, u"--note"_qs, u"打过电话"_qs,
                      u"--db"_qs, m_db})
                     .code,
                 0);
        const QString user = QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
        const QStringList zone_args{u"--console-time-zone"_qs, zone, u"--db"_qs, m_db};
        Run r = run(QStringList{u"orders"_qs, u"--csv"_qs} + zone_args);
        QCOMPARE(r.code, 0);
        const QStringList lines = r.out.split(u"\r\n"_qs);
        QCOMPARE(lines.value(0), u"\"id\",\"time\",\"server\",\"keyword\",\"site\",\"mail\","
                                 "\"status\",\"note\",\"changed\",\"changed-by\",\"install\","
                                 "\"peer\",\"assigned\",\"hidden\""_qs);
        const QStringList second = lines.value(2).split(u"\",\""_qs);
        QCOMPARE(second.size(), 14);
        QCOMPARE(second[0], u"\"2"_qs);
        QVERIFY2(second[1].endsWith(offset), qPrintable(second[1]));
        QCOMPARE(second.mid(6, 2), (QStringList{u"contacted"_qs, u"打过电话"_qs}));
        QVERIFY2(second[8].endsWith(offset), qPrintable(second[8]));
        QCOMPARE(second[9], u"cli "_qs + user);
        QCOMPARE(second[10], u"id1"_qs);
        // A never changed order has no change.
        QVERIFY(lines.value(1).endsWith(u"\"new\",\"\",\"\",\"\",\"id0\",\"x\",\"\",\"\""_qs));

        r = run(QStringList{u"orders"_qs} + zone_args);
        QCOMPARE(r.code, 0);
        const QStringList rows = r.out.split(u'\n');
        QVERIFY2(rows.value(0).contains(QRegularExpression(
                     u"^id +time +server +keyword +site +mail +status +note +changed +changed-by "
                     "+install +peer +assigned +hidden$"_qs)),
                 qPrintable(rows.value(0)));
        QVERIFY2(rows.value(3).contains(u"contacted  打过电话") &&
                     rows.value(3).contains(u"cli "_qs + user),
                 qPrintable(r.out));
    }

    // --assigned lists one account's orders; the hidden ones are listed too, marked.
    void orders_show_assignment_and_hidden()
    {
        const auto console = velmora::server::admin::open_console_store(m_db);
        velmora::server::admin::OrderBatch b;
        b.ids = {1, 3};
        b.action = velmora::server::admin::BatchAction::assign;
        b.value = u"amy"_qs;
        b.changed_by = u"console amy 127.0.0.1"_qs;
        QCOMPARE(console->change_orders(b), 2);
        b.ids = {3};
        b.action = velmora::server::admin::BatchAction::hide;
        QCOMPARE(console->change_orders(b), 1);
        Run r = run({u"orders"_qs, u"--assigned"_qs, u"amy"_qs, u"--csv"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(u"词0") && r.out.contains(u"词2") && !r.out.contains(u"词1"),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains(u"\"amy\",\"hidden\"\r\n"_qs) &&
                     r.out.contains(u"\"amy\",\"\"\r\n"_qs),
                 qPrintable(r.out));
        r = run({u"orders"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(u"词1") && r.out.contains(u"词2"), qPrintable(r.out));
    }

    void mistakes_are_refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown status") << QStringList{u"mark"_qs, u"1"_qs, u"finished"_qs} << 2
                                        << u"none of new, contacted, done, rejected"_qs;
        QTest::newRow("label as status")
            << QStringList{u"mark"_qs, u"1"_qs, u"已完成"_qs} << 2 << u"none of new"_qs;
        QTest::newRow("no such order")
            << QStringList{u"mark"_qs, u"9"_qs, u"done"_qs} << 1 << u"no order 9"_qs;
        QTest::newRow("not a number")
            << QStringList{u"mark"_qs, u"x"_qs, u"done"_qs} << 2 << u"no order number"_qs;
        QTest::newRow("status missing")
            << QStringList{u"mark"_qs, u"1"_qs} << 2 << u"mark needs ID STATUS"_qs;
        QTest::newRow("note elsewhere") << QStringList{u"orders"_qs, u"--note"_qs, u"x"_qs} << 2
                                        << u"--note goes with \"mark\" only"_qs;
        QTest::newRow("orders of no status")
            << QStringList{u"orders"_qs, u"--status"_qs, u"open"_qs} << 2 << u"none of new"_qs;
        QTest::newRow("orders in no zone")
            << QStringList{u"orders"_qs, u"--console-time-zone"_qs, u"Beijing"_qs} << 2
            << u"console-time-zone: \"Beijing\" is no time zone"_qs;
        QTest::newRow("a zone as an offset")
            << QStringList{u"orders"_qs, u"--console-time-zone"_qs, u"+8"_qs} << 2
            << u"is no time zone"_qs;
        QTest::newRow("user add without a role")
            << QStringList{u"user"_qs, u"add"_qs, u"amy"_qs} << 2 << u"--role admin or"_qs;
        QTest::newRow("user add of no role")
            << QStringList{u"user"_qs, u"add"_qs, u"amy"_qs, u"--role"_qs, u"boss"_qs} << 2
            << u"--role admin or"_qs;
        QTest::newRow("role elsewhere") << QStringList{u"users"_qs, u"--role"_qs, u"admin"_qs} << 2
                                        << u"--role goes with \"user\" only"_qs;
        QTest::newRow("role with disable")
            << QStringList{u"user"_qs, u"disable"_qs, u"amy"_qs, u"--role"_qs, u"admin"_qs} << 2
            << u"--role goes with \"user add\" only"_qs;
        QTest::newRow("name with a blank")
            << QStringList{u"user"_qs, u"disable"_qs, u"a b"_qs} << 2 << u"no account name"_qs;
        QTest::newRow("unknown action")
            << QStringList{u"user"_qs, u"remove"_qs, u"amy"_qs} << 2 << u"none of add, passwd"_qs;
        QTest::newRow("no such account to disable")
            << QStringList{u"user"_qs, u"disable"_qs, u"amy"_qs} << 1 << u"no account amy"_qs;
        QTest::newRow("audit of no kind")
            << QStringList{u"audit"_qs, u"--kind"_qs, u"everything"_qs} << 2
            << u"none of login, login-failed"_qs;
        QTest::newRow("audit since no date")
            << QStringList{u"audit"_qs, u"--since"_qs, u"yesterday"_qs} << 2
            << u"--since needs a date"_qs;
    }

    // Accounts from the command line, the password on standard input as admin-password reads
    // it: add, passwd, disable (ending the account's sessions), enable, users; each change in
    // the operation log, which audit prints and filters.
    void accounts_from_the_command_line()
    {
        namespace admin = velmora::server::admin;
        QCOMPARE(
            run({u"user"_qs, u"add"_qs, u"amy"_qs, u"--role"_qs, u"staff"_qs, u"--db"_qs, m_db},
                "amy's first password\n")
                .code,
            0);
        Run r = run({u"user"_qs, u"add"_qs, u"amy"_qs, u"--role"_qs, u"admin"_qs, u"--db"_qs, m_db},
                    "another password\n");
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(u"there is an account amy already"), qPrintable(r.err));
        r = run({u"user"_qs, u"add"_qs, u"bo"_qs, u"--role"_qs, u"admin"_qs, u"--db"_qs, m_db},
                "short\n");
        QCOMPARE(r.code, 2);
        QVERIFY(r.err.contains(u"at least 10 characters"));
        const auto c = admin::open_console_store(m_db);
        QVERIFY(!c->account(u"bo"_qs));
        QCOMPARE(c->account(u"amy"_qs)->role, u"staff"_qs);
        QVERIFY(admin::verify_password(c->account(u"amy"_qs)->password_hash,
                                       u"amy's first password"_qs));

        r = run({u"user"_qs, u"passwd"_qs, u"amy"_qs, u"--db"_qs, m_db}, "amy's second one\r\n");
        QCOMPARE(r.code, 0);
        QVERIFY(!r.out.contains(u"second"));
        QVERIFY(
            admin::verify_password(c->account(u"amy"_qs)->password_hash, u"amy's second one"_qs));
        r = run({u"user"_qs, u"passwd"_qs, u"nobody"_qs, u"--db"_qs, m_db}, "a password of ours\n");
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(u"no account nobody"));

        c->add_session({"h1", u"amy"_qs, {}, u"192.0.2.1"_qs, 1, 1});
        QCOMPARE(run({u"user"_qs, u"disable"_qs, u"amy"_qs, u"--db"_qs, m_db}).code, 0);
        QVERIFY(c->account(u"amy"_qs)->disabled);
        QVERIFY(c->sessions().empty());
        c->note_login(u"amy"_qs, u"198.51.100.7"_qs, 1'798'106'400'000);
        r = run({u"users"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QRegularExpression(u"^name +role +state +last login +from\n"_qs)),
                 qPrintable(r.out));
        QVERIFY2(
            r.out.contains(QRegularExpression(
                u"amy +staff +disabled +2026-12-24 \\d\\d:00:00 [+-]\\d\\d:\\d\\d +198\\.51\\.100\\.7"_qs)),
            qPrintable(r.out));
        QCOMPARE(run({u"user"_qs, u"enable"_qs, u"amy"_qs, u"--db"_qs, m_db}).code, 0);
        QVERIFY(!c->account(u"amy"_qs)->disabled);
        QCOMPARE(run({u"admin-password"_qs, u"--db"_qs, m_db}, "the admin's own\n").code, 0);
        r = run({u"users"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(QRegularExpression(u"admin +admin +active +never"_qs)),
                 qPrintable(r.out));
        QVERIFY(r.out.contains(u"2 account(s)"));

        QCOMPARE(run({u"mark"_qs, u"1"_qs, u"done"_qs, u"--db"_qs, m_db}).code, 0);
        const QString user = u"cli "_qs + QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
        r = run({u"audit"_qs, u"--db"_qs, m_db});
        QCOMPARE(r.code, 0);
        const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.value(0).contains(
                     QRegularExpression(u"^time +account +peer +kind +subject +detail$"_qs)),
                 qPrintable(r.out));
        // Oldest first: add, passwd, disable, enable, the admin's account, the order.
        const QStringList kinds = {u"account-add"_qs,     u"account-password"_qs,
                                   u"account-disable"_qs, u"account-enable"_qs,
                                   u"account-add"_qs,     u"order"_qs};
        QCOMPARE(lines.size(), kinds.size() + 3);
        for (qsizetype i = 0; i < kinds.size(); ++i)
            QVERIFY2(lines[i + 2].contains(user) &&
                         lines[i + 2].contains(u"  "_qs + kinds[i] + u"  "_qs),
                     qPrintable(lines[i + 2]));
        QVERIFY(lines[7].contains(u"status done"));
        QCOMPARE(lines.last(), u"6 entries"_qs);
        r = run({u"audit"_qs, u"--kind"_qs, u"account-disable"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(u"1 entry") && r.out.contains(u"amy"), qPrintable(r.out));
        r = run({u"audit"_qs, u"--account"_qs, u"someone else"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(u"0 entries"), qPrintable(r.out));
        r = run({u"audit"_qs, u"--until"_qs, u"2000-01-01"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(u"0 entries"), qPrintable(r.out));
        r = run({u"audit"_qs, u"--since"_qs, u"2000-01-01"_qs, u"--db"_qs, m_db});
        QVERIFY2(r.out.contains(u"6 entries"), qPrintable(r.out));
    }
    void mistakes_are_refused()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        const Run r = run(args + QStringList{u"--db"_qs, m_db});
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        const auto console = velmora::server::admin::open_console_store(m_db);
        QCOMPARE(console->order(1)->status, u"new"_qs);
        QVERIFY(console->history(1).empty());
    }

    void admin_password_reads_one_line_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("password");
        QTest::newRow("line feed") << QByteArray("ten chars!\n") << 0 << u"ten chars!"_qs;
        QTest::newRow("CR LF") << QByteArray("ten chars!\r\n") << 0 << u"ten chars!"_qs;
        QTest::newRow("no line end") << QByteArray("ten chars!") << 0 << u"ten chars!"_qs;
        QTest::newRow("chinese counts characters")
            << QString(u"十个汉字的后台密码吧\n"_qs).toUtf8() << 0 << u"十个汉字的后台密码吧"_qs;
        QTest::newRow("blanks kept") << QByteArray(" ten chars \n") << 0 << u" ten chars "_qs;
        QTest::newRow("second line ignored")
            << QByteArray("ten chars!\nmore\n") << 0 << u"ten chars!"_qs;
        QTest::newRow("nine") << QByteArray("nine char\n") << 2 << QString();
        QTest::newRow("nine chinese")
            << QString(u"九个汉字的后台密码\n"_qs).toUtf8() << 2 << QString();
        QTest::newRow("empty") << QByteArray() << 2 << QString();
    }
    void admin_password_reads_one_line()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        QFETCH(QString, password);
        const Run r = run({u"admin-password"_qs, u"--db"_qs, m_db}, input);
        QCOMPARE(r.code, code);
        const auto admin = velmora::server::admin::open_console_store(m_db)->account(u"admin"_qs);
        const QString hash = admin ? admin->password_hash : QString();
        if (code != 0) {
            QVERIFY2(r.err.contains(u"at least 10 characters"), qPrintable(r.err));
            QVERIFY(hash.isEmpty());
            return;
        }
        QVERIFY(hash.startsWith(u"$argon2id$"));
        QVERIFY(velmora::server::admin::verify_password(hash, password));
        // Neither the password nor its hash is printed.
        QVERIFY(!r.out.contains(password) && !r.err.contains(password));
        QVERIFY(!r.out.contains(hash));
    }

    // The console on its own listener, through the real front: its routes only, its
    // headers, the query and the cookie handed across.
    void console_listens_apart()
    {
        QVERIFY(run({u"admin-password"_qs, u"--db"_qs, m_db}, "a password of ours\n").code == 0);
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(server.start({u"--db"_qs, m_db, u"--admin-listen"_qs, u"127.0.0.1:0"_qs}));
        const QRegularExpression re(u"console on http://127\\.0\\.0\\.1:(\\d+)/"_qs);
        int port = -1;
        for (int i = 0; i < 100 && port < 0; ++i) {
            const auto m = re.match(server.banner);
            if (m.hasMatch())
                port = m.captured(1).toInt();
            else if (server.process.waitForReadyRead(50))
                server.banner += QString::fromUtf8(server.process.readAllStandardOutput());
        }
        QVERIFY2(port > 0, qPrintable(server.banner));
        QVERIFY(port != server.port);

        auto exchange = [](int to, const std::string& wire) {
            const int fd = test_http::connect_to(to);
            std::string buffer;
            test_http::Result r;
            if (fd >= 0 && test_http::send_all(fd, wire))
                r = test_http::read_reply(fd, buffer);
            ::close(fd);
            return r;
        };
        auto r = test_http::Client(port).Get("/login");
        QVERIFY(r && r->status == 200);
        QVERIFY(r->get_header_value("Content-Security-Policy").find("script-src 'self'") !=
                std::string::npos);
        QVERIFY(r->body.find("用户名") != std::string::npos);
        // Each listener serves its own routes only.
        r = test_http::Client(port).Get("/m/gjc2/list.txt");
        QVERIFY(r && r->status == 404);
        r = test_http::Client(server.port).Get("/login");
        QVERIFY(r && r->status == 404);

        const std::string pw = "username=admin&password=a+password+of+ours";
        r = exchange(port, "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " +
                               std::to_string(pw.size()) + "\r\n\r\n" + pw);
        QVERIFY(r && r->status == 303);
        const std::string set = r->get_header_value("Set-Cookie");
        QVERIFY2(set.find("HttpOnly") != std::string::npos, set.c_str());
        const std::string cookie = set.substr(0, set.find(';'));
        r = exchange(port, "GET /orders?q=%E8%AF%8D0&status=new HTTP/1.1\r\nHost: x\r\n"
                           "Connection: close\r\nCookie: other=1; " +
                               cookie + "\r\n\r\n");
        QVERIFY(r && r->status == 200);
        QVERIFY(r->body.find("value=\"词0\"") != std::string::npos);
        QVERIFY(r->body.find("共 1 条订单") != std::string::npos);
    }

    // With --admin-tls the console speaks https only, with the service's pair, and its
    // cookie goes over TLS only.
    void console_over_tls()
    {
        QProcess ca;
        ca.start(u"bash"_qs, {QStringLiteral(VELMORA_TEST_SUPPORT "/test_ca.sh"), u"self"_qs,
                              m_dir.path(), u"console"_qs, u"IP:127.0.0.1"_qs});
        QVERIFY(ca.waitForFinished(30000) && ca.exitCode() == 0);
        QVERIFY(run({u"admin-password"_qs, u"--db"_qs, m_db}, "a password of ours\n").code == 0);
        ServerProcess server{ServerProcess::Later{}};
        QVERIFY(
            server.start({u"--db"_qs, m_db, u"--admin-listen"_qs, u"127.0.0.1:0"_qs,
                          u"--admin-tls"_qs, u"--tls-cert"_qs, m_dir.filePath(u"console.pem"_qs),
                          u"--tls-key"_qs, m_dir.filePath(u"console.key"_qs)}));
        const QRegularExpression re(u"console on https://127\\.0\\.0\\.1:(\\d+)/"_qs);
        int port = -1;
        for (int i = 0; i < 100 && port < 0; ++i) {
            const auto m = re.match(server.banner);
            if (m.hasMatch())
                port = m.captured(1).toInt();
            else if (server.process.waitForReadyRead(50))
                server.banner += QString::fromUtf8(server.process.readAllStandardOutput());
        }
        QVERIFY2(port > 0, qPrintable(server.banner));
        // No plain HTTP there.
        QVERIFY(!test_http::Client(port).Get("/login").has_value() ||
                test_http::Client(port).Get("/login")->status != 200);

        QSslSocket socket;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(conf);
        socket.connectToHostEncrypted(u"127.0.0.1"_qs, quint16(port));
        QVERIFY(socket.waitForEncrypted(5000));
        const QByteArray pw = "username=admin&password=a+password+of+ours";
        socket.write("POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                     QByteArray::number(pw.size()) + "\r\n\r\n" + pw);
        QByteArray in;
        for (int i = 0; i < 100 && !in.contains("\r\n\r\n"); ++i)
            if (socket.waitForReadyRead(100))
                in += socket.readAll();
        QVERIFY2(in.startsWith("HTTP/1.1 303"), in.constData());
        QVERIFY2(in.contains("HttpOnly; SameSite=Strict") && in.contains("; Secure"),
                 in.constData());
    }

    void console_settings_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::newRow("no account yet")
            << QStringList{u"--admin-listen"_qs, u"127.0.0.1:0"_qs} << u"no account yet"_qs;
        QTest::newRow("tls without a pair")
            << QStringList{u"--admin-listen"_qs, u"127.0.0.1:0"_qs, u"--admin-tls"_qs}
            << u"--admin-tls needs --tls-cert and --tls-key"_qs;
        QTest::newRow("bad address")
            << QStringList{u"--admin-listen"_qs, u"nowhere"_qs} << u"bad address \"nowhere\""_qs;
    }
    void console_settings()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        QProcess p;
        p.start(QStringLiteral(VELMORA_SERVER_EXE),
                QStringList{u"serve"_qs, u"127.0.0.1:0"_qs, u"--db"_qs, m_db} + args);
        QString all;
        for (int i = 0; i < 100 && !all.contains(said); ++i) {
            p.waitForReadyRead(50);
            all += QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        }
        QVERIFY2(all.contains(said), qPrintable(all));
        p.terminate();
        p.waitForFinished(10000);
    }

    // init() does not make this file, and its own names all begin with "s", so the command itself
    // has to create the store and bring it to the current schema version.
    void admin_password_creates_a_fresh_store()
    {
        const QString db = m_dir.filePath(u"new.sqlite"_qs);
        const Run r = run({u"admin-password"_qs, u"--db"_qs, db}, "a password of ours\n");
        QCOMPARE(r.code, 0);
        velmora::server::Store store(db, velmora::server::Store::Schema::Current);
        QCOMPARE(store.schema_version(), velmora::server::kSchemaVersion);
    }
};

// Gives the tests a QCoreApplication without a GUI, so they also run where there is no display.
QTEST_GUILESS_MAIN(TestAdminCli)
#include "tst_admin_cli.moc"
