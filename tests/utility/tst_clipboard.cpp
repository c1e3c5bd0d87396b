// The clipboard helpers on the real clipboard, with a clipboard "held by another
// program" from the platform stand-in: one attempt, the hundred attempts of a copy with
// its confirmation window, and the bounded wait of a read.
#include "core/runtime_error.h"
#include "platform/tunables.h"
#include "support/fake_platform.h"
#include "ui/fts.h"
#include "utility/mycode.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace velmora;

namespace {

QClipboard* clip()
{
    return QGuiApplication::clipboard();
}

// Returns the first visible confirmation window, or null. Timers call it while a copy is blocked
// in its modal window, so callers must expect null when no window is up yet.
ui::Fts* openFts()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<ui::Fts*>(w); f && f->isVisible())
            return f;
    return nullptr;
}

// Counts hidden windows too, unlike openFts(), so a zero proves that the window was destroyed and
// not merely hidden.
int ftsCount()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += qobject_cast<ui::Fts*>(w) != nullptr;
    return n;
}

// A clipboard that opens and clears, but refuses the text (or fails some other way).
struct Refusing : test::FakePlatform {
    // Only the text call raises this; clearing still goes through the base class to the real
    // clipboard. That is what lets a test observe a failure after the clear.
    int setError = err::ClipboardBusy;
    // Zero lets reads through to the base class; any other value is raised as the error number on
    // every read.
    int readError = 0;
    // Counted before the error is raised, so failed reads are included.
    int reads = 0;
    void clipboardSetText(const QString&) override { err::raise(setError); }
    QString clipboardText() override
    {
        ++reads;
        if (readError)
            err::raise(readError);
        return FakePlatform::clipboardText();
    }
};

} // namespace

class TestClipboard : public QObject {
    Q_OBJECT
private slots:
    void init();
    void attempt_data();
    void attempt();
    void attemptFailingAfterTheClear();
    void attemptPumpsEvents();
    void copyConfirmedByFts();
    void copyClosedEarlyThenAgain();
    void copyAfterBusyAttempts_data();
    void copyAfterBusyAttempts();
    void read_data();
    void read();
    void readPictureOnly();
    void readWaitsOutBusyClipboard();
    void readGivesUpOnBusyClipboard();
    void readOtherErrorEndsAtOnce();

private:
    QElapsedTimer m_clock;
};

// Qt Test runs this before every test function and every data row. The known text "before" shows
// later whether the clipboard was touched, and the reset undoes limits such as the 40 ms set by
// readGivesUpOnBusyClipboard.
void TestClipboard::init()
{
    clip()->setText(QStringLiteral("before"));
    reset_tunables();
    ui::install_copy_confirmation();
}

void TestClipboard::attempt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("busy"); // calls refused by "another program"
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("after");

    QTest::newRow("free clipboard") << "复制的文字" << 0 << "ok"
                                    << "复制的文字";
    QTest::newRow("text kept exactly") << "  a\r\nb \t" << 0 << "ok"
                                       << "  a\r\nb \t";
    QTest::newRow("empty text") << "" << 0 << "ok"
                                << "";
    // One refused call is enough to fail: the clear is refused, the old text survives and the
    // result is empty. A helper that retried would succeed on its second call and return "ok".
    QTest::newRow("busy at the clear") << "new" << 1 << ""
                                       << "before";
    // A count of -1 never runs out, so every call is refused.
    QTest::newRow("busy throughout") << "new" << -1 << ""
                                     << "before";
}

void TestClipboard::attempt()
{
    QFETCH(QString, text);
    QFETCH(int, busy);
    QFETCH(QString, result);
    QFETCH(QString, after);

    test::FakePlatform fake;
    fake.clipboardBusyCalls = busy;
    const QString got = mycode::get_zt_f_ng(text);
    QCOMPARE(got, result);
    QCOMPARE(clip()->text(), after);
    // A single attempt reports failure through its empty result alone; telling the user is left to
    // data_cp.
    QVERIFY(fake.messages.isEmpty());
}

void TestClipboard::attemptFailingAfterTheClear()
{
    // A busy clipboard and an unrelated error must end alike, with an empty result and nothing
    // raised to the caller.
    for (int error : {err::ClipboardBusy, err::ObjectRequired}) {
        Refusing fake;
        fake.setError = error;
        clip()->setText(QStringLiteral("before"));
        QCOMPARE(mycode::get_zt_f_ng(QStringLiteral("new")), QString());
        // The failed attempt has already cleared the clipboard.
        QCOMPARE(clip()->text(), QString());
    }
}

