// The team told of new orders, against real receivers on 127.0.0.1: robots over plain HTTP
// and over https with a CA the test makes, an SMTP submission server (TLS from the start,
// and STARTTLS), a receiver that hangs and one that is down; the notifier on a real SQLite
// store (each order once, also with two servers on one store; a failure one line and a
// mark), and the console's live feed.
#include "loopback_ports.h"
#include "notify/live_orders.h"
#include "notify/notifier.h"
#include "notify/sender.h"
#include "pg_cluster.h"
#include "store/store.h"
#include "store_helpers.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "support/tls_loopback.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace velmora::server;
using namespace velmora::server::notify;
using velmora::test::LoopbackServer;
using velmora::test::Reply;
using velmora::test::TestCa;
using velmora::test::TlsLoopback;

Q_DECLARE_METATYPE(Format)

namespace {

Notice sample()
{
    return {7, u"2026-12-24 09:00:00"_qs, u"上海搬家公司"_qs, u"http://127.0.0.1:18090/orders/7"_qs,
            QString()};
}

Channel channel(const QString& setting)
{
    std::vector<Channel> c;
    if (std::optional<QString> problem = parse_channels(setting, c))
        qFatal("%s", qPrintable(*problem));
    return c.at(0);
}

QByteArray ok_body(Format f)
{
    return f == Format::Feishu ? "{\"code\":0,\"msg\":\"success\"}"
                               : "{\"errcode\":0,\"errmsg\":\"ok\"}";
}

const char* prefix(Format f)
{
    switch (f) {
    case Format::WeCom: return "wecom:";
    case Format::DingTalk: return "dingtalk:";
    case Format::Feishu: return "feishu:";
    case Format::Json: break;
    }
    return "json:";
}

// The log lines a notifier writes, kept for the test.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& l) {
            std::lock_guard g(mutex);
            lines.push_back(l);
        };
    }
    std::vector<std::string> all()
    {
        std::lock_guard g(mutex);
        return lines;
    }
};

// The SMTP server of smtp_receiver.py, on a port of its own.
struct SmtpReceiver {
    QProcess process;
    QTemporaryDir out;
    quint16 port = 0;

    bool start(const QString& mode, const velmora::test::CertFiles& cert)
    {
        port = free_port();
        process.start(u"/usr/bin/python3"_qs,
                      {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/tests/server/smtp_receiver.py"),
                       u"--port"_qs, QString::number(port), u"--mode"_qs, mode, u"--cert"_qs,
                       cert.cert, u"--key"_qs, cert.key, u"--user"_qs, u"team@example.test"_qs,
                       u"--password"_qs, u"auth-code-1234"_qs, u"--out"_qs, out.path()});
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!process.canReadLine() && t.elapsed() < 10000)
            process.waitForReadyRead(100);
        return process.readLine().startsWith("ready");
    }
    ~SmtpReceiver()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(1000);
    }
    QStringList mails() const
    {
        QStringList out_;
        const QDir d(out.path());
        for (const QString& f : d.entryList(QDir::Files, QDir::Name)) {
            QFile file(d.filePath(f));
            file.open(QIODevice::ReadOnly);
            out_ << QString::fromUtf8(file.readAll());
        }
        return out_;
    }
};

} // namespace

