// What leaves the machine for each group robot's format: the addresses as the setting
// names them, the bodies, the signatures (values worked out apart from this code with
// Python's hmac), and which replies count as sent.
#include "notify/message.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace velmora::server::notify;

// Lets Format be a column type: replies_data() adds such a column and replies() fetches it back,
// and both need the type known to Qt's meta-type system. It stands outside the unnamed namespace
// because the macro specialises a Qt template.
Q_DECLARE_METATYPE(Format)

namespace {

// The expected texts further down repeat these values (42, the time, the link), so a change here
// needs a change there. The mail is left unset, which text_and_mail() relies on for its first
// check.
Notice sample(const QString& keyword = u"上海搬家公司"_qs)
{
    Notice n;
    n.id = 42;
    n.time = u"2026-12-24 09:00:00"_qs;
    n.keyword = keyword;
    n.link = u"https://console.test/orders/42"_qs;
    return n;
}

// A body that does not parse gives a warning and an empty object; the failure then shows in the
// caller, whose lookup of a field yields an empty string.
QJsonObject json(const QByteArray& body)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(body, &e);
    if (e.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << body;
    return d.object();
}

} // namespace

// Qt Test runs each test once per row of the function with the same name and "_data". The tests
// follow one path: parse_channels() turns a setting into channels, robot_request() makes the URL
// and body for a channel and a notice, and reply_ok() judges an answer. No receiver is set up
// here, so the rows hold made-up hosts and replies.
class TestNotifyMessage : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Set once in initTestCase(), then put in place of %1 in the rows' settings.
    QString m_secret_file;