void TestClipboard::attemptPumpsEvents()
{
    test::FakePlatform fake;
    bool ran = false;
    // A queued call runs only when events are processed, so the flag can turn true only if the
    // attempt pumps them before returning.
    QMetaObject::invokeMethod(
        this, [&] { ran = true; }, Qt::QueuedConnection);
    QCOMPARE(mycode::get_zt_f_ng(QStringLiteral("x")), QStringLiteral("ok"));
    QVERIFY(ran);
}

void TestClipboard::copyConfirmedByFts()
{
    test::FakePlatform fake;
    // Becomes null by itself when the window is destroyed, which allows the check after the copy
    // without touching a dead object.
    QPointer<ui::Fts> seen;
    bool up = false;
    QString label;
    bool modal = false;
    QString clipDuring;
    // data_cp blocks until its window is gone, so the window can be inspected only from a timer
    // that fires inside that modal wait. 150 ms falls well within the half second for which it
    // stays up.
    QTimer::singleShot(150, this, [&] {
        seen = openFts();
        if (!seen)
            return;
        up = seen->isVisible();
        label = seen->c("Label1").caption();
        modal = seen->isModal();
        clipDuring = clip()->text();
    });
    m_clock.start();
    mycode::data_cp(QStringLiteral("要复制的"));
    const qint64 took = m_clock.elapsed();
    // The window was up, confirming, while the clipboard already held the text...
    QVERIFY(up);
    QCOMPARE(label, QStringLiteral("复制成功！"));
    QVERIFY(modal);
    QCOMPARE(clipDuring, QStringLiteral("要复制的"));
    // ...and the copy returned only once its timer had unloaded it.
    QVERIFY2(took >= 450, qPrintable(QString::number(took)));
    QVERIFY(seen.isNull());
    // Rules out any other instance, hidden ones included; the pointer above vouches for just the
    // window it saw.
    QCOMPARE(ftsCount(), 0);
    QCOMPARE(clip()->text(), QStringLiteral("要复制的"));
    QVERIFY(fake.messages.isEmpty());
}

void TestClipboard::copyClosedEarlyThenAgain()
{
    test::FakePlatform fake;
    bool closed = false, rescued = false;
    QTimer::singleShot(100, this, [&] {
        if (ui::Fts* f = openFts()) {
            // Its own timer can no longer end it: only the close box does.
            f->c("Timer1").timer()->stop();
            closed = f->close();
        }
    });
    QTimer::singleShot(3000, this, [&] {
        if (ui::Fts* f = openFts()) {
            rescued = true;
            f->deleteLater();
        }
    });
    mycode::data_cp(QStringLiteral("one"));
    QVERIFY(closed);
    QVERIFY(!rescued);
    QCOMPARE(ftsCount(), 0);
    // The next copy has a new window with a full half second of its own.
    m_clock.start();
    // Were the closed window or its stopped timer reused, this copy would hang or return too
    // early. The 450 ms bound leaves some slack below the half second.
    mycode::data_cp(QStringLiteral("two"));
    const qint64 second = m_clock.elapsed();
    QVERIFY2(second >= 450, qPrintable(QString::number(second)));
    QCOMPARE(clip()->text(), QStringLiteral("two"));
}

void TestClipboard::copyAfterBusyAttempts_data()
{
    QTest::addColumn<int>("busy");
    QTest::addColumn<bool>("shown");
    // Each failed attempt uses up one busy call, because the refusal comes at the clear. With 150
    // busy calls, 100 attempts leave 50; a count of -1 is not reduced.
    QTest::addColumn<int>("left"); // busy calls not used up

    // The boundary of the loop: attempts 1 to 99 fail and the last one allowed succeeds, so the
    // confirmation appears and no error message does.
    QTest::newRow("99 failures, the 100th works") << 99 << true << 0;
    QTest::newRow("100 failures") << 100 << false << 0;
    QTest::newRow("exactly 100 attempts") << 150 << false << 50;
    QTest::newRow("held throughout") << -1 << false << -1;
}

