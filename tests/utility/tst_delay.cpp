// The wait and the random code: what they sleep, pump and return, on a scripted clock
// and on the real one.
#include "core/runtime_error.h"
#include "support/fake_platform.h"
#include "support/raises.h"
#include "utility/mycode.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <limits>

using namespace velmora;

namespace {
// A clock that moves only when the wait sleeps, with a log of what the wait did.
struct ScriptedPlatform : test::FakePlatform {
    // Time in milliseconds, advanced by sleepMs() alone, so a wait that never slept would never
    // end.
    double now = 1000;
    double stepPerSleep = 1;
    QStringList log;
    int clockReads = 0;
    // With 1, the first pump passes and lowers the count to 0, and the second raises. The default
    // of -1 matches neither test in pumpEvents(), so nothing is raised.
    int pumpsLeftBeforeError = -1; // >= 0: the pump after that many raises
    double seconds = 36000.5;

    double msClock() override
    {
        ++clockReads;
        return now;
    }
    void sleepMs(int ms) override
    {
        log << QStringLiteral("sleep %1").arg(ms);
        now += stepPerSleep;
    }
    void pumpEvents() override
    {
        // Logged before the error, so the pump that raises also appears in the expected sequence.
        log << QStringLiteral("pump");
        if (pumpsLeftBeforeError == 0)
            err::raise(err::Overflow);
        if (pumpsLeftBeforeError > 0)
            --pumpsLeftBeforeError;
    }
    double secondsSinceMidnight() override { return seconds; }
};
} // namespace

class TestDelay : public QObject {
    Q_OBJECT
private slots:
    void noWait_data();
    void noWait();
    void sleepsThenPumpsUntilTheTarget();
    void clockNearTheSignedBound();
    void errorEndsTheWaitSilently();
    void realClockWaitsAtLeastTheTime();
    void realWaitHandlesEvents();

    void codeLength_data();
    void codeLength();
    void codeIsReseededFromTheTimeOfDay();
    void codesCoverTheRange();
    void negativeLengthRaises();
};

void TestDelay::noWait_data()
{
    QTest::addColumn<double>("seconds");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative zero") << -0.0;
    QTest::newRow("negative") << -1.5;
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
    QTest::newRow("minus infinite") << -std::numeric_limits<double>::infinity();
    // The largest double times 1000 becomes infinity. A target of infinity would never be reached,
    // so this has to return at once like the infinite row.
    QTest::newRow("overflows when made milliseconds") << std::numeric_limits<double>::max();
}

void TestDelay::noWait()
{
    QFETCH(double, seconds);
    ScriptedPlatform p;
    mycode::yanshi(seconds);
    QCOMPARE(p.log, QStringList());
}

void TestDelay::sleepsThenPumpsUntilTheTarget()
{
    ScriptedPlatform p;
    // The target is 1000 + 5 = 1005. Each round sleeps 1 ms and then handles events, so five
    // rounds reach it exactly.
    mycode::yanshi(0.005); // 5 ms on a clock that moves 1 ms per sleep
    QStringList expected;
    for (int i = 0; i < 5; ++i)
        expected << "sleep 1"
                 << "pump";
    QCOMPARE(p.log, expected);
    QCOMPARE(p.now, 1005.0);

    // A clock that jumps: the first reading at or past the target ends the wait.
    ScriptedPlatform q;
    // The target is 1500 and the clock reads 1400, then 1800, so two rounds are enough. The wait
    // must test for at or past the target, since an exact match never comes.
    q.stepPerSleep = 400;
    mycode::yanshi(0.5);
    QCOMPARE(q.log, (QStringList{"sleep 1", "pump", "sleep 1", "pump"}));
}

void TestDelay::clockNearTheSignedBound()
{
    // Where a 32-bit millisecond count would turn negative, the wait still ends.
    ScriptedPlatform p;
    // Starts at 2147483645 and ends four steps later at 2147483649, past the signed 32-bit
    // maximum. A double holds such whole numbers exactly, so the comparison keeps working.
    p.now = 2147483647.0 - 2;
    mycode::yanshi(0.004);
    QCOMPARE(p.log.count(QStringLiteral("sleep 1")), 4);
    ScriptedPlatform q;
    // The same at the unsigned 32-bit limit: from 4294967294 to 4294967297, with no wrap to zero.
    q.now = 4294967295.0 - 1;
    mycode::yanshi(0.003);
    QCOMPARE(q.log.count(QStringLiteral("sleep 1")), 3);
}