private slots:
    // Qt Test calls this before the first test, so the file is there by the time a setting names
    // it.
    void initTestCase()
    {
        m_secret_file = m_dir.filePath(u"secret"_qs);
        QFile f(m_secret_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The line break matters: the signed rows of requests() expect the signatures that
        // signatures() gets from "SECabc123" without it, so reading the file has to drop it.
        f.write("SECabc123\n");
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("problem"); // a piece of it; empty: taken
        // This column and the next are compared only for settings that are taken; the 0 and "" of
        // refused rows are fillers.
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first_url");
        // An empty setting is no error: it is taken and gives no channels.
        QTest::newRow("none") << ""
                              << "" << 0 << "";
        // The separators here are a comma with a blank, a blank, and a tab. The expected URL has
        // lost its "wecom:" but kept its query.
        QTest::newRow("one of each, blanks and commas")
            << "wecom:https://a.test/send?key=K1, "
               "dingtalk:https://b.test/robot/send?access_token=T "
               "feishu:https://c.test/hook/X\tjson:http://127.0.0.1:20001/push"
            << "" << 4 << "https://a.test/send?key=K1";
        // The format is never guessed from the host.
        QTest::newRow("no format") << "https://robot.test/cgi-bin/webhook/send?key=K"
                                   << "starts with its format" << 0 << "";
        QTest::newRow("unknown format") << "slack:https://a.test/x"
                                        << "starts with its format" << 0 << "";
        QTest::newRow("not http") << "json:ftp://a.test/x"
                                  << "http or https URL" << 0 << "";
        // The scheme is fine here; the third slash leaves the host empty.
        QTest::newRow("no host") << "json:https:///x"
                                 << "http or https URL" << 0 << "";
        // The first address would be taken alone; the second has the setting refused as a whole.
        QTest::newRow("one bad spoils all") << "json:https://a.test/x wecom:nothing"
                                            << "http or https URL" << 0 << "";
        // The part from # on is for the parser and must not stay in the URL that is sent to.
        QTest::newRow("secret file") << "dingtalk:https://b.test/send?access_token=T#secret-file=%1"
                                     << "" << 1 << "https://b.test/send?access_token=T";
        // The file is read while the setting is parsed, so a wrong path comes out here and not at
        // the first order.
        QTest::newRow("secret file missing")
            << "feishu:https://c.test/hook/X#secret-file=/nonexistent/secret"
            << "cannot read the secret file" << 0 << "";
        QTest::newRow("secret in the clear") << "dingtalk:https://b.test/send#SECabc"
                                             << "only #secret-file=PATH" << 0 << "";
        // The path is that of the real file, so the refusal comes from the format and not from a
        // failed read.
        QTest::newRow("wecom has no signing") << "wecom:https://a.test/send?key=K#secret-file=%1"
                                              << "only dingtalk: and feishu:" << 0 << "";
    }

    void addresses()
    {
        QFETCH(QString, setting);
        QFETCH(QString, problem);
        QFETCH(int, count);
        QFETCH(QString, first_url);
        // Guarded because QString::arg() warns when the string has no place marker.
        if (setting.contains(u"%1"))
            setting = setting.arg(m_secret_file);
        std::vector<Channel> out;
        // An empty optional means the setting was taken, otherwise it holds the problem; hence the
        // !parse_channels(...) checks in the other tests.
        const std::optional<QString> refused = parse_channels(setting, out);
        if (problem.isEmpty()) {
            QVERIFY2(!refused, qPrintable(refused.value_or(QString())));
            QCOMPARE(int(out.size()), count);
            if (count)
                QCOMPARE(out[0].url, first_url);
        } else {
            QVERIFY(refused);
            QVERIFY2(refused->contains(problem), qPrintable(*refused));
            // A refusal names the host at most, never the key or the secret.
            QVERIFY(!refused->contains(u"key=K"_qs) && !refused->contains(u"SECabc"_qs));
        }
    }

    // The name of a channel's progress row: the same address, the same row; no key in it.
    void channel_names()
    {
        std::vector<Channel> a, b;
        QVERIFY(!parse_channels(
            u"wecom:https://a.test/send?key=K1 wecom:https://a.test/send?key=K2"_qs, a));
        QVERIFY(!parse_channels(u"json:https://x.test/ wecom:https://a.test/send?key=K1"_qs, b));
        // The K1 address stands first in one setting and second in the other, so the name must not
        // depend on position or neighbours.
        QCOMPARE(a[0].id, b[1].id);
        // Same host and path, another key: the key has to count in the name, though the K1 check
        // below keeps it from being readable there.
        QVERIFY(a[0].id != a[1].id);
        QVERIFY(a[0].id.startsWith(u"wecom:"));
        QVERIFY(!a[0].id.contains(u"K1"));
        QCOMPARE(a[0].host, u"a.test"_qs);
    }

    void signatures()
    {
        // The two functions take different units, milliseconds here and seconds for Feishu:
        // 1700000000123 and 1700000000 are the same second.
        QCOMPARE(dingtalk_sign(1700000000123, "SECabc123"),
                 QByteArray("etIBQNvdgq9e1O4P4gRnRS05m9vXVgr6/5xt3Azj2s8="));
        QCOMPARE(feishu_sign(1700000000, "SECabc123"),
                 QByteArray("UqhI0v4zAkSwI4hNYBuHQvnrAqshA0UaeBGHCUMPX70="));
    }

    void requests_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("type_key");  // the body's field naming the kind
        QTest::addColumn<QString>("text_path"); // "content.text": where the text stands
        QTest::addColumn<QString>("sign");      // where the signature goes, if anywhere
        QTest::newRow("wecom") << "wecom:https://a.test/send?key=K"
                               << "https://a.test/send?key=K"
                               << "msgtype"
                               << "text.content"
                               << "";
        QTest::newRow("dingtalk unsigned") << "dingtalk:https://b.test/robot/send?access_token=T"
                                           << "https://b.test/robot/send?access_token=T"
                                           << "msgtype"
                                           << "text.content"
                                           << "";
        // The signature is the one from signatures(), percent-encoded for the query: its / becomes
        // %2F and its = becomes %3D. The timestamp beside it must be the very number that was
        // signed.
        QTest::newRow("dingtalk signed")
            << "dingtalk:https://b.test/robot/send?access_token=T#secret-file=%1"
            << "https://b.test/robot/send?access_token=T&timestamp=1700000000123&sign="
               "etIBQNvdgq9e1O4P4gRnRS05m9vXVgr6%2F5xt3Azj2s8%3D"
            << "msgtype"
            << "text.content"
            << "query";
        QTest::newRow("feishu unsigned") << "feishu:https://c.test/hook/X"
                                         << "https://c.test/hook/X"
                                         << "msg_type"
                                         << "content.text"
                                         << "";
        QTest::newRow("feishu signed") << "feishu:https://c.test/hook/X#secret-file=%1"
                                       << "https://c.test/hook/X"
                                       << "msg_type"
                                       << "content.text"
                                       << "body";
    }

    void requests()
    {
        QFETCH(QString, setting);
        QFETCH(QString, url);
        QFETCH(QString, type_key);
        QFETCH(QString, text_path);
        QFETCH(QString, sign);
        std::vector<Channel> c;
        QVERIFY(!parse_channels(setting.contains(u"%1") ? setting.arg(m_secret_file) : setting, c));
        // The time is passed in, which keeps the signatures repeatable. Its odd 123 milliseconds
        // show whether a format sends milliseconds or whole seconds.
        const Outgoing out = robot_request(c[0], sample(), 1700000000123);
        QCOMPARE(QString::fromUtf8(out.url), url);
        const QJsonObject o = json(out.body);
        QCOMPARE(o.value(type_key).toString(), u"text"_qs);
        // "text.content" is taken in two steps, the object "text" and then its "content". A
        // missing step gives an empty string, and the checks below fail on it.
        const QString text = o.value(text_path.section(u'.', 0, 0))
                                 .toObject()
                                 .value(text_path.section(u'.', 1, 1))
                                 .toString();
        QVERIFY(text.contains(u"新订单 #42"_qs));
        QVERIFY(text.contains(u"上海搬家公司"_qs));
        QVERIFY(text.contains(u"2026-12-24 09:00:00"_qs));
        QVERIFY(text.contains(u"https://console.test/orders/42"_qs));
        // Rows marked "query" had their signature checked with the URL above, so like the unsigned
        // ones they must have none in the body.
        if (sign == u"body") {
            // 1700000000123 ms cut to seconds. It must be a JSON string, as toString() gives an
            // empty string for a number.
            QCOMPARE(o.value(u"timestamp"_qs).toString(), u"1700000000"_qs);
            QCOMPARE(o.value(u"sign"_qs).toString(),
                     u"UqhI0v4zAkSwI4hNYBuHQvnrAqshA0UaeBGHCUMPX70="_qs);
        } else {
            QVERIFY(!o.contains(u"sign"_qs));
        }
    }

    // What the text carries: the customer's mail only when it was let through.
    void text_and_mail()
    {
        Notice n = sample();
        QVERIFY(!notice_text(n).contains(u"邮箱"_qs));
        n.mail = u"kehu@example.test"_qs;
        QVERIFY(notice_text(n).contains(u"邮箱：kehu@example.test"_qs));
    }

    // The json format's template: each value as the inside of a JSON string, so that a
    // keyword with quotes, backslashes or a placeholder's spelling cannot break the body.
    void json_template_data()
    {
        QTest::addColumn<QString>("tpl");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        // Of the three closing braces two end the placeholder and the last ends the object. An
        // {{id}} left as it was would make the body invalid and fail the row, though only "k" is
        // compared.
        QTest::newRow("plain") << "{\"k\":\"{{keyword}}\",\"n\":{{id}}}"
                               << "搬家"
                               << "k"
                               << "搬家";
        // The keyword a"b\c has to stand in the body as a\"b\\c; parsing then gives back the
        // original.
        QTest::newRow("quotes and backslash") << "{\"k\":\"{{keyword}}\"}"
                                              << "a\"b\\c"
                                              << "k"
                                              << "a\"b\\c";
        // JSON allows neither character raw inside a string, so both must be escaped.
        QTest::newRow("line break and control") << "{\"k\":\"{{keyword}}\"}"
                                                << "a\nb\x01"
                                                << "k"
                                                << "a\nb\x01";
        // Replacing one placeholder after another over the whole text could fill in the {{link}}
        // that the keyword brought along; inserted values must not be searched again.
        QTest::newRow("a placeholder in the keyword stays")
            << "{\"k\":\"{{keyword}}\",\"l\":\"{{link}}\"}"
            << "{{link}}"
            << "k"
            << "{{link}}";
        QTest::newRow("link") << "{\"l\":\"{{link}}\"}"
                              << "x"
                              << "l"
                              << "https://console.test/orders/42";
        QTest::newRow("default title") << QString::fromUtf8(kDefaultJsonTemplate) << "x"
                                       << "title"
                                       << "新订单 #42";
    }

    void json_template()
    {
        QFETCH(QString, tpl);
        QFETCH(QString, keyword);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        std::vector<Channel> c;
        QVERIFY(!parse_channels(u"json:https://push.test/x"_qs, c));
        const Outgoing out = robot_request(c[0], sample(keyword), 0, tpl);
        QCOMPARE(json(out.body).value(field).toString(), expected);
    }

    void replies_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::newRow("wecom ok") << Format::WeCom << 200
                                  << QByteArray("{\"errcode\":0,\"errmsg\":\"ok\"}") << true;
        // Status 200 alone does not count for a robot: the refusal stands in the body's code.
        QTest::newRow("wecom bad key")
            << Format::WeCom << 200
            << QByteArray("{\"errcode\":93000,\"errmsg\":\"invalid webhook url\"}") << false;
        QTest::newRow("dingtalk ok")
            << Format::DingTalk << 200 << QByteArray("{\"errcode\":0,\"errmsg\":\"ok\"}") << true;
        QTest::newRow("dingtalk bad sign")
            << Format::DingTalk << 200
            << QByteArray("{\"errcode\":310000,\"errmsg\":\"sign not match\"}") << false;
        QTest::newRow("feishu ok")
            << Format::Feishu << 200 << QByteArray("{\"code\":0,\"msg\":\"success\"}") << true;
        // Feishu's success has two spellings, "code" and "StatusCode", and either with 0 counts.
        QTest::newRow("feishu older ok")
            << Format::Feishu << 200 << QByteArray("{\"StatusCode\":0}") << true;
        QTest::newRow("feishu bad sign")
            << Format::Feishu << 200 << QByteArray("{\"code\":19021,\"msg\":\"sign match fail\"}")
            << false;
        QTest::newRow("robot, no JSON") << Format::WeCom << 200 << QByteArray("<html>") << false;
        // The other way round: a code of 0 does not make up for a failed status.
        QTest::newRow("robot 500")
            << Format::DingTalk << 500 << QByteArray("{\"errcode\":0}") << false;
        // The json format has no agreed reply body, so the status decides: an empty 204 is sent,
        // while 404 and 302 are not.
        QTest::newRow("json 204") << Format::Json << 204 << QByteArray() << true;
        QTest::newRow("json 404") << Format::Json << 404 << QByteArray() << false;
        QTest::newRow("json redirect") << Format::Json << 302 << QByteArray() << false;
    }

    void replies()
    {
        QFETCH(Format, format);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QCOMPARE(reply_ok(format, status, body), ok);
    }
};

// Makes a main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestNotifyMessage)
#include "tst_notify_message.moc"