class TestNotify : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> m_pg;          // made by the first test that needs it
    std::unique_ptr<TestCa> m_ca, m_other_ca; // the receivers' authority, and another one
    velmora::test::CertFiles m_cert, m_wrong_name;
    QTemporaryDir m_dir;
    int m_orders = 0;

    SendLimits limits() const
    {
        SendLimits l;
        l.connect_timeout_ms = 2000;
        l.timeout_ms = 3000;
        l.ca_file = m_ca->path(u"ca.pem"_qs);
        return l;
    }

    std::unique_ptr<Store> new_store(const QString& name)
    {
        return std::make_unique<Store>(m_dir.filePath(name));
    }

    // An order of now, or of `age_ms` ago.
    void add_order(Store& s, const QString& keyword, qint64 age_ms = 0)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch() - age_ms + ++m_orders;
        const QString code = QStringLiteral("C%1").arg(m_orders);
        test_store::set_code(s, u"install-1"_qs, code, now, now + 60'000);
        Order o;
        o.keyword = keyword;
        o.site = u"http://site.test"_qs;
        o.mail = u"kehu@example.test"_qs;
        o.install_id = u"install-1"_qs;
        o.peer = u"127.0.0.1"_qs;
        o.server_name = u"A"_qs;
        QVERIFY(test_store::redeem_code(s, code, code + u"n"_qs, now + 60'000, o, now));
    }

    // A fresh database on the test's own cluster, started by the first test that needs it;
    // empty when it cannot start.
    QString postgres()
    {
        if (!m_pg)
            m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running) {
            qWarning("%s", qPrintable(m_pg->error));
            return {};
        }
        return m_pg->fresh_database();
    }

    NotifyConfig config(const QString& urls, Lines* lines = nullptr)
    {
        NotifyConfig c;
        if (std::optional<QString> problem = parse_channels(urls, c.robots))
            qFatal("%s", qPrintable(*problem));
        c.limits = limits();
        c.limits.timeout_ms = 1000;
        c.poll_ms = 50;
        c.first_retry_ms = 50;
        c.max_retry_ms = 100;
        c.retry_for_ms = 400;
        c.link_base = u"http://127.0.0.1:18090/"_qs;
        if (lines)
            c.log = lines->sink();
        return c;
    }

private slots:
    void initTestCase()
    {
        m_ca = std::make_unique<TestCa>();
        QVERIFY(m_ca->isValid());
        m_other_ca = std::make_unique<TestCa>();
        QVERIFY(m_other_ca->isValid());
        m_cert = m_ca->cert(u"receiver"_qs, u"IP:127.0.0.1"_qs);
        m_wrong_name = m_ca->cert(u"other"_qs, u"DNS:other.test"_qs);
    }

    // Each format reaches its receiver as the robot wants it, plain and over https.
    void each_format_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<bool>("https");
        for (Format f : {Format::WeCom, Format::DingTalk, Format::Feishu, Format::Json})
            for (bool tls : {false, true})
                QTest::addRow("%s %s", prefix(f), tls ? "https" : "http") << f << tls;
    }

    void each_format()
    {
        QFETCH(Format, format);
        QFETCH(bool, https);
        const auto plain = receiver();
        QVERIFY(plain);
        plain->route("/hook", Reply::ok(ok_body(format), "application/json"));
        std::unique_ptr<TlsLoopback> tls;
        QString base = plain->url(u"/hook?key=KEY123"_qs);
        if (https) {
            tls = std::make_unique<TlsLoopback>(*plain, m_cert, free_port());
            QVERIFY(tls->isListening());
            base = tls->url(u"/hook?key=KEY123"_qs);
        }
        const Channel c = channel(QLatin1String(prefix(format)) + base);
        const Outgoing out = robot_request(c, sample(), 1'700'000'000'000);
        const SendResult r = post_to_robot(c, out, limits());
        QVERIFY2(r.ok, qPrintable(r.why));
        QVERIFY(plain->waitForRequests(1));
        const velmora::test::HttpRequest got = plain->requests().at(0);
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.target, QByteArray("/hook?key=KEY123"));
        QVERIFY(got.header("content-type").startsWith("application/json"));
        QCOMPARE(got.body, out.body);
    }

    // Each way a send fails is a failure, said with the host and never the key.
    void failures_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("down") << "down";
        QTest::newRow("hangs") << "hang";
        QTest::newRow("answers 500") << "500";
        QTest::newRow("robot refuses") << "refuses";
        QTest::newRow("certificate of no trusted CA") << "untrusted";
        QTest::newRow("certificate for another name") << "name";
    }

    void failures()
    {
        QFETCH(QString, how);
        const auto plain = receiver();
        QVERIFY(plain);
        plain->route("/hook",
                     how == u"hang"  ? Reply::hang()
                     : how == u"500" ? Reply::answer(500, "{\"errcode\":0}")
                     : how == u"refuses"
                         ? Reply::ok("{\"errcode\":93000,\"errmsg\":\"invalid webhook url\"}")
                         : Reply::ok("{\"errcode\":0}"));
        std::unique_ptr<TlsLoopback> tls;
        QString url = plain->url(u"/hook?key=KEY123"_qs);
        SendLimits l = limits();
        l.timeout_ms = 500;
        if (how == u"down") {
            url = QStringLiteral("http://127.0.0.1:%1/hook?key=KEY123").arg(free_port());
        } else if (how == u"untrusted" || how == u"name") {
            tls = std::make_unique<TlsLoopback>(*plain, how == u"name" ? m_wrong_name : m_cert,
                                                free_port());
            url = tls->url(u"/hook?key=KEY123"_qs);
            if (how == u"untrusted")
                l.ca_file = m_other_ca->path(u"ca.pem"_qs);
        }
        const Channel c = channel(u"wecom:"_qs + url);
        QElapsedTimer t;
        t.start();
        const SendResult r = post_to_robot(c, robot_request(c, sample(), 0), l);
        QVERIFY(!r.ok);
        QVERIFY2(r.why.startsWith(u"127.0.0.1: "_qs), qPrintable(r.why));
        QVERIFY2(!r.why.contains(u"KEY123"_qs) && !r.why.contains(u"/hook"_qs), qPrintable(r.why));
        QVERIFY(t.elapsed() < 10'000); // the hanging one given up on, not waited for
        if (how == u"untrusted" || how == u"name")
            QCOMPARE(plain->requestCount(), 0); // nothing reached HTTP
    }

    void mail_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("sent");
        QTest::newRow("TLS from the start") << "implicit"
                                            << "smtps"
                                            << "auth-code-1234" << true << true;
        QTest::newRow("STARTTLS") << "starttls"
                                  << "smtp"
                                  << "auth-code-1234" << true << true;
        QTest::newRow("wrong password") << "implicit"
                                        << "smtps"
                                        << "wrong" << true << false;
        QTest::newRow("untrusted certificate") << "starttls"
                                               << "smtp"
                                               << "auth-code-1234" << false << false;
        // smtps:// against a server that wants STARTTLS: no TLS at once, nothing sent.
        QTest::newRow("TLS expected, none offered") << "starttls"
                                                    << "smtps"
                                                    << "auth-code-1234" << true << false;
    }

    void mail()
    {
        QFETCH(QString, mode);
        QFETCH(QString, scheme);
        QFETCH(QString, password);
        QFETCH(bool, trusted);
        QFETCH(bool, sent);
        SmtpReceiver smtp;
        QVERIFY(smtp.start(mode, m_cert));
        MailSettings m;
        m.server = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(smtp.port);
        m.user = u"team@example.test"_qs;
        m.password = password;
        m.from = u"team@example.test"_qs;
        m.to = {u"boss@example.test"_qs, u"sales@example.test"_qs};
        SendLimits l = limits();
        l.timeout_ms = 3000;
        if (!trusted)
            l.ca_file = m_other_ca->path(u"ca.pem"_qs);
        const SendResult r = send_mail(m, mail_message(m, sample(), 1'700'000'000'000), l);
        QCOMPARE(r.ok, sent);
        if (!sent) {
            QVERIFY(r.why.startsWith(u"127.0.0.1: "_qs));
            QVERIFY(!r.why.contains(password));
            QVERIFY(smtp.mails().isEmpty());
            return;
        }
        QTRY_COMPARE(smtp.mails().size(), 1);
        const QString got = smtp.mails().at(0);
        QVERIFY(got.contains(u"RCPT TO:boss@example.test,sales@example.test"_qs));
        QVERIFY(got.contains(u"AUTH:yes"_qs));
        QVERIFY(got.contains(u"Subject: =?UTF-8?B?"_qs));
        const QString body = got.section(u"\r\n\r\n"_qs, 1);
        const QString text = QString::fromUtf8(QByteArray::fromBase64(body.toLatin1()));
        QVERIFY2(text.contains(u"新订单 #7"_qs) && text.contains(u"上海搬家公司"_qs),
                 qPrintable(text));
    }

    // A new address starts at the newest order; each order after it goes out once, in
    // order, also when two servers on one store notify the same address.
    void each_order_once_data()
    {
        QTest::addColumn<int>("servers");
        QTest::addColumn<bool>("pg");
        QTest::newRow("one server") << 1 << false;
        QTest::newRow("two servers on one SQLite file") << 2 << false;
        QTest::newRow("one server on PostgreSQL") << 1 << true;
        QTest::newRow("three servers on one PostgreSQL database") << 3 << true;
    }

    void each_order_once()
    {
        QFETCH(int, servers);
        QFETCH(bool, pg);
        const auto hook = receiver();
        QVERIFY(hook);
        hook->route("/push", Reply::answer(204));
        const QString db =
            pg ? postgres() : m_dir.filePath(QStringLiteral("once-%1.sqlite").arg(servers));
        QVERIFY(!db.isEmpty());
        const auto store = std::make_unique<Store>(db);
        add_order(*store, u"before"_qs);
        const QString urls = u"json:"_qs + hook->url(u"/push?token=T"_qs);
        std::vector<std::unique_ptr<Notifier>> notifiers;
        for (int i = 0; i < servers; ++i) {
            NotifyConfig c = config(urls);
            c.json_template = u"{\"id\":{{id}},\"k\":\"{{keyword}}\"}"_qs;
            notifiers.push_back(std::make_unique<Notifier>(db, c));
        }
        QTest::qWait(300); // the channel's row made at the newest order
        for (int i = 1; i <= 6; ++i)
            add_order(*store, QStringLiteral("kw%1").arg(i));
        QTRY_COMPARE(hook->requestCount(), 6);
        QTest::qWait(300);
        QCOMPARE(hook->requestCount(), 6);
        QList<int> ids;
        for (const auto& r : hook->requests())
            ids << QJsonDocument::fromJson(r.body).object().value(u"id"_qs).toInt();
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<int>{2, 3, 4, 5, 6, 7}));
        qint64 sent = 0;
        for (const auto& n : notifiers)
            sent += n->states().at(0).sent;
        QCOMPARE(sent, 6);
    }

    // What of an order goes out: its mail only when the setting lets it.
    void what_leaves_data()
    {
        QTest::addColumn<bool>("customer_mail");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("link");
        QTest::newRow("without the mail") << false << "https://console.test/"
                                          << "https://console.test/orders/12";
        QTest::newRow("with the mail") << true << "https://console.test/"
                                       << "https://console.test/orders/12";
        QTest::newRow("no console, no link") << false << ""
                                             << "";
    }

    void what_leaves()
    {
        QFETCH(bool, customer_mail);
        QFETCH(QString, base);
        QFETCH(QString, link);
        Order o;
        o.id = 12;
        o.created_at = u"2026-12-24T01:00:00.000Z"_qs;
        o.keyword = u"关键词"_qs;
        o.site = u"http://site.test"_qs;
        o.mail = u"kehu@example.test"_qs;
        o.install_id = u"install-secret"_qs;
        o.peer = u"198.51.100.7"_qs;
        NotifyConfig c;
        c.link_base = base;
        c.include_mail = customer_mail;
        const Notice n = notice_of(o, c);
        QCOMPARE(n.link, link);
        QCOMPARE(notice_text(n).contains(u"查看"_qs), !link.isEmpty());
        QCOMPARE(n.mail, customer_mail ? o.mail : QString());
        const QString text = notice_text(n);
        QCOMPARE(text.contains(o.mail), customer_mail);
        QVERIFY(!text.contains(o.install_id) && !text.contains(o.peer) && !text.contains(o.site));
        QVERIFY(n.time.startsWith(u"2026-12-24 "_qs) || n.time.startsWith(u"2026-12-23 "_qs));
    }

    // A receiver that keeps failing: retried, then given up on with one log line and a
    // mark, without the address's token; the next order goes out once it answers again.
    void failure_is_marked()
    {
        const auto hook = receiver();
        QVERIFY(hook);
        std::atomic<bool> up{false};
        hook->setHandler([&up](const velmora::test::HttpRequest&) {
            return up ? Reply::answer(200) : Reply::answer(503);
        });
        const auto store = new_store(u"fail.sqlite"_qs);
        Lines lines;
        Notifier n(m_dir.filePath(u"fail.sqlite"_qs),
                   config(u"json:"_qs + hook->url(u"/push?token=SECRET-T"_qs), &lines));
        QTest::qWait(200);
        add_order(*store, u"first"_qs);
        QTRY_COMPARE(n.states().at(0).failed, qint64(1));
        QVERIFY(hook->requestCount() >= 2);
        const std::vector<std::string> said = lines.all();
        QCOMPARE(int(said.size()), 1);
        const QString line = QString::fromStdString(said[0]);
        QVERIFY2(line.contains(u"order 1 not sent"_qs) && line.contains(u"127.0.0.1"_qs),
                 qPrintable(line));
        QVERIFY(!line.contains(u"SECRET-T"_qs));
        QVERIFY(!n.states().at(0).last_failure.contains(u"SECRET-T"_qs));
        up = true;
        add_order(*store, u"second"_qs);
        QTRY_COMPARE(n.states().at(0).sent, qint64(1));
        QCOMPARE(n.states().at(0).failed, qint64(1));
    }

    // An address that comes back after a long while (or a start after a long stop) is not
    // sent the orders older than the retry time: they are passed over, the new one goes.
    void old_orders_are_passed_over()
    {
        const auto hook = receiver();
        QVERIFY(hook);
        hook->setDefaultReply(Reply::answer(200));
        const QString db = m_dir.filePath(u"stale.sqlite"_qs);
        const auto store = std::make_unique<Store>(db);
        NotifyConfig c = config(u"json:"_qs + hook->url(u"/push"_qs));
        c.retry_for_ms = 3'600'000;
        c.json_template = u"{\"k\":\"{{keyword}}\"}"_qs;
        {
            Notifier first(db, c); // the address's row, at the newest order: none yet
            QTest::qWait(200);
        }
        for (int i = 0; i < 3; ++i)
            add_order(*store, u"old"_qs, 2 * 3'600'000);
        add_order(*store, u"new"_qs);
        Notifier again(db, c);
        QVERIFY(hook->waitForRequests(1));
        QTRY_COMPARE(again.states().at(0).stale, qint64(3));
        QTest::qWait(200);
        QCOMPARE(hook->requestCount(), 1);
        QVERIFY(hook->requests().at(0).body.contains("new"));
        QCOMPARE(again.states().at(0).failed, qint64(0));
    }

    // One receiver that hangs holds up its own address only.
    void hanging_receiver_holds_only_itself()
    {
        const auto hang = receiver();
        const auto good = receiver();
        QVERIFY(hang && good);
        hang->setDefaultReply(Reply::hang());
        good->setDefaultReply(Reply::answer(200));
        const auto store = new_store(u"hang.sqlite"_qs);
        NotifyConfig c =
            config(u"json:"_qs + hang->url(u"/a"_qs) + u" json:"_qs + good->url(u"/b"_qs));
        c.limits.timeout_ms = 5000;
        c.retry_for_ms = 60'000;
        Notifier n(m_dir.filePath(u"hang.sqlite"_qs), c);
        QTest::qWait(200);
        add_order(*store, u"x"_qs);
        QVERIFY(good->waitForRequests(1, 3000));
        QVERIFY(hang->waitForRequests(1, 3000));
        // And a stop does not wait for the hanging send.
    }

    // The console's open pages: answered at once where they are behind, held until the
    // next order otherwise, or answered empty after a while.
    void live_feed_data()
    {
        QTest::addColumn<bool>("pg");
        QTest::newRow("SQLite") << false;
        QTest::newRow("PostgreSQL") << true;
    }

    void live_feed()
    {
        QFETCH(bool, pg);
        const QString db = pg ? postgres() : m_dir.filePath(u"live.sqlite"_qs);
        QVERIFY(!db.isEmpty());
        const auto store = std::make_unique<Store>(db);
        add_order(*store, u"old"_qs);
        LiveConfig lc;
        lc.poll_ms = 50;
        lc.hold_ms = 400;
        LiveOrders live(db, lc);
        std::mutex m;
        std::vector<QJsonObject> answers;
        auto keep = [&](QByteArray json) {
            std::lock_guard g(m);
            answers.push_back(QJsonDocument::fromJson(json).object());
        };
        auto count = [&] {
            std::lock_guard g(m);
            return int(answers.size());
        };
        live.wait(-1, keep); // where the orders stand
        QCOMPARE(count(), 1);
        QCOMPARE(answers[0].value(u"last"_qs).toInt(), 1);
        QVERIFY(answers[0].value(u"orders"_qs).toArray().isEmpty());

        live.wait(1, keep);
        QTest::qWait(100);
        QCOMPARE(count(), 1); // held
        add_order(*store, u"新的关键词"_qs);
        QTRY_COMPARE_WITH_TIMEOUT(count(), 2, 2000);
        const QJsonArray orders = answers[1].value(u"orders"_qs).toArray();
        QCOMPARE(orders.size(), 1);
        QCOMPARE(orders[0].toObject().value(u"id"_qs).toInt(), 2);
        QCOMPARE(orders[0].toObject().value(u"keyword"_qs).toString(), u"新的关键词"_qs);
        QCOMPARE(answers[1].value(u"last"_qs).toInt(), 2);

        // A page made a moment ago may have been made before that order came: it is given
        // the order too; the one from before the feed started is not news.
        live.wait(-1, keep);
        QCOMPARE(count(), 3);
        QCOMPARE(answers[2].value(u"last"_qs).toInt(), 2);
        const QJsonArray fresh = answers[2].value(u"orders"_qs).toArray();
        QCOMPARE(fresh.size(), 1);
        QCOMPARE(fresh[0].toObject().value(u"id"_qs).toInt(), 2);

        live.wait(1, keep); // behind: at once
        QCOMPARE(count(), 4);
        live.wait(2, keep); // nothing new: empty after the hold
        QTRY_COMPARE_WITH_TIMEOUT(count(), 5, 2000);
        QVERIFY(answers[4].value(u"orders"_qs).toArray().isEmpty());

        live.wait(2, keep);
        live.close(); // a page still waiting is answered
        QCOMPARE(count(), 6);
        live.wait(2, keep);
        QCOMPARE(count(), 7);
    }
};

QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
