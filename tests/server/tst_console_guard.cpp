// The console's login over real HTTP on 127.0.0.1, behind its own front: a browser that
// logged in before gets in while its address group is locked (the lock's end said in the
// page), password checks run off the request threads (a page with a session is answered
// while logins wait, a flood beyond the queue is refused at once, a known browser still gets
// in), and a connection with a session or a device cookie is never cut to make room.
#include "admin/auth.h"
#include "admin/console.h"
#include "console_memory.h"
#include "front/http_front.h"
#include "http_client.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

using namespace velmora::server;
using namespace velmora::server::admin;

namespace {

const QString kPassword = QStringLiteral("correct horse 马");

std::string form_of(const QString& password, const char* account = "admin")
{
    return "username=" + std::string(account) + "&password=" + url_encode(password).toStdString();
}

// A browser's cookies, as Set-Cookie fields set them.
struct Jar {
    std::map<std::string, std::string> cookies;
    void take(const test_http::Reply& r)
    {
        for (const auto& [k, v] : r.headers) {
            if (::strcasecmp(k.c_str(), "Set-Cookie") != 0)
                continue;
            const std::string pair = v.substr(0, v.find(';'));
            const size_t eq = pair.find('=');
            cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    std::string header() const
    {
        std::string out;
        for (const auto& [k, v] : cookies)
            if (!v.empty())
                out += (out.empty() ? "" : "; ") + k + '=' + v;
        return out;
    }
};

std::string request(const char* method, const std::string& path, const Jar* jar,
                    const std::string& body = {}, bool close = true)
{
    std::string wire = std::string(method) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (close)
        wire += "Connection: close\r\n";
    if (jar && !jar->header().empty())
        wire += "Cookie: " + jar->header() + "\r\n";
    if (std::string(method) == "POST")
        wire += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n";
    return wire + "\r\n" + body;
}

// One request on a fresh connection from `source`.
test_http::Result exchange(int port, const char* source, const std::string& wire)
{
    const int fd = test_http::connect_to(port, source);
    if (fd < 0)
        return std::nullopt;
    std::string buffer;
    test_http::Result r;
    if (test_http::send_all(fd, wire))
        r = test_http::read_reply(fd, buffer);
    ::close(fd);
    return r;
}

test_http::Result log_in(int port, const char* source, Jar& jar, const QString& password)
{
    test_http::Result r =
        exchange(port, source, request("POST", "/login", &jar, form_of(password)));
    if (r)
        jar.take(*r);
    return r;
}

} // namespace

class TestConsoleGuard : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::atomic<qint64> m_now{0};
    std::unique_ptr<MemoryConsoleStore> m_store;
    std::unique_ptr<Console> m_console;
    std::unique_ptr<HttpFront> m_front;
    int m_port = -1;

    ConsoleConfig config()
    {
        ConsoleConfig c;
        c.content_dir = m_dir.path();
        c.now_ms = [this] { return m_now.load(); };
        c.login.wrong_per_window = 3;
        c.login.window_ms = 15 * 60'000;
        c.quiet = true;
        const QByteArray key(32, 'k');
        c.device_key = [key] { return key; };
        return c;
    }
    // The console behind a front of its own on a port below the ephemeral ones.
    void serve(const ConsoleConfig& c, FrontLimits limits = {})
    {
        m_console = std::make_unique<Console>(*m_store, c);
        limits.threads = limits.threads ? limits.threads : 2;
        for (int port = 20'000 + int(::getpid() % 5000), tries = 0; tries < 50; ++port, ++tries) {
            m_front = std::make_unique<HttpFront>(*m_console, limits);
            QString error;
            if (m_front->start("127.0.0.1", port, &error)) {
                m_port = m_front->port();
                return;
            }
        }
        QFAIL("no free port for the console");
    }

private slots:
    void initTestCase() { qputenv("TZ", "Asia/Shanghai"); }
    void init()
    {
        m_now = QDateTime(QDate(2026, 12, 24), QTime(10, 0, 30)).toMSecsSinceEpoch();
        m_store = std::make_unique<MemoryConsoleStore>();
        static const QString hash = hash_password(kPassword);
        m_store->set_account(u"admin"_qs, u"admin"_qs, hash);
    }
    void cleanup()
    {
        if (m_front)
            m_front->stop();
        m_front.reset();
        m_console.reset();
    }

    void a_known_browser_gets_in_while_its_group_is_locked()
    {
        serve(config());
        Jar operator_jar;
        auto r = log_in(m_port, "127.0.0.1", operator_jar, kPassword);
        QVERIFY(r && r->status == 303);
        QVERIFY(
            operator_jar.cookies.count(LoginGuard::device_cookie_name(u"admin"_qs).toStdString()));
        // A typo behind the same address, and an attacker there: the group is locked.
        Jar stranger;
        for (int i = 0; i < 3; ++i)
            QCOMPARE(log_in(m_port, "127.0.0.1", stranger, u"wrong"_qs)->status, 401);
        m_now += 60'000;
        r = log_in(m_port, "127.0.0.1", stranger, kPassword);
        QVERIFY(r);
        QCOMPARE(r->status, 429);
        // Locked 15 minutes from the first wrong guess at 10:00:30: after 10:16.
        QVERIFY2(QString::fromStdString(r->body).contains(
                     u"登录尝试次数过多，请于 10:16 后再试，或使用曾经登录过的浏览器。"),
                 r->body.c_str());
        // The count is the account's: another name from the group is not locked, and its
        // password is another account's, so it is no fresh guess at the admin's.
        r = exchange(m_port, "127.0.0.1",
                     request("POST", "/login", nullptr, form_of(kPassword, "other")));
        QVERIFY(r);
        QCOMPARE(r->status, 401);
        // The operator's browser, logged out, gets in, its typo counted against it alone.
        operator_jar.cookies.erase(kSessionCookie);
        QCOMPARE(log_in(m_port, "127.0.0.1", operator_jar, u"typo"_qs)->status, 401);
        QCOMPARE(log_in(m_port, "127.0.0.1", operator_jar, kPassword)->status, 303);
        r = exchange(m_port, "127.0.0.1", request("GET", "/orders", &operator_jar));
        QVERIFY(r && r->status == 200);
    }