void TestDelay::errorEndsTheWaitSilently()
{
    ScriptedPlatform p;
    p.pumpsLeftBeforeError = 1;
    mycode::yanshi(10); // would be 10000 steps
    // The error from the second pump ends the wait without reaching the caller; otherwise yanshi()
    // above would have thrown out of this test.
    QCOMPARE(p.log, (QStringList{"sleep 1", "pump", "sleep 1", "pump"}));
    QVERIFY(p.messages.isEmpty());
}

void TestDelay::realClockWaitsAtLeastTheTime()
{
    QElapsedTimer t;
    t.start();
    mycode::yanshi(0.5);
    QVERIFY2(t.elapsed() >= 500, qPrintable(QString::number(t.elapsed())));
}

void TestDelay::realWaitHandlesEvents()
{
    bool fired = false;
    // The timer can fire only if the wait handles events, because nothing else runs the event loop
    // before the check.
    QTimer::singleShot(10, [&] { fired = true; });
    mycode::yanshi(0.2);
    QVERIFY(fired);
}

void TestDelay::codeLength_data()
{
    QTest::addColumn<int>("cd");
    QTest::addColumn<int>("minLength");
    QTest::addColumn<int>("maxLength");
    QTest::newRow("0") << 0 << 0 << 0;
    QTest::newRow("1") << 1 << 1 << 1;
    QTest::newRow("5") << 5 << 5 << 5;
    QTest::newRow("6") << 6 << 6 << 6;
    // From 7 up the request exceeds what is cut off, so the number comes back whole: 999999 has
    // six digits, while 1000000 to 1999997 have seven.
    QTest::newRow("7: the whole number") << 7 << 6 << 7;
    QTest::newRow("100: the whole number") << 100 << 6 << 7;
    QTest::newRow("largest") << 32767 << 6 << 7;
}

void TestDelay::codeLength()
{
    QFETCH(int, cd);
    QFETCH(int, minLength);
    QFETCH(int, maxLength);
    ScriptedPlatform p;
    for (int i = 0; i < 200; ++i) {
        // A new time of day on each pass gives a new seed, so the length and digit checks cover
        // 200 different codes and not one repeated.
        p.seconds = 0.25 * i + 0.125;
        p.log.clear();
        const QString code = mycode::get_sjm(int16_t(cd));
        QVERIFY(code.size() >= minLength && code.size() <= maxLength);
        for (QChar c : code)
            QVERIFY(c >= u'0' && c <= u'9');
        // The whole number runs from 999999 to 1999997.
        if (cd >= 7) {
            const qint64 v = code.toLongLong();
            // The upper bound is 1999998, exclusive, so the largest value allowed is 1999997.
            QVERIFY(v >= 999999 && v < 999999 + 999999);
        }
        QCOMPARE(p.log, QStringList{"pump"}); // events handled once, nothing slept
    }
}

void TestDelay::codeIsReseededFromTheTimeOfDay()
{
    ScriptedPlatform p;
    p.seconds = 43210.75;
    const QString a = mycode::get_sjm(5);
    p.seconds = 1.5;
    const QString other = mycode::get_sjm(5);
    p.seconds = 43210.75;
    // The call in between used another time, so equality shows that the code depends on the time
    // of day alone and carries no state from earlier calls.
    QCOMPARE(mycode::get_sjm(5), a);
    // A short code is the right-hand end of the whole number, which is why it can begin with
    // zeros.
    QCOMPARE(mycode::get_sjm(7).right(5), a);
    QVERIFY(other != a);
}

void TestDelay::codesCoverTheRange()
{
    // Over many times of day the five-digit codes spread out, leading zeros included.
    ScriptedPlatform p;
    QSet<QString> seen;
    bool leadingZero = false;
    for (int i = 0; i < 3000; ++i) {
        // 3000 steps of 28.8 seconds span 86400 seconds, one full day, so no time of day repeats.
        p.seconds = i * 28.8 + 0.015625;
        const QString code = mycode::get_sjm(5);
        QCOMPARE(code.size(), 5);
        seen.insert(code);
        leadingZero = leadingZero || code.startsWith(u'0');
    }
    // Some repeats are normal: 3000 random draws from 100000 codes give about 45 equal pairs, or
    // roughly 2955 distinct codes. The limit of 2900 allows for that.
    QVERIFY2(seen.size() > 2900, qPrintable(QString::number(seen.size())));
    QVERIFY(leadingZero);
}

void TestDelay::negativeLengthRaises()
{
    ScriptedPlatform p;
    // Unlike the wait, which swallows errors, the random code passes this one on to its caller.
    QVERIFY(test::raises([] { mycode::get_sjm(-1); }, err::InvalidCall));
    QVERIFY(test::raises([] { mycode::get_sjm(-32768); }, err::InvalidCall));
    QCOMPARE(p.log.first(), QStringLiteral("pump")); // events were handled first
}

QTEST_MAIN(TestDelay)
#include "tst_delay.moc"
