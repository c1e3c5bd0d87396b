// Opening addresses: only web addresses reach the opener, unchanged; a call that cannot
// be made shows the one message. Through the recording platform and the real opener.
#include "support/fake_platform.h"
#include "support/stand_in_opener.h"
#include "utility/mycode.h"

#include <QElapsedTimer>
#include <QTest>

using namespace velmora;

namespace {
// The recording platform, but opening goes to the real desktop opener.
struct RealOpener : test::FakePlatform {
    // The qualified call skips FakePlatform's own override of openUrl, while every other request
    // still lands in the fake. A test can therefore start a real program and still read
    // p.messages.
    void openUrl(const QString& url) override { QtPlatform::openUrl(url); }
};
// Expected by both failure tests: the one where the fake refuses and the one where the real
// opening path fails.
const test::Message kCannotOpen{QStringLiteral("出现错误，未能打开下载页面"),
                                QStringLiteral("提示")};
} // namespace

class TestShell : public QObject {
    Q_OBJECT
private slots:
    void onlyWebAddressesOpen_data();
    void onlyWebAddressesOpen();
    void callThatCannotBeMadeShowsTheMessage_data();
    void callThatCannotBeMadeShowsTheMessage();
    void realOpenerGetsTheAddressUnchangedAndIsNotWaitedFor();
    void missingOpenerShowsTheMessage();
};

void TestShell::onlyWebAddressesOpen_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");
    QTest::newRow("http") << "http://www.example.com/download.html" << true;
    QTest::newRow("https") << "https://www.example.com/" << true;
    QTest::newRow("upper-case scheme") << "HTTP://WWW.EXAMPLE.COM/" << true;
    QTest::newRow("mixed-case scheme") << "HtTpS://example.com/a?b=1&c=2" << true;
    // The expected value is this same string, so the blank and the Chinese characters must arrive
    // as they are, not percent-encoded.
    QTest::newRow("with a port and Chinese")
        << QStringLiteral("http://127.0.0.1:8080/中文 页") << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("bare host") << "www.example.com" << false;
    QTest::newRow("plain word") << "download" << false;
    QTest::newRow("file path") << "/usr/bin/xterm" << false;
    QTest::newRow("program") << "calc.exe" << false;
    QTest::newRow("file scheme") << "file:///etc/passwd" << false;
    QTest::newRow("ftp") << "ftp://example.com/" << false;
    QTest::newRow("mailto") << "mailto:a@example.com" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("tencent scheme") << "tencent://message/?uin=800012345" << false;
    // Nothing is trimmed before the scheme is compared: one leading blank is enough to turn a good
    // address away.
    QTest::newRow("blank before the scheme") << " http://example.com/" << false;
    QTest::newRow("one slash") << "http:/example.com" << false;
    QTest::newRow("scheme alone") << "http" << false;
    // Beginning with "http" is not enough; "://" has to follow directly after http or https.
    QTest::newRow("similar scheme") << "httpx://example.com" << false;
    QTest::newRow("option-like") << "--help" << false;
}

void TestShell::onlyWebAddressesOpen()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);
    test::FakePlatform p;
    mycode::op_url(url);
    // Comparing the whole list checks the number of calls and the text together: exactly one entry
    // equal to url, or none.
    QCOMPARE(p.openedUrls, opens ? QStringList{url} : QStringList{});
    QVERIFY(p.messages.isEmpty());
}

void TestShell::callThatCannotBeMadeShowsTheMessage_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("message");
    QTest::newRow("web address") << "http://example.com/" << true;
    // The platform would fail here too, so zero messages shows that the address is judged before
    // any attempt to open it.
    QTest::newRow("not a web address: nothing tried, nothing shown") << "notepad" << false;
    QTest::newRow("empty") << "" << false;
}

void TestShell::callThatCannotBeMadeShowsTheMessage()
{
    QFETCH(QString, url);
    QFETCH(bool, message);
    test::FakePlatform p;
    p.openFails = true;
    mycode::op_url(url);
    // A failed QCOMPARE leaves the test function, so messages[0] below is not read from an empty
    // list.
    QCOMPARE(p.messages.size(), message ? 1 : 0);
    if (message) {
        QCOMPARE(p.messages[0].text, kCannotOpen.text);
        QCOMPARE(p.messages[0].title, kCannotOpen.title);
    }
}

void TestShell::realOpenerGetsTheAddressUnchangedAndIsNotWaitedFor()
{
    test::StandInOpener opener;
    RealOpener p;
    // Characters a shell would act on stay plain characters of the one argument.
    const QString url =
        QStringLiteral("http://127.0.0.1:9/a b?x='$(touch /tmp/velmora_pwn)'&y=\"z\";ls|中");
    mycode::op_url(url);
    QVERIFY(opener.waitForCalls(1));
    // The opener is still waiting for its release: op_url returned without waiting.
    QVERIFY(opener.stillRunning());
    // One call with one argument. Had the address been split at its blank, the inner list would
    // hold more than one string.
    QCOMPARE(opener.calls(), (QList<QStringList>{{url}}));
    QVERIFY(p.messages.isEmpty());
    // A shell expanding the $(touch ...) part would have created this file.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/velmora_pwn")));

    mycode::op_url(QStringLiteral("file:///etc/passwd"));
    mycode::op_url(QStringLiteral("HTTPS://example.com/"));
    QVERIFY(opener.waitForCalls(2));
    // The refused file address was sent first; finding the HTTPS one at position 1 shows that it
    // took no place among the calls. value(1) gives an empty list instead of asserting if the
    // entry is absent.
    QCOMPARE(opener.calls().value(1), QStringList{QStringLiteral("HTTPS://example.com/")});
    QCOMPARE(opener.calls().size(), 2);
}

void TestShell::missingOpenerShowsTheMessage()
{
    // Unlike the test with openFails, the failure here has to come out of the real opening path,
    // and must end in the same single message.
    test::StandInOpener none(false);
    RealOpener p;
    mycode::op_url(QStringLiteral("http://127.0.0.1:9/"));
    QCOMPARE(p.messages.size(), 1);
    QCOMPARE(p.messages[0].text, kCannotOpen.text);
    QCOMPARE(p.messages[0].title, kCannotOpen.title);
}

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