    // One hashing thread, logins waiting on it: the page is answered before the last of them.
    void a_page_does_not_wait_behind_logins()
    {
        ConsoleConfig c = config();
        c.login.wrong_per_window = 100;
        c.guard.per_account = 100;
        c.hashing = {1, 8, 2};
        FrontLimits limits;
        limits.threads = 1;
        serve(c, limits);
        Jar jar;
        QCOMPARE(log_in(m_port, "127.0.0.1", jar, kPassword)->status, 303);
        jar.cookies.erase(LoginGuard::device_cookie_name(u"admin"_qs).toStdString());
        std::atomic<int> logins_done{0};
        std::vector<std::future<int>> logins;
        for (int i = 0; i < 4; ++i)
            logins.push_back(std::async(std::launch::async, [this, &logins_done] {
                Jar none;
                const auto r = log_in(m_port, "127.0.0.2", none, u"wrong"_qs);
                ++logins_done;
                return r ? r->status : 0;
            }));
        QTest::qWait(20);
        const auto page = exchange(m_port, "127.0.0.1", request("GET", "/orders", &jar));
        const int done_then = logins_done.load();
        QVERIFY(page && page->status == 200);
        for (auto& f : logins)
            QCOMPARE(f.get(), 401);
        QVERIFY2(done_then < 4, "the page waited for every login");
    }

    // A queue of one place: a flood is refused at once, a browser that logged in before has
    // a place of its own.
    void a_flood_beyond_the_queue_is_refused_but_a_known_browser_gets_in()
    {
        ConsoleConfig c = config();
        c.login.wrong_per_window = 100;
        c.guard.per_account = 100;
        c.hashing = {1, 1, 1};
        serve(c);
        Jar known;
        QCOMPARE(log_in(m_port, "127.0.0.1", known, kPassword)->status, 303);
        known.cookies.erase(kSessionCookie);
        std::vector<std::future<test_http::Result>> flood;
        for (int i = 0; i < 16; ++i)
            flood.push_back(std::async(std::launch::async, [this] {
                Jar none;
                return log_in(m_port, "127.0.0.3", none, u"wrong"_qs);
            }));
        QTest::qWait(20);
        const auto mine = log_in(m_port, "127.0.0.1", known, kPassword);
        QVERIFY(mine);
        QCOMPARE(mine->status, 303);
        int busy = 0;
        for (auto& f : flood) {
            const test_http::Result r = f.get();
            QVERIFY(r);
            QVERIFY2(r->status == 401 || r->status == 503, qPrintable(QString::number(r->status)));
            if (r->status == 503) {
                ++busy;
                QVERIFY(QString::fromStdString(r->body).contains(u"登录繁忙，请稍后再试"));
                QCOMPARE(r->get_header_value("Retry-After"), std::string("5"));
            }
        }
        // At most two checked at a time (the running one and the waiting one) of 16 at once.
        QVERIFY2(busy > 0, "no login was refused");
    }

    void a_known_client_keeps_its_connection_data()
    {
        QTest::addColumn<QString>("carries");
        QTest::addColumn<bool>("kept");
        QTest::newRow("nothing") << u"nothing"_qs << false;
        QTest::newRow("a session") << u"session"_qs << true;
        QTest::newRow("a device cookie") << u"device"_qs << true;
    }

    // Every place held by one browser's idle kept-alive connections: a newcomer takes the
    // place of one of them, unless the console knows the browser.
    void a_known_client_keeps_its_connection()
    {
        QFETCH(QString, carries);
        QFETCH(bool, kept);
        FrontLimits limits;
        limits.connections = 3;
        limits.head_timeout_ms = 50;
        serve(config(), limits);
        Jar jar;
        QCOMPARE(log_in(m_port, "127.0.0.1", jar, kPassword)->status, 303);
        if (carries == u"nothing")
            jar.cookies.clear();
        else if (carries == u"device")
            jar.cookies.erase(kSessionCookie);
        const std::string path = carries == u"session" ? "/orders" : "/login";
        std::vector<int> fds;
        const auto closing = qScopeGuard([&fds] {
            for (int fd : fds)
                ::close(fd);
        });
        QTest::qWait(100); // the login's connection has gone
        for (int i = 0; i < 3; ++i) {
            fds.push_back(test_http::connect_to(m_port, "127.0.0.1", 2000));
            std::string buffer;
            QVERIFY(test_http::send_all(fds.back(), request("GET", path, &jar, {}, false)));
            const auto r = test_http::read_reply(fds.back(), buffer);
            QVERIFY(r && r->status == 200);
        }
        // A newcomer from elsewhere.
        const int newcomer = test_http::connect_to(m_port, "127.0.0.9", 2000);
        fds.push_back(newcomer);
        QTest::qWait(300);
        int alive = 0;
        for (int i = 0; i < 3; ++i) {
            std::string buffer;
            if (test_http::send_all(fds[size_t(i)], request("GET", path, &jar, {}, false)) &&
                test_http::read_reply(fds[size_t(i)], buffer))
                ++alive;
        }
        QCOMPARE(alive, kept ? 3 : 2);
    }
};

QTEST_GUILESS_MAIN(TestConsoleGuard)
#include "tst_console_guard.moc"
