// The wrong-password limits of the console's login: per address group (an IPv6 /64 as one),
// per account whatever the address, and per device cookie for a browser that logged in
// before, which passes the other two; the window slides; a success takes its count back;
// many at once stay within the limit; a device cookie is good only with its key and account.
#include "admin/login_guard.h"
#include "service/service.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmora::server::admin;
using velmora::server::peer_group;

namespace {

constexpr qint64 kWindow = 60'000;
const QString kAccount = QStringLiteral("admin");

GuardLimits limits()
{
    GuardLimits g;
    g.per_group = 3;
    g.per_account = 5;
    g.per_device = 2;
    g.window_ms = kWindow;
    return g;
}

QByteArray key(char c)
{
    return QByteArray(32, c);
}

// One login: from `peer`, with the device cookie `device` (an index of the ones the test
// made, kForged, kOtherAccount, or kNone), the right password or not, `after_ms` after the
// step before. `expect`: 'w' a wrong guess looked at, 'o' logged in, 'l' refused unread.
constexpr int kNone = -1, kForged = -2, kOtherAccount = -3;
struct Step {
    const char* peer;
    int device;
    bool right;
    char expect;
    qint64 after_ms = 1000;
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestLoginGuard : public QObject {
    Q_OBJECT

private slots:
    void wrong_guesses_are_bounded_without_locking_the_operator_out_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        const QList<Step> wrong3{{"10.0.0.1", kNone, false, 'w'},
                                 {"10.0.0.1", kNone, false, 'w'},
                                 {"10.0.0.1", kNone, false, 'w'}};
        QList<Step> account_locked;
        for (const char* p : {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"})
            account_locked.append({p, kNone, false, 'w'});
        QTest::newRow("one address group, then another")
            << wrong3 + QList<Step>{{"10.0.0.1", kNone, true, 'l'}, {"10.0.0.2", kNone, true, 'o'}};
        QTest::newRow("a /64 is one group") << QList<Step>{{"2001:db8::1", kNone, false, 'w'},
                                                           {"2001:db8::2", kNone, false, 'w'},
                                                           {"2001:db8::ffff:3", kNone, false, 'w'},
                                                           {"2001:db8::4", kNone, true, 'l'},
                                                           {"2001:db8:0:1::4", kNone, true, 'o'}};
        QTest::newRow("many addresses stop at the account")
            << account_locked + QList<Step>{{"10.0.9.1", kNone, true, 'l'}};
        QTest::newRow("a device cookie passes both locks")
            << account_locked + QList<Step>{{"10.0.0.1", kNone, true, 'l'},
                                            {"10.0.1.1", 0, false, 'w'},
                                            {"10.0.1.1", 0, true, 'o'}};
        QTest::newRow("a device over its count is a browser like others")
            << QList<Step>{{"10.0.0.1", 0, false, 'w'},
                           {"10.0.0.1", 0, false, 'w'},
                           // Now counted against the group, which has room.
                           {"10.0.0.1", 0, false, 'w'},
                           {"10.0.0.1", 1, true, 'o'}} +
                   wrong3.mid(0, 2) + QList<Step>{{"10.0.0.1", 0, true, 'l'}};
        QTest::newRow("a device over its count, the account locked")
            << account_locked + QList<Step>{{"10.0.0.1", 0, false, 'w'},
                                            {"10.0.0.1", 0, false, 'w'},
                                            {"10.0.0.1", 0, true, 'l'},
                                            {"10.0.0.1", 1, true, 'o'}};
        QTest::newRow("the window slides")
            << QList<Step>{{"10.0.0.1", kNone, false, 'w', 0},
                           {"10.0.0.1", kNone, false, 'w', 20'000},
                           {"10.0.0.1", kNone, false, 'w', 20'000},
                           {"10.0.0.1", kNone, true, 'l', 19'999},
                           // The first guess has left the window: one more, no more.
                           {"10.0.0.1", kNone, false, 'w', 1},
                           {"10.0.0.1", kNone, true, 'l', 1}};
        QTest::newRow("a success takes back its own count only")
            << QList<Step>{{"10.0.0.1", kNone, false, 'w'},
                           {"10.0.0.1", kNone, false, 'w'},
                           {"10.0.0.1", kNone, true, 'o'},
                           {"10.0.0.1", kNone, false, 'w'},
                           {"10.0.0.1", kNone, true, 'l'}};
        QTest::newRow("forged and another account's cookies count for nothing")
            << wrong3 + QList<Step>{{"10.0.0.1", kForged, true, 'l'},
                                    {"10.0.0.1", kOtherAccount, true, 'l'},
                                    {"10.0.0.1", 0, true, 'o'}};
    }

    void wrong_guesses_are_bounded_without_locking_the_operator_out()
    {
        QFETCH(QList<Step>, steps);
        LoginGuard guard(limits(), [] { return key('k'); });
        const LoginGuard forger(limits(), [] { return key('f'); });
        const QByteArray devices[] = {guard.device_cookie_value(kAccount),
                                      guard.device_cookie_value(kAccount)};
        qint64 now = 1'000'000;
        int n = 0;
        for (const Step& s : steps) {
            now += s.after_ms;
            QByteArray cookie;
            if (s.device >= 0)
                cookie = LoginGuard::device_cookie_name(kAccount) + '=' + devices[s.device];
            else if (s.device == kForged)
                cookie = LoginGuard::device_cookie_name(kAccount) + '=' +
                         forger.device_cookie_value(kAccount);
            else if (s.device == kOtherAccount)
                cookie = LoginGuard::device_cookie_name(kAccount) + '=' +
                         guard.device_cookie_value(u"other"_qs);
            const LoginGuard::Attempt a =
                guard.begin(kAccount, peer_group(QString::fromLatin1(s.peer)), cookie, now);
            char got = 'l';
            if (a.allowed && s.right) {
                guard.succeeded(a);
                got = 'o';
            } else if (a.allowed) {
                got = 'w';
            }
            QVERIFY2(got == s.expect, qPrintable(QStringLiteral("step %1 (%2): %3, not %4")
                                                     .arg(n)
                                                     .arg(QLatin1String(s.peer))
                                                     .arg(QChar(got))
                                                     .arg(QChar(s.expect))));
            ++n;
        }
    }

    // When the lock ends: the oldest guess of the full count leaves the window then.
    void the_lock_says_when_it_ends()
    {
        LoginGuard guard(limits(), [] { return key('k'); });
        const QString g = peer_group(u"10.0.0.1"_qs);
        for (qint64 t : {0, 10'000, 25'000})
            QVERIFY(guard.begin(kAccount, g, {}, t).allowed);
        const LoginGuard::Attempt a = guard.begin(kAccount, g, {}, 30'000);
        QVERIFY(!a.allowed);
        QCOMPARE(a.locked_until_ms, kWindow);
        QVERIFY(guard.begin(kAccount, g, {}, kWindow).allowed);
        QCOMPARE(guard.begin(kAccount, g, {}, kWindow).locked_until_ms, 10'000 + kWindow);
    }

    // Logins checked at the same moment: each was counted before any check ended.
    void many_at_once_stay_within_the_limit()
    {
        LoginGuard guard(limits(), [] { return key('k'); });
        std::atomic<int> allowed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&guard, &allowed, i] {
                const QString peer = QStringLiteral("10.0.%1.1").arg(i % 2);
                allowed += guard.begin(kAccount, peer_group(peer), {}, 5'000).allowed;
            });
        for (std::thread& t : threads)
            t.join();
        // Two groups of three, and the account's five in all.
        QCOMPARE(allowed.load(), 5);
    }

    void a_device_cookie_needs_its_key_and_account_data()
    {
        QTest::addColumn<QByteArray>("cookie");
        QTest::addColumn<bool>("valid");
        LoginGuard guard(limits(), [] { return key('k'); });
        const QByteArray good = guard.device_cookie_value(kAccount);
        const QByteArray name = LoginGuard::device_cookie_name(kAccount);
        QList<QByteArray> parts = good.split('.');
        QTest::newRow("as made") << name + '=' + good << true;
        QTest::newRow("among others") << "a=b; " + name + '=' + good + "; c=d" << true;
        QByteArray nonce = parts[1];
        nonce[0] = nonce[0] == 'a' ? 'b' : 'a';
        QTest::newRow("nonce changed")
            << name + '=' + parts[0] + '.' + nonce + '.' + parts[2] << false;
        QTest::newRow("MAC cut short")
            << name + '=' + parts[0] + '.' + parts[1] + '.' + parts[2].left(63) << false;
        QTest::newRow("another account's under this name")
            << name + '=' + guard.device_cookie_value(u"other"_qs) << false;
        QTest::newRow("two parts") << name + '=' + parts[0] + '.' + parts[1] << false;
        QTest::newRow("empty") << name + '=' << false;
    }

    void a_device_cookie_needs_its_key_and_account()
    {
        QFETCH(QByteArray, cookie);
        QFETCH(bool, valid);
        const LoginGuard guard(limits(), [] { return key('k'); });
        QCOMPARE(!guard.valid_device(kAccount, cookie).isEmpty(), valid);
        QCOMPARE(guard.any_valid_device(cookie), valid);
        // Another key, another secret: none of them is good there.
        const LoginGuard other(limits(), [] { return key('x'); });
        QVERIFY(other.valid_device(kAccount, cookie).isEmpty());
    }

    void no_secret_makes_no_cookie()
    {
        const LoginGuard guard(limits(), [] { return QByteArray("short"); });
        QVERIFY(guard.device_cookie_value(kAccount).isEmpty());
        QVERIFY(guard.valid_device(kAccount, LoginGuard::device_cookie_name(kAccount) + "=61.62.63")
                    .isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLoginGuard)
#include "tst_login_guard.moc"