void TestClipboard::copyAfterBusyAttempts()
{
    QFETCH(int, busy);
    QFETCH(bool, shown);
    QFETCH(int, left);

    test::FakePlatform fake;
    fake.clipboardBusyCalls = busy;
    // Starts as true so that the check below fails if the message callback never runs.
    bool ftsDuringMessage = true;
    fake.onMessage = [&](const test::Message&) { ftsDuringMessage = ftsCount() > 0; };
    bool ftsSeen = false;
    // Polls because the moment the window appears depends on how many attempts fail first. Closing
    // it ends the modal wait without the full half second, and in the failing rows it finds
    // nothing to close.
    QTimer shut;
    connect(&shut, &QTimer::timeout, this, [&] {
        if (ui::Fts* f = openFts()) {
            ftsSeen = true;
            f->close();
        }
    });
    shut.start(20);
    mycode::data_cp(QStringLiteral("copy"));
    shut.stop();
    QCOMPARE(ftsSeen, shown);
    QCOMPARE(fake.clipboardBusyCalls, left);
    if (shown) {
        QVERIFY(fake.messages.isEmpty());
        QCOMPARE(clip()->text(), QStringLiteral("copy"));
    } else {
        QCOMPARE(fake.messages.size(), 1);
        QCOMPARE(fake.messages[0].text, QStringLiteral("本次复制出现错误，请再次复制！"));
        QCOMPARE(fake.messages[0].title, QStringLiteral("错误提示"));
        QVERIFY(!ftsDuringMessage);
        // No attempt got past the clear, so the user's earlier clipboard content survives all
        // hundred failures.
        QCOMPARE(clip()->text(), QStringLiteral("before"));
    }
}

void TestClipboard::read_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("result");

    QTest::newRow("spaces on both sides") << "  abc def  "
                                          << "abc def";
    // Only blanks are trimmed. The two in front go, but the CR LF at the end is not a blank and
    // stays.
    QTest::newRow("line break at the end stays") << "  line\r\n"
                                                 << "line\r\n";
    // The tabs form the outer edge, so trimming stops at them and the blanks further in are kept.
    QTest::newRow("tabs stay") << "\t x \t"
                               << "\t x \t";
    QTest::newRow("blanks only") << "    "
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("Chinese") << " 复制成功 "
                             << "复制成功";
}

void TestClipboard::read()
{
    QFETCH(QString, held);
    QFETCH(QString, result);

    test::FakePlatform fake;
    clip()->setText(held);
    QCOMPARE(mycode::get_ztb(), result);
}

void TestClipboard::readPictureOnly()
{
    test::FakePlatform fake;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    auto* data = new QMimeData;
    data->setImageData(picture);
    // The clipboard takes ownership of the mime data, so the test must not delete it.
    clip()->setMimeData(data);
    QCOMPARE(mycode::get_ztb(), QString());
    clip()->clear();
    QCOMPARE(mycode::get_ztb(), QString());
}

void TestClipboard::readWaitsOutBusyClipboard()
{
    test::FakePlatform fake;
    clip()->setText(QStringLiteral("  waited  "));
    // Five reads are refused and the sixth succeeds, well inside the default wait; the count of 0
    // afterwards shows that every refusal was met with a retry.
    fake.clipboardBusyCalls = 5;
    bool pumped = false;
    QMetaObject::invokeMethod(
        this, [&] { pumped = true; }, Qt::QueuedConnection);
    QCOMPARE(mycode::get_ztb(), QStringLiteral("waited"));
    QCOMPARE(fake.clipboardBusyCalls, 0);
    QVERIFY(pumped); // the waiting handles pending events
}

void TestClipboard::readGivesUpOnBusyClipboard()
{
    test::FakePlatform fake;
    clip()->setText(QStringLiteral("never read"));
    tunables().clipboard_busy_limit_ms = 40;
    // Far more refusals than 40 ms can use up, so only the time limit can end the read, and the
    // remainder gives the number of attempts.
    fake.clipboardBusyCalls = 1000000;
    QCOMPARE(mycode::get_ztb(), QString());
    // It retried, and the bound (at most one retry per millisecond of the limit) ended it.
    const int attempts = 1000000 - fake.clipboardBusyCalls;
    // Two attempts are the least that show a retry; 41 is the first attempt plus 40 retries, one
    // for each millisecond.
    QVERIFY2(attempts >= 2 && attempts <= 41, qPrintable(QString::number(attempts)));
    QCOMPARE(mycode::get_ztb_busy_limit_ms(), 40);
}

void TestClipboard::readOtherErrorEndsAtOnce()
{
    Refusing fake;
    fake.readError = err::ObjectRequired;
    clip()->setText(QStringLiteral("x"));
    QCOMPARE(mycode::get_ztb(), QString());
    // Waiting makes sense only for a busy clipboard. Any other error gives an empty result after a
    // single read, with no message.
    QCOMPARE(fake.reads, 1);
    QVERIFY(fake.messages.isEmpty());
}

QTEST_MAIN(TestClipboard)
#include "tst_clipboard.moc"
