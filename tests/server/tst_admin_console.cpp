// The console's pages through its request handler: login and its limits, the session and
// its token, the orders with their workflow, CSV, figures and the content editor.
#include "admin/auth.h"
#include "admin/console.h"
#include "admin/content_versions.h"
#include "console_memory.h"
#include "core/codepage.h"
#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace velmora::server;
using namespace velmora::server::admin;

namespace {

// The two spaces and the Chinese character matter: each login with this password has to survive
// form encoding, UTF-8 decoding and hashing, so a break in any of them fails nearly every test
// that logs in.
const QString kPassword = QStringLiteral("correct horse 马");
// Used both as typed input and as a search string. A page passes when it lacks this exact text
// and, where the value is shown, has &lt;img src=x onerror=alert(1)&gt; in its place.
const QString kMarkup = QStringLiteral("<img src=x onerror=alert(1)>");

// One browser: keeps the console's cookie and the last page's token.
struct Browser {
    // Held by reference, so the Console must outlive the Browser. A test that replaces m_console
    // has to do so before it creates its Browser.
    Console& console;
    QString peer;
    QByteArray cookie;

    // The address goes into each request as its peer. Wrong logins are counted by it and the
    // operation log records it, so a test that needs a separate count or a recognisable log entry
    // passes its own address.
    explicit Browser(Console& c, QString from = QStringLiteral("127.0.0.1"))
        : console(c), peer(std::move(from))
    {}

    // Calls the request handler directly, with no socket in between. The target is cut at its
    // first question mark and neither half is decoded here: /orders?q=k gives the path /orders and
    // the query q=k, and a percent escape in the query reaches the console as written. Callers
    // therefore encode query values themselves.
    HttpReply send(const char* method, const QString& target, const QByteArray& body = {},
                   const QByteArray& content_type = "application/x-www-form-urlencoded")
    {
        HttpRequest req;
        req.method = method;
        const qsizetype q = target.indexOf(u'?');
        req.path = (q < 0 ? target : target.left(q)).toStdString();
        req.query = q < 0 ? QByteArray() : target.mid(q + 1).toUtf8();
        req.body = body;
        req.peer = peer;
        req.cookie = cookie;
        req.content_type = content_type;
        HttpReply r = console.respond(req);
        // Only the name=value piece before the first semicolon is kept, as a browser sends it
        // back. Attributes such as Max-Age are not acted on, so the reply to a logout simply
        // overwrites the stored cookie. A test that wants to try the old session afterwards must
        // save the cookie first and put it back. A reply without Set-Cookie leaves the stored one
        // alone.
        const QByteArray set = r.header("Set-Cookie");
        if (!set.isEmpty())
            cookie = set.left(set.indexOf(';'));
        return r;
    }
    HttpReply get(const QString& target) { return send("GET", target); }
    // Fields are sent in the given order and repeated names are kept, which the batch tests need
    // to tick several orders with several id fields. Names and values are both encoded, so an
    // ampersand or equals sign inside a value cannot split the form.
    HttpReply post(const QString& target, const QList<std::pair<QString, QString>>& fields)
    {
        QStringList parts;
        for (const auto& [k, v] : fields)
            parts << url_encode(k) + u'=' + url_encode(v);
        return send("POST", target, parts.join(u'&').toUtf8());
    }
    // Needs no token, since there is no session yet. On success send() has already stored the new
    // cookie when this returns; on a refusal an earlier cookie stays as it was.
    HttpReply login(const QString& password = kPassword, const QString& name = u"admin"_qs)
    {
        return post(u"/login"_qs, {{u"username"_qs, name}, {u"password"_qs, password}});
    }
    // The token of the page, as its forms carry it.
    QString csrf()
    {
        const QString page = QString::fromUtf8(get(u"/orders"_qs).body);
        const QRegularExpressionMatch m =
            QRegularExpression(u"name=\"csrf\" value=\"([0-9a-f]+)\""_qs).match(page);
        return m.captured(1);
    }
};

QString text(const HttpReply& r)
{
    return QString::fromUtf8(r.body);
}

// A file that cannot be opened gives the text (none), so a comparison tells a missing file from an
// empty one.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
}

// A content folder whose versions a real SQLite store keeps, for one server.
struct KeptContent {
    // Declared first and so destroyed last: the version store closes its database before the
    // temporary folder holding it is removed.
    QTemporaryDir dir;
    std::unique_ptr<ContentVersions> versions;
    int told = 0; // saves the service was told of
    QString said; // the author of the last one

    explicit KeptContent(const QString& server = QStringLiteral("A"))
    {
        const QString db = dir.filePath(u"store.sqlite"_qs);
        // The Store is built on the path before open_console_store opens the same file, so keep
        // this order. It is a local and is gone when the constructor returns, while the connection
        // inside versions stays open for the test.
        velmora::server::Store migrated(db);
        QDir().mkpath(content());
        versions = std::make_unique<ContentVersions>(open_console_store(db), server, 50);
    }
    QString content() const { return dir.filePath(u"content"_qs); }
    QString list() const { return content() + u"/list.txt"_qs; }
    // A change made on disk, then the folder read again, as the service does.
    void change_on_disk(const QByteArray& bytes)
    {
        // The file is truncated and closed before the folder is read, so record_folder sees the
        // complete new bytes. Bytes that differ from the last version become a new one. The
        // counter told stays as it is, because only the console's content_saved callback raises
        // it. A failed QVERIFY leaves this helper, not the calling test.
        QFile f(list());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        versions->record_folder(content());
    }
    // The tests rely on the order newest first: kept()[0] is the latest save and kept().back() the
    // oldest version.
    std::vector<ContentVersion> kept() { return versions->list(u"list.txt"_qs); }
};

// A real SQLite store with two accounts of kPassword: the administrator boss and the staff
// member amy.
struct TwoAccounts {
    // The member order carries meaning. The path in db is computed from dir during construction,
    // and at the end store closes the database before dir deletes the folder.
    QTemporaryDir dir;
    QString db;
    std::unique_ptr<ConsoleStore> store;

    TwoAccounts() : db(dir.filePath(u"accounts.sqlite"_qs))
    {
        velmora::server::Store migrated(db);
        store = open_console_store(db);
        // Being static, the hash is computed once in the run and shared by both accounts and by
        // each later fixture. The accounts are put straight into the store, not through the
        // console, so the operation log is still empty when a test starts.
        static const QString hash = hash_password(kPassword);
        store->add_account({u"boss"_qs, u"admin"_qs, hash, false, {}, {}, {}}, 0);
        store->add_account({u"amy"_qs, u"staff"_qs, hash, false, {}, {}, {}}, 0);
    }
    // Gives the operation log as lines of kind, account and subject, oldest first: audit() returns
    // the newest entry first and prepend turns that round. A login attempt under an unknown name
    // has no account, so its line has two spaces in a row, as in "login-failed  amie".
    QStringList kinds()
    {
        QStringList out;
        for (const AuditEntry& e : store->audit({}))
            out.prepend(e.kind + u' ' + e.account + u' ' + e.subject);
        return out;
    }
};

} // namespace

// Qt Test runs the private slots in order, and a slot with a matching _data function once for each
// of its rows. Before each run init() makes a new memory store and a new Console, so orders,
// sessions and counts of wrong logins do not carry over. The folder m_dir is shared by the whole
// run, so what one test writes to list.txt is what the next one finds.
class TestAdminConsole : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The console's clock in milliseconds since the epoch. Tests move it forward to let sessions
    // and login limits run out, so nothing here has to sleep.
    qint64 m_now = 0;
    std::unique_ptr<MemoryConsoleStore> m_store;
    // Declared after m_store and so destroyed before it, because the Console works on that store
    // by reference.
    std::unique_ptr<Console> m_console;

    // The small numbers are what the tests calculate with: three wrong logins in 60 s, 10 s idle,
    // 100 s of life for a session, two orders a page. Changing one breaks expectations far away,
    // such as Max-Age=100 in the cookie or the three pages for five orders.
    ConsoleConfig config()
    {
        ConsoleConfig c;
        c.content_dir = m_dir.path();
        // Captures this and reads m_now on each call, so a change of m_now reaches a Console that
        // already exists, including those that tests build from a copy of this configuration.
        c.now_ms = [this] { return m_now; };
        c.login.wrong_per_window = 3;
        c.login.window_ms = 60'000;
        c.sessions.idle_ms = 10'000;
        c.sessions.lifetime_ms = 100'000;
        c.page_size = 2;
        return c;
    }

private slots:
    void initTestCase()
    {
        // Set before the first date is computed, so local time means Shanghai (UTC+8) on whatever
        // machine runs the tests. The expected UTC bounds and the times in pages and CSV depend on
        // it.
        qputenv("TZ", "Asia/Shanghai");
        QFile::copy(QStringLiteral(VELMORA_SERVER_CONTENT "/list.txt"),
                    m_dir.filePath(u"list.txt"_qs));
        // QFile::copy also copies the permissions of its source. A source tree that is read-only
        // would otherwise leave a list.txt that the content tests cannot overwrite.
        QFile::setPermissions(m_dir.filePath(u"list.txt"_qs), QFile::ReadOwner | QFile::WriteOwner);
    }
    void init()
    {
        // 10:00 in Shanghai is 02:00 UTC on the same Thursday. The eight hours between them are
        // what the tests of days and tiles use to tell the two zones apart.
        m_now = QDateTime(QDate(2026, 12, 24), QTime(10, 0)).toMSecsSinceEpoch();
        m_store = std::make_unique<MemoryConsoleStore>();
        static const QString hash = hash_password(kPassword);
        m_store->set_account(u"admin"_qs, u"admin"_qs, hash);
        m_console = std::make_unique<Console>(*m_store, config());
    }

    // Without a session a GET of a protected page is redirected to the login (303), while a POST
    // is refused outright (403), so a change is not turned into a visit to another page. The login
    // page and its two assets must answer 200, or nobody could log in. A path the console does not
    // have is 404 even before a login.
    void pages_need_a_login_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("orders") << QByteArray("GET") << u"/orders"_qs << 303;
        QTest::newRow("csv") << QByteArray("GET") << u"/orders.csv"_qs << 303;
        QTest::newRow("history") << QByteArray("GET") << u"/orders/1"_qs << 303;
        QTest::newRow("figures") << QByteArray("GET") << u"/figures"_qs << 303;
        QTest::newRow("content") << QByteArray("GET") << u"/content"_qs << 303;
        QTest::newRow("pictures") << QByteArray("GET") << u"/pictures"_qs << 303;
        QTest::newRow("a picture") << QByteArray("GET") << u"/pictures/logo.png"_qs << 303;
        QTest::newRow("upload") << QByteArray("POST") << u"/pictures/upload"_qs << 403;
        QTest::newRow("change") << QByteArray("POST") << u"/orders/1"_qs << 403;
        QTest::newRow("save") << QByteArray("POST") << u"/content/save"_qs << 403;
        QTest::newRow("accounts") << QByteArray("GET") << u"/accounts"_qs << 303;
        QTest::newRow("sessions") << QByteArray("GET") << u"/sessions"_qs << 303;
        QTest::newRow("log") << QByteArray("GET") << u"/audit"_qs << 303;
        QTest::newRow("own password") << QByteArray("GET") << u"/password"_qs << 303;
        QTest::newRow("add account") << QByteArray("POST") << u"/accounts/add"_qs << 403;
        QTest::newRow("change password") << QByteArray("POST") << u"/password"_qs << 403;
        QTest::newRow("end a session") << QByteArray("POST") << u"/sessions/end"_qs << 403;
        QTest::newRow("login page") << QByteArray("GET") << u"/login"_qs << 200;
        QTest::newRow("style") << QByteArray("GET") << u"/assets/console.css"_qs << 200;
        QTest::newRow("script") << QByteArray("GET") << u"/assets/console.js"_qs << 200;
        QTest::newRow("unknown") << QByteArray("GET") << u"/etc/passwd"_qs << 404;
    }
    void pages_need_a_login()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(int, status);
        // The first order of a new store gets id 1. It has to exist so that the POST to /orders/1
        // has something it could change; the check on orders[1] below would prove nothing
        // otherwise.
        m_store->add(u"k"_qs, u"s"_qs, u"m"_qs, m_now);
        Browser b(*m_console);
        // Each row sends the same body, the GET rows too: a well-formed status change whose only
        // fault is the empty token.
        const HttpReply r = b.send(method.constData(), target, "status=done&note=x&csrf=");
        QCOMPARE(r.status, status);
        if (status == 303)
            QCOMPARE(r.header("Location"), QByteArray("/login"));
        QCOMPARE(m_store->orders[1].status, u"new"_qs);
        // Every reply forbids inline script and framing by others.
        const QByteArray csp = r.header("Content-Security-Policy");
        QVERIFY(csp.contains("default-src 'self'"));
        QVERIFY(csp.contains("script-src 'self'"));
        QVERIFY(!csp.contains("unsafe-inline"));
        QCOMPARE(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(r.header("Cache-Control"), QByteArray("no-store"));
    }

    void login_sets_a_strict_cookie_and_logout_drops_it()
    {
        Browser b(*m_console);
        const HttpReply r = b.login();
        QCOMPARE(r.status, 303);
        QCOMPARE(r.header("Location"), QByteArray("/orders"));
        const QByteArray set = r.header("Set-Cookie");
        QVERIFY2(set.startsWith(QByteArray(kSessionCookie) + '='), set);
        QVERIFY(set.contains("; HttpOnly"));
        QVERIFY(set.contains("; SameSite=Strict"));
        // The cookie's life follows from the configuration: lifetime_ms of 100'000 is 100 seconds.
        QVERIFY(set.contains("; Max-Age=100"));
        QVERIFY(set.contains("; Path=/"));
        QCOMPARE(b.get(u"/orders"_qs).status, 200);

        const QString token = b.csrf();
        // Saved before the logout, because send() replaces the browser's cookie with the one in
        // the logout reply. Putting it back afterwards shows whether the server itself has ended
        // the session.
        const QByteArray session = b.cookie;
        const HttpReply out = b.post(u"/logout"_qs, {{u"csrf"_qs, token}});
        QCOMPARE(out.status, 303);
        QVERIFY(out.header("Set-Cookie").contains("Max-Age=0"));
        // The old cookie is dead on the server too, not only forgotten by the browser.
        b.cookie = session;
        QCOMPARE(b.get(u"/orders"_qs).status, 303);
    }

    // Two separate limits are tested. The idle time starts again with each request, so two steps
    // of 9 s pass although together they exceed 10 s. A pause of exactly 10 s already ends the
    // session.
    void sessions_expire()
    {
        Browser b(*m_console);
        b.login();
        m_now += 9'000;
        QCOMPARE(b.get(u"/orders"_qs).status, 200);
        m_now += 9'000; // idle less than 10 s each time
        QCOMPARE(b.get(u"/orders"_qs).status, 200);
        m_now += 10'000; // idle 10 s
        QCOMPARE(b.get(u"/orders"_qs).status, 303);

        b.login();
        // Steps of 9 s keep the session from going idle. After eleven steps it is 99 s old and
        // still within its 100 s; the twelfth brings it to 108 s, so it ends although it was in
        // steady use.
        for (int i = 0; i < 12; ++i) {
            m_now += 9'000;
            b.get(u"/orders"_qs);
        }
        // Used all along, but past its lifetime.
        QCOMPARE(b.get(u"/orders"_qs).status, 303);
    }

    void wrong_passwords_are_limited_per_peer()
    {
        Browser b(*m_console);
        // Three is wrong_per_window in config(). The third wrong password still gets the ordinary
        // 401; the refusal with 429 starts with the attempt after it.
        for (int i = 0; i < 3; ++i) {
            const HttpReply r = b.login(u"wrong password"_qs);
            QCOMPARE(r.status, 401);
            QVERIFY(text(r).contains(u"密码错误"));
            QVERIFY(r.header("Set-Cookie").isEmpty());
        }
        // Now even the right password is not looked at, from this peer.
        HttpReply r = b.login();
        QCOMPARE(r.status, 429);
        QVERIFY(text(r).contains(u"次数过多"));
        QVERIFY(b.cookie.isEmpty());
        Browser other(*m_console, u"127.0.0.2"_qs);
        QCOMPARE(other.login().status, 303);
        // All three wrong attempts happened at the same clock value, so moving on by window_ms
        // drops them together and the next login is looked at again.
        m_now += 60'000;
        QCOMPARE(b.login().status, 303);
    }

    // With no account in the store the login answers 503 and names the command that adds one,
    // instead of a 401 that would suggest a typing error. The empty password must not count as a
    // match for a password that was never set.
    void no_password_set_lets_nobody_in()
    {
        m_store->accounts_by_name.clear();
        Browser b(*m_console);
        const HttpReply r = b.login(QString());
        QCOMPARE(r.status, 503);
        QVERIFY(text(r).contains(u"user add"));
        QVERIFY(b.cookie.isEmpty());
    }

    void a_change_needs_the_session_token_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("none") << QString() << 403;
        // Sixty-four letters a have the form of a hexadecimal token, so this row is refused for
        // its value and not for its characters.
        QTest::newRow("wrong") << QString(64, u'a') << 403;
        // A marker, not a token. Rows are built before any session exists, so the test itself
        // replaces it with the token of its logged-in browser.
        QTest::newRow("own") << u"own"_qs << 303;
    }
    void a_change_needs_the_session_token()
    {
        QFETCH(QString, token);
        QFETCH(int, status);
        const qint64 id = m_store->add(u"k"_qs, u"s"_qs, u"m"_qs, m_now);
        Browser b(*m_console);
        b.login();
        if (token == u"own")
            token = b.csrf();
        // The field back holds the filter of the list the operator came from. A successful change
        // returns there and jumps to the changed order: q=k and order 1 give /orders?q=k#o1.
        const HttpReply r =
            b.post(QStringLiteral("/orders/%1").arg(id), {{u"csrf"_qs, token},
                                                          {u"status"_qs, u"contacted"_qs},
                                                          {u"note"_qs, u"已电话联系"_qs},
                                                          {u"back"_qs, u"q=k"_qs}});
        QCOMPARE(r.status, status);
        const bool changed = status == 303;
        QCOMPARE(m_store->orders[id].status, changed ? u"contacted"_qs : u"new"_qs);
        // A refused change must leave no history row either, so the status and the history are
        // checked together.
        QCOMPARE(m_store->histories[id].size(), size_t(changed ? 1 : 0));
        if (changed) {
            QCOMPARE(r.header("Location"), QByteArray("/orders?q=k#o1"));
            QCOMPARE(m_store->orders[id].note, u"已电话联系"_qs);
            QCOMPARE(m_store->orders[id].changed_by, u"console admin 127.0.0.1"_qs);
        } else {
            QVERIFY(text(r).contains(u"安全令牌"));
        }
        // A token of another session is no token of this one.
        Browser other(*m_console, u"127.0.0.3"_qs);
        other.login();
        QVERIFY(other.csrf() != b.csrf());
    }

    // Two kinds of refusal: a value in the form that is not acceptable gives 422, a path that
    // names no order gives 404. The test then checks that order 1 is untouched in both cases, also
    // when the request named another order.
    void bad_changes_are_refused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("code");
        QTest::newRow("unknown status") << u"/orders/1"_qs << u"lost"_qs << QString() << 422;
        // The form must send the internal key, such as done. The Chinese label the page shows for
        // it is not accepted in its place.
        QTest::newRow("label as status") << u"/orders/1"_qs << u"已完成"_qs << QString() << 422;
        QTest::newRow("long note") << u"/orders/1"_qs << u"done"_qs << QString(2001, u'x') << 422;
        // The literal carries its length, so this is a string of three characters with the NUL in
        // the middle, not one that ends after the letter a.
        QTest::newRow("NUL in note") << u"/orders/1"_qs << u"done"_qs << u"a\0b"_qs << 422;
        QTest::newRow("no such order") << u"/orders/99"_qs << u"done"_qs << QString() << 404;
        // An id is accepted only in its plain form. 1x and 01 could both be read as 1 by a lenient
        // parser, and order 1 exists here, so such a parser would change it and fail the test.
        QTest::newRow("not a number") << u"/orders/1x"_qs << u"done"_qs << QString() << 404;
        QTest::newRow("leading zero") << u"/orders/01"_qs << u"done"_qs << QString() << 404;
    }
    void bad_changes_are_refused()
    {
        QFETCH(QString, target);
        QFETCH(QString, status);
        QFETCH(QString, note);
        QFETCH(int, code);
        m_store->add(u"k"_qs, u"s"_qs, u"m"_qs, m_now);
        Browser b(*m_console);
        b.login();
        const HttpReply r =
            b.post(target, {{u"csrf"_qs, b.csrf()}, {u"status"_qs, status}, {u"note"_qs, note}});
        QCOMPARE(r.status, code);
        QCOMPARE(m_store->orders[1].status, u"new"_qs);
        QVERIFY(m_store->histories[1].empty());
    }

    // What customers typed is shown as text on every page that shows it, and in the CSV
    // as it was typed.
    void customer_text_is_never_markup()
    {
        // Each place where outside text enters gets its own markup: keyword, site, mail and server
        // name here, and the note through the form below. The server name is there for the figures
        // page, which charts orders by server.
        const qint64 id = m_store->add(kMarkup, u"http://x/\"><script>alert(2)</script>"_qs,
                                       u"a'b@q.com"_qs, m_now, u"<b>srv</b>"_qs);
        Browser b(*m_console);
        b.login();
        b.post(QStringLiteral("/orders/%1").arg(id),
               {{u"csrf"_qs, b.csrf()}, {u"status"_qs, u"done"_qs}, {u"note"_qs, kMarkup}});
        for (const QString& target :
             {u"/orders"_qs, u"/orders?q=%3Cimg"_qs, u"/orders/1"_qs, u"/figures"_qs}) {
            const QString page = text(b.get(target));
            QVERIFY2(!page.contains(u"<img"), qPrintable(target));
            QVERIFY2(!page.contains(u"<script>"), qPrintable(target));
            QVERIFY2(!page.contains(u"<b>srv"), qPrintable(target));
            // The figures page shows no keywords, so only the order pages must contain the escaped
            // form. The CSV is not HTML and carries the text unescaped, inside its quotes.
            if (target.startsWith(u"/orders"))
                QVERIFY2(page.contains(u"&lt;img src=x onerror=alert(1)&gt;"), qPrintable(target));
        }
        const QString csv = text(b.get(u"/orders.csv"_qs));
        QVERIFY(csv.contains(u"\"<img src=x onerror=alert(1)>\""));
    }

    // A character that would hide or reorder what the page shows is shown as its escape.
    void hidden_characters_are_shown()
    {
        m_store->add(u"好\u202E词"_qs, u"a\u200Bb.example"_qs, u"m\u0007@q.com"_qs, m_now);
        Browser b(*m_console);
        b.login();
        // The list breaks addresses and mails after . and @; the order's page shows them whole.
        for (const auto& [target, wbr] :
             {std::pair{u"/orders"_qs, u"<wbr>"_qs}, std::pair{u"/orders/1"_qs, QString()}}) {
            const QString page = text(b.get(target));
            QVERIFY2(page.contains(u"好<span class=\"hidden\">\\u{202E}</span>词"),
                     qPrintable(target));
            // The same expectation serves both pages, with wbr empty for the order's own page. In
            // the list a<U+200B>b.example has a break allowed after its dot, and the mail has one
            // after the @ and one after the dot.
            QVERIFY(page.contains(u"a<span class=\"hidden\">\\u{200B}</span>b."_qs + wbr +
                                  u"example"_qs));
            QVERIFY(page.contains(u"m<span class=\"hidden\">\\x07</span>@"_qs + wbr + u"q."_qs +
                                  wbr + u"com"_qs));
            QVERIFY(!page.contains(QChar(0x202E)) && !page.contains(QChar(0x200B)));
        }
        const QString csv = text(b.get(u"/orders.csv"_qs));
        QVERIFY(csv.contains(u"\"好\\u{202E}词\""));
    }

    void filters_reach_the_store()
    {
        // Counts down so that the oldest order is added first: 词4 is four days old, 词0 is from
        // now. The newest order therefore has the highest id, and the list must begin with 词0.
        for (int i = 4; i >= 0; --i)
            m_store->add(QStringLiteral("词%1").arg(i), u"s"_qs, u"m"_qs, m_now - i * 86'400'000);
        Browser b(*m_console);
        b.login();
        // Read last_query directly after the request it belongs to; any later GET of the list,
        // including the one inside csrf(), replaces it.
        HttpReply r = b.get(u"/orders?q=%E8%AF%8D&status=new&server=test-A&from=2026-12-22&"
                            "to=2026-12-23&page=2"_qs);
        QCOMPARE(r.status, 200);
        const OrderQuery q = m_store->last_query;
        QCOMPARE(q.text, u"词"_qs);
        QCOMPARE(q.status, u"new"_qs);
        QCOMPARE(q.server, u"test-A"_qs);
        // Local days (Asia/Shanghai, UTC+8): from 22 Dec 00:00 to 24 Dec 00:00 there.
        QCOMPARE(q.from_ms,
                 QDateTime(QDate(2026, 12, 21), QTime(16, 0), Qt::UTC).toMSecsSinceEpoch());
        QCOMPARE(q.until_ms,
                 QDateTime(QDate(2026, 12, 23), QTime(16, 0), Qt::UTC).toMSecsSinceEpoch());
        // Page 2 with two orders a page starts after the first two, so the offset is (2 - 1) * 2 =
        // 2.
        QCOMPARE(q.offset, 2);
        QCOMPARE(q.limit, 2);

        // Newest first, two a page, with links that keep the filters.
        r = b.get(u"/orders?q=%E8%AF%8D"_qs);
        // Five orders at two a page make three pages. The first page must show 词0 and 词1 and must
        // not show 词2, which opens the second page.
        const QString page = text(r);
        QVERIFY(page.indexOf(u"词0") < page.indexOf(u"词1"));
        QVERIFY(!page.contains(u"词2"));
        QVERIFY(page.contains(u"共 5 条订单，第 1 / 3 页"));
        QVERIFY(page.contains(u"href=\"/orders?q=%E8%AF%8D&amp;page=2\" rel=\"next\""));
        QVERIFY(page.contains(u"2026-12-24 10:00:00"));

        // A status or page a filter does not know is dropped, not passed on.
        b.get(u"/orders?status=bogus&page=-3"_qs);
        QCOMPARE(m_store->last_query.status, QString());
        // -1 stands for no lower bound, and a page number below 1 falls back to the first page
        // with offset 0.
        QCOMPARE(m_store->last_query.from_ms, -1);
        QCOMPARE(m_store->last_query.offset, 0);
    }

    // The column heads sort: each a link that keeps the other filters and turns the
    // direction of the active one, which says it with aria-sort. Only the known keys reach
    // the store; "mine" asks for the orders of the account logged in.
    void sort_links_keep_the_filters_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sort");
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<QString>("assigned");
        QTest::addColumn<bool>("with_hidden");
        QTest::addColumn<QString>("head"); // the active head as the page writes it
        // Without parameters the list is sorted by time, newest first. The active head links to
        // the opposite direction, so here its link says dir=asc.
        QTest::newRow("newest first")
            << QString() << u"time"_qs << false << QString() << false
            << u"<th aria-sort=\"descending\"><a href=\"/orders?sort=time&amp;dir=asc\" "
               "id=\"sort-time\">下单时间 <span aria-hidden=\"true\">▼</span></a></th>"_qs;
        QTest::newRow("keyword, with a search")
            << u"q=k&sort=keyword&dir=asc"_qs << u"keyword"_qs << true << QString() << false
            << u"<th aria-sort=\"ascending\"><a href=\"/orders?q=k&amp;sort=keyword&amp;dir=desc\""
               " id=\"sort-keyword\">关键词 <span aria-hidden=\"true\">▲</span></a></th>"_qs;
        // A direction the console does not know counts as descending; the known key status is
        // still used.
        QTest::newRow("status, unknown direction")
            << u"sort=status&dir=sideways"_qs << u"status"_qs << false << QString() << false
            << u"<th aria-sort=\"descending\"><a href=\"/orders?sort=status&amp;dir=asc\" "
               "id=\"sort-status\">"_qs;
        // The key and the direction are judged separately. The unknown key falls back to time,
        // while dir=asc still counts, so the sort is time ascending. Turning that round gives the
        // default order, which is written without parameters, hence the bare /orders? in the link.
        QTest::newRow("unknown key")
            << u"sort=keyword%20DESC%3B%20DROP%20TABLE%20orders&dir=asc"_qs << u"time"_qs << true
            << QString() << false
            << u"<th aria-sort=\"ascending\"><a href=\"/orders?\" id=\"sort-time\">"_qs;
        // mine=1 becomes the name of the account logged in before it reaches the store. The link
        // writes its parameters in an order of its own, sort and dir before mine and hidden,
        // whatever order the request used.
        QTest::newRow("mine and hidden kept")
            << u"mine=1&hidden=1&sort=changed&dir=desc"_qs << u"changed"_qs << false << u"admin"_qs
            << true
            << u"<th aria-sort=\"descending\"><a href=\"/orders?sort=changed&amp;dir=asc&amp;"
               "mine=1&amp;hidden=1\" id=\"sort-changed\">"_qs;
    }
    void sort_links_keep_the_filters()
    {
        QFETCH(QString, query);
        QFETCH(QString, sort);
        QFETCH(bool, ascending);
        QFETCH(QString, assigned);
        QFETCH(bool, with_hidden);
        QFETCH(QString, head);
        // Assigned to admin so that the row with mine=1 also finds this order; the checks at the
        // end expect exactly one match in each row.
        m_store->orders[m_store->add(u"k"_qs, u"s"_qs, u"m"_qs, m_now)].assigned_to = u"admin"_qs;
        Browser b(*m_console);
        b.login();
        const HttpReply r = b.get(u"/orders?"_qs + query);
        QCOMPARE(r.status, 200);
        const OrderQuery q = m_store->last_query;
        QCOMPARE(q.sort, sort);
        QCOMPARE(q.ascending, ascending);
        QCOMPARE(q.assigned, assigned);
        QCOMPARE(q.with_hidden, with_hidden);
        const QString page = text(r);
        // On a failure only 900 characters from the table head are printed, which is where the
        // expected text should be.
        QVERIFY2(page.contains(head), qPrintable(page.mid(page.indexOf(u"<thead>"), 900)));
        QCOMPARE(page.count(u"aria-sort="_qs), 1);
        // The search form keeps a chosen sort, and the navigation leads to 我的订单.
        QCOMPARE(page.contains(u"<input type=\"hidden\" name=\"sort\""),
                 sort != u"time" || ascending);
        QVERIFY(page.contains(u"<a href=\"/orders?mine=1\">我的订单</a>"));
        QVERIFY(page.contains(u"aria-label=\"选择订单 1\""));
        QVERIFY(page.contains(u"aria-label=\"全选\""));
        QVERIFY(page.contains(u"选择全部 1 条符合条件的订单"));
    }

    // A batch: the ticked orders, or all the filter of the page finds, changed with the
    // session's token, each with its history row and its line of the operation log; the
    // page then says how many. What is wrong changes nothing.
    void batches_change_the_chosen_orders_data()
    {
        QTest::addColumn<QStringList>("fields"); // name=value, the token added unless "no token"
        QTest::addColumn<int>("orders");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<qint64>>("changed");
        QTest::addColumn<QString>("told"); // in the redirect, or in the refusal
        // Order 3 is ticked twice but counts once: the redirect says done=2 and order 3 gets a
        // single history row.
        QTest::newRow("two ticked") << QStringList{u"id=1"_qs, u"id=3"_qs, u"id=3"_qs,
                                                   u"action=status"_qs, u"status=contacted"_qs}
                                    << 3 << 303 << QList<qint64>{1, 3} << u"/orders?done=2"_qs;
        QTest::newRow("no token") << QStringList{u"no token"_qs, u"id=1"_qs, u"action=hide"_qs} << 3
                                  << 403 << QList<qint64>() << u"安全令牌"_qs;
        // The filter comes from the field back. 甲 matches orders 1 and 2 but not 乙3, and page=2
        // must not narrow the choice, although at two orders a page it lies beyond both matches.
        // The redirect keeps the filter and the page and adds the count.
        QTest::newRow("all the filter finds, not only the page")
            << QStringList{u"all=1"_qs, u"back=q=甲&page=2"_qs, u"action=hide"_qs} << 3 << 303
            << QList<qint64>{1, 2} << u"/orders?q=%E7%94%B2&page=2&done=2"_qs;
        QTest::newRow("a note") << QStringList{u"id=2"_qs, u"action=note"_qs, u"note=回电"_qs} << 3
                                << 303 << QList<qint64>{2} << u"done=1"_qs;
        // An id that has no order does not stop the batch: order 2 is changed and left=1 reports
        // the missing one. An id that is no number is treated differently, see the row further
        // down.
        QTest::newRow("a note, one order gone")
            << QStringList{u"id=2"_qs, u"id=9"_qs, u"action=note"_qs, u"note=回电"_qs} << 3 << 303
            << QList<qint64>{2} << u"done=1&left=1"_qs;
        QTest::newRow("assigned to an account")
            << QStringList{u"id=2"_qs, u"action=assign"_qs, u"assign=amy"_qs} << 3 << 303
            << QList<qint64>{2} << u"done=1"_qs;
        QTest::newRow("assigned to no account there is")
            << QStringList{u"id=2"_qs, u"action=assign"_qs, u"assign=ghost"_qs} << 3 << 422
            << QList<qint64>() << u"没有这个可用的账户"_qs;
        QTest::newRow("assigned to a disabled account")
            << QStringList{u"id=2"_qs, u"action=assign"_qs, u"assign=gone"_qs} << 3 << 422
            << QList<qint64>() << u"没有这个可用的账户"_qs;
        QTest::newRow("unknown action") << QStringList{u"id=1"_qs, u"action=delete"_qs} << 3 << 422
                                        << QList<qint64>() << u"未知的批量操作"_qs;
        QTest::newRow("unknown status")
            << QStringList{u"id=1"_qs, u"action=status"_qs, u"status=已联系"_qs} << 3 << 422
            << QList<qint64>() << u"未知的订单状态"_qs;
        QTest::newRow("empty note") << QStringList{u"id=1"_qs, u"action=note"_qs, u"note= "_qs} << 3
                                    << 422 << QList<qint64>() << u"请填写要加的备注"_qs;
        QTest::newRow("nothing chosen")
            << QStringList{u"action=hide"_qs} << 3 << 422 << QList<qint64>() << u"没有选择订单"_qs;
        // One unreadable id refuses the whole request, so order 1 stays as it was although its own
        // id is fine.
        QTest::newRow("not a number") << QStringList{u"id=1"_qs, u"id=2x"_qs, u"action=hide"_qs}
                                      << 3 << 422 << QList<qint64>() << u"订单编号无效"_qs;
        // The limit is checked on the number of matches before anything is changed, so 1001 orders
        // give a refusal and no history row at all, not a partly done batch. The next row shows
        // that exactly 1000 pass.
        QTest::newRow("all, over the bound")
            << QStringList{u"all=1"_qs, u"action=hide"_qs} << 1001 << 422 << QList<qint64>()
            << u"一次最多修改 1000 条订单，当前选择了 1001 条"_qs;
        // The list of changed ids is empty here because the test compares only the count when a
        // row has more than three orders.
        QTest::newRow("all, at the bound")
            << QStringList{u"all=1"_qs, u"action=status"_qs, u"status=done"_qs} << 1000 << 303
            << QList<qint64>() << u"done=1000"_qs;
    }
    void batches_change_the_chosen_orders()
    {
        QFETCH(QStringList, fields);
        QFETCH(int, orders);
        QFETCH(int, code);
        QFETCH(QList<qint64>, changed);
        QFETCH(QString, told);
        // Orders 1 and 2 get the keyword 甲 and the others 乙, so a filter can pick out a part. Each
        // order is one second older than the one before, which makes order 1 the newest.
        for (int i = 1; i <= orders; ++i)
            m_store->add(i < 3 ? QStringLiteral("甲%1").arg(i) : QStringLiteral("乙%1").arg(i),
                         u"s"_qs, u"m"_qs, m_now - i * 1000);
        // These two accounts serve only as people to assign orders to; nobody logs in with them,
        // so their hash is a dummy. The account gone is disabled to show that existing is not
        // enough.
        m_store->set_account(u"amy"_qs, u"staff"_qs, u"x"_qs);
        m_store->set_account(u"gone"_qs, u"staff"_qs, u"x"_qs);
        m_store->accounts_by_name[u"gone"_qs].disabled = true;
        m_console = std::make_unique<Console>(*m_store, config());
        Browser b(*m_console, u"192.0.2.5"_qs);
        b.login();
        QList<std::pair<QString, QString>> form;
        if (!fields.contains(u"no token"_qs))
            form.append({u"csrf"_qs, b.csrf()});
        // Each entry is split at its first equals sign only. From back=q=甲&page=2 come the name
        // back and the value q=甲&page=2, the later equals signs included.
        for (const QString& f : fields)
            if (f != u"no token")
                form.append({f.section(u'=', 0, 0), f.section(u'=', 1)});
        // Taken after the login and the fetch of the token, because the login writes a line of its
        // own. What is added from here on belongs to the batch.
        const std::size_t logged = m_store->log.size();
        const HttpReply r = b.post(u"/orders/batch"_qs, form);
        QCOMPARE(r.status, code);
        if (code == 303)
            QVERIFY2(r.header("Location").contains(told.toUtf8()),
                     r.header("Location").constData());
        else
            QVERIFY2(text(r).contains(told), qPrintable(text(r)));
        QList<qint64> got;
        // Empty histories are skipped, since looking up an id in the map is enough to create an
        // entry. The expected lists are in ascending order of id, the order this loop has to
        // deliver.
        for (const auto& [id, h] : m_store->histories)
            if (!h.empty())
                got << id;
        if (orders <= 3)
            QCOMPARE(got, changed);
        else
            QCOMPARE(got.size(), code == 303 ? orders : 0);
        // One line of the operation log for each order, none for the request as a whole.
        QCOMPARE(m_store->log.size() - logged, std::size_t(got.size()));
        for (std::size_t i = logged; i < m_store->log.size(); ++i) {
            QCOMPARE(m_store->log[i].account, u"admin"_qs);
            QCOMPARE(m_store->log[i].peer, u"192.0.2.5"_qs);
            QCOMPARE(m_store->log[i].kind, u"order"_qs);
        }
        if (code == 303 && !got.isEmpty()) {
            QCOMPARE(m_store->orders[got[0]].changed_by, u"console admin 192.0.2.5"_qs);
            // Follows the redirect as a browser would. The counts travel in the address, and the
            // page turns them into the sentence for the operator.
            const QString page = text(b.get(QString::fromUtf8(r.header("Location"))));
            QVERIFY(page.contains(QStringLiteral("已修改 %1 条订单。").arg(got.size())));
        }
        if (fields.contains(u"assign=amy"_qs))
            QCOMPARE(m_store->orders[2].assigned_to, u"amy"_qs);
        if (fields.contains(u"note=回电"_qs))
            QCOMPARE(m_store->orders[2].note, u"回电"_qs);
    }

    // Staff work the orders: a staff account may batch them, and 我的订单 lists those
    // assigned to it, on a real store.
    void staff_batch_and_see_their_own()
    {
        TwoAccounts a;
        {
            // The orders are inserted by plain SQL with fixed ids 1 to 3, through a handle that is
            // closed before the console is built. created_at is UTC text in ISO form.
            sqlite3* h = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(a.db).constData(), &h), SQLITE_OK);
            QCOMPARE(sqlite3_exec(h,
                                  "INSERT INTO orders (id, created_at, keyword, site, mail,"
                                  " install_id, peer, server_name) VALUES"
                                  " (1, '2026-12-24T01:00:00.000Z', 'k1', 's', 'm', 'i', 'p', 'A'),"
                                  " (2, '2026-12-24T02:00:00.000Z', 'k2', 's', 'm', 'i', 'p', 'A'),"
                                  " (3, '2026-12-24T03:00:00.000Z', 'k3', 's', 'm', 'i', 'p', 'A')",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(h);
        }
        Console console(*a.store, config());
        Browser b(console);
        QCOMPARE(b.login(kPassword, u"amy"_qs).status, 303);
        // Amy assigns orders 1 and 3 to herself and leaves 2 alone, so a list that ignored the
        // assignment would show three orders instead of two.
        const HttpReply r = b.post(u"/orders/batch"_qs, {{u"csrf"_qs, b.csrf()},
                                                         {u"id"_qs, u"1"_qs},
                                                         {u"id"_qs, u"3"_qs},
                                                         {u"action"_qs, u"assign"_qs},
                                                         {u"assign"_qs, u"amy"_qs}});
        QCOMPARE(r.status, 303);
        QCOMPARE(a.store->order(3)->assigned_to, u"amy"_qs);
        const QString mine = text(b.get(u"/orders?mine=1"_qs));
        QVERIFY(mine.contains(u"共 2 条订单"));
        QVERIFY(mine.contains(u"id=\"o3\"") && mine.contains(u"id=\"o1\""));
        QVERIFY(!mine.contains(u"id=\"o2\""));
        QVERIFY(mine.contains(u"id=\"tile-mine\" href=\"/orders?mine=1\"><span class=\"l\">我的订单"
                              "</span> <span class=\"n\">2</span>"));
        QVERIFY(text(b.get(u"/orders/3"_qs)).contains(u"<th>分配给</th><td>amy</td>"));
        QVERIFY(text(b.get(u"/orders/3"_qs)).contains(u"<td>分配给 amy</td>"));
        // The first line of the log is amy's login and is skipped. After it the batch must have
        // written one line for each order, in the order of the ids.
        QCOMPARE(a.kinds().mid(1), (QStringList{u"order amy 1"_qs, u"order amy 3"_qs}));
        // Hidden, it leaves the list and the CSV until the filter asks for it.
        b.post(u"/orders/batch"_qs,
               {{u"csrf"_qs, b.csrf()}, {u"id"_qs, u"2"_qs}, {u"action"_qs, u"hide"_qs}});
        QVERIFY(!text(b.get(u"/orders"_qs)).contains(u"id=\"o2\""));
        QVERIFY(!text(b.get(u"/orders.csv"_qs)).contains(u"\"k2\""));
        QVERIFY(text(b.get(u"/orders?hidden=1"_qs)).contains(u"id=\"o2\""));
        QVERIFY(text(b.get(u"/orders.csv?hidden=1"_qs)).contains(u"\"k2\""));
        // Hiding does not delete: the store still returns order 2 when asked for it by id.
        QVERIFY(a.store->order(2));
    }

    // A day is read as people write it, or the page says which one is none and lists
    // nothing: never all orders as if no day were given.
    void days_are_read_or_told_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("from_utc"); // the store's bound; empty: refused
        QTest::addColumn<QString>("told");
        // The day 22 December begins in Shanghai at 16:00 UTC on the 21st. The same bound is
        // expected for the next row, where the day is written with 年, 月 and 日.
        QTest::newRow("slashes") << u"from=2026/12/22"_qs << 200 << u"2026-12-21T16:00:00Z"_qs
                                 << QString();
        QTest::newRow("Chinese") << u"from=2026%E5%B9%B412%E6%9C%8822%E6%97%A5"_qs << 200
                                 << u"2026-12-21T16:00:00Z"_qs << QString();
        // The word means yesterday. The clock stands at 24 December, so the day is the 23rd, which
        // begins at 16:00 UTC on the 22nd.
        QTest::newRow("昨天") << u"from=%E6%98%A8%E5%A4%A9"_qs << 200 << u"2026-12-22T16:00:00Z"_qs
                              << QString();
        QTest::newRow("no such day") << u"from=2026-02-30"_qs << 400 << QString()
                                     << u"开始日期“2026-02-30”不是有效的日期"_qs;
        QTest::newRow("English word")
            << u"to=yesterday"_qs << 400 << QString() << u"结束日期“yesterday”不是有效的日期"_qs;
        QTest::newRow("markup") << u"from=%3Cb%3E"_qs << 400 << QString()
                                << u"开始日期“&lt;b&gt;”不是有效的日期"_qs;
        // Both days are valid by themselves. The message names the two of them, since neither
        // alone is the mistake.
        QTest::newRow("from after to") << u"from=2026-12-24&to=2026-12-01"_qs << 400 << QString()
                                       << u"开始日期 2026-12-24 晚于结束日期 2026-12-01"_qs;
    }
    void days_are_read_or_told()
    {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QString, from_utc);
        QFETCH(QString, told);
        m_store->add(u"词"_qs, u"s"_qs, u"m"_qs, m_now);
        Browser b(*m_console);
        b.login();
        const HttpReply r = b.get(u"/orders?"_qs + query);
        QCOMPARE(r.status, status);
        const QString page = text(r);
        // An empty told marks a row whose day is accepted. Such a row is checked by the bound that
        // reached the store and ends here; the rest of the test is for refused days.
        if (told.isEmpty()) {
            QCOMPARE(m_store->last_query.from_ms,
                     QDateTime::fromString(from_utc, Qt::ISODate).toMSecsSinceEpoch());
            QVERIFY(!page.contains(u"date-problem"));
            return;
        }
        QVERIFY2(page.contains(u"id=\"date-problem\">"_qs + told), qPrintable(page));
        QVERIFY(page.contains(u"aria-invalid=\"true\""));
        QVERIFY(!page.contains(u"<table class=\"orders\""));
        // Nor a file of every order.
        const HttpReply csv = b.get(u"/orders.csv?"_qs + query);
        QCOMPARE(csv.status, 400);
        QVERIFY(!csv.body.contains("\"词\""));
    }

    // Today at a glance, by the days of the console's zone: the same orders are today's in
    // Shanghai and yesterday's in UTC.
    void tiles_count_the_consoles_days_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QStringList>("tiles");
        // Today's orders, the new ones, this week's, today's refusals.
        auto tiles = [](int today, int fresh, int week, int refused) {
            QStringList out;
            for (const auto& [label, n] : {std::pair{u"今日订单"_qs, today},
                                           {u"待处理"_qs, fresh},
                                           {u"本周"_qs, week},
                                           {u"今日拒绝"_qs, refused}})
                out << QStringLiteral("%1</span> <span class=\"n\">%2").arg(label).arg(n);
            return out;
        };
        // In Shanghai orders a (10:00) and b (07:00) are from today, which makes 2. Order c is
        // from Monday 04:00 and joins them in the week, which makes 3. In UTC b belongs to the
        // 23rd and c to Sunday, so the next row expects 1 and 2. The new orders are a, b and c in
        // both zones.
        QTest::newRow("Asia/Shanghai") << u"Asia/Shanghai"_qs << tiles(2, 3, 3, 5);
        QTest::newRow("UTC") << u"UTC"_qs << tiles(1, 3, 2, 5);
    }
    void tiles_count_the_consoles_days()
    {
        QFETCH(QString, zone);
        QFETCH(QStringList, tiles);
        const QString today = u"2026-12-24"_qs;
        // Thursday 24 December 2026, 02:00 UTC (10:00 in Shanghai).
        MemoryConsoleStore& s = *m_store;
        s.add(u"a"_qs, u"s"_qs, u"m"_qs, m_now);                 // today in both
        s.add(u"b"_qs, u"s"_qs, u"m"_qs, m_now - 3 * 3'600'000); // 23:00 UTC, 07:00 there
        // Sunday 20:00 UTC: Monday 04:00 there, this week in Shanghai only.
        s.add(u"c"_qs, u"s"_qs, u"m"_qs, m_now - 3 * 86'400'000 - 6 * 3'600'000);
        // Nine days old and done, so it must be counted neither as new nor in this week, in either
        // zone.
        const qint64 done = s.add(u"d"_qs, u"s"_qs, u"m"_qs, m_now - 9 * 86'400'000);
        s.orders[done].status = u"done"_qs;
        DayCounts d;
        d.day = QDate(2026, 12, 24);
        // Refusals are kept by the store as a count for a day, not as moments in time, so this
        // number is the same in both zones.
        d.refusals = 5;
        s.days.push_back(d);
        ConsoleConfig c = config();
        c.zone = QTimeZone(zone.toUtf8());
        Console console(*m_store, c);
        Browser b(console);
        b.login();
        for (const QString& target : {u"/orders"_qs, u"/figures"_qs}) {
            const QString page = text(b.get(target));
            for (const QString& t : tiles)
                QVERIFY2(page.contains(t), qPrintable(target + u' ' + t));
            QVERIFY(page.contains(QStringLiteral("href=\"/orders?from=%1&amp;to=%1\"").arg(today)));
            QVERIFY(page.contains(zone + u" 时间"_qs));
        }
        // The quick ranges name that zone's days, the filters kept.
        const QString page = text(b.get(u"/orders?q=a&from=2026-12-24&to=2026-12-24"_qs));
        QVERIFY(page.contains(u"<a href=\"/orders?q=a&amp;from=2026-12-18&amp;to=2026-12-24\" "
                              "id=\"range-7days\">近7天</a>"_qs));
        QVERIFY(page.contains(u"id=\"range-today\" class=\"active\" aria-current=\"true\""_qs));
        QVERIFY(page.contains(u"from=2026-11-01&amp;to=2026-11-30\" id=\"range-last-month\""_qs));
    }

    // The guide is the same for everybody, before a login too, and linked from every page.
    void the_guide_is_served_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("the guide")
            << u"/guide/"_qs << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("its style")
            << u"/guide/guide.css"_qs << 200 << QByteArray("text/css; charset=utf-8");
        // The address without the final slash is redirected and not answered with the page itself.
        QTest::newRow("without the slash") << u"/guide"_qs << 303 << QByteArray();
        QTest::newRow("another file") << u"/guide/index.htm"_qs << 404 << QByteArray();
        // The style sheet exists under its own address and is served to anybody there. Reached
        // through the guide's folder it must be 404, so the path may not be resolved upwards.
        QTest::newRow("out of the folder")
            << u"/guide/../assets/console.css"_qs << 404 << QByteArray();
        QTest::newRow("a resource elsewhere")
            << u"/guide/../velmora_admin/console.css"_qs << 404 << QByteArray();
    }
    void the_guide_is_served()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        Browser anonymous(*m_console);
        const HttpReply r = anonymous.get(target);
        QCOMPARE(r.status, status);
        if (!type.isEmpty())
            QCOMPARE(r.content_type, type);
        if (target == u"/guide/") {
            QVERIFY(text(r).contains(u"<html lang=\"zh-CN\">"));
            QVERIFY(text(r).contains(u"备份与恢复"));
        }
        QVERIFY(text(anonymous.get(u"/login"_qs)).contains(u"<a href=\"/guide/\">帮助</a>"));
        Browser b(*m_console);
        b.login();
        QVERIFY(text(b.get(u"/orders"_qs)).contains(u"<a href=\"/guide/\">帮助</a>"));
        QVERIFY(text(b.get(u"/figures"_qs)).contains(u"<a href=\"/guide/\">帮助</a>"));
    }

    void csv_is_what_the_filters_show()
    {
        // A spreadsheet would take a cell that begins with an equals sign for a formula. The CSV
        // puts an apostrophe before it, which the check on the last order below expects.
        m_store->add(u"=1+1"_qs, u"s"_qs, u"m"_qs, m_now);
        m_store->add(u"带\"引号\""_qs, u"s"_qs, u"m"_qs, m_now);
        m_store->add(u"其他"_qs, u"s"_qs, u"other"_qs, m_now);
        Browser b(*m_console);
        b.login();
        const HttpReply r = b.get(u"/orders.csv?q=s"_qs);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.content_type, QByteArray("text/csv; charset=utf-8"));
        QVERIFY(r.header("Content-Disposition").startsWith("attachment; filename=\"orders-"));
        // The file begins with the three bytes of the UTF-8 byte order mark, by which spreadsheet
        // programs recognise the encoding. The check is on the raw bytes because QString::fromUtf8
        // does not keep the mark.
        QVERIFY(r.body.startsWith("\xEF\xBB\xBF\"编号\""));
        // The header row is compared separately from the raw bytes below. This list is used for
        // the number of lines and for the rows from index 1 on, which the cut at the front does
        // not touch.
        const QStringList lines = text(r).mid(1).split(u"\r\n"_qs);
        // The columns of the command line's printout, the client's address and install id too.
        QCOMPARE(
            QString::fromUtf8(r.body.mid(3)).section(u"\r\n"_qs, 0, 0),
            u"\"编号\",\"下单时间\",\"服务器\",\"关键词\",\"网站\",\"QQ邮箱\",\"状态\","
            "\"备注\",\"最后修改\",\"修改人\",\"安装标识\",\"客户端地址\",\"分配给\",\"隐藏\""_qs);
        QCOMPARE(lines.size(), 5); // header, three orders, and the empty piece after the last
        // All three orders have the same time, so the higher id comes first and order 3 leads the
        // file. A quote inside a value is doubled, as the check on order 2 shows.
        QVERIFY(lines[1].startsWith(u"\"3\",\"2026-12-24 10:00:00\",\"test-A\",\"其他\""));
        QVERIFY(lines[1].endsWith(u",\"192.0.2.1\",\"\",\"\""));
        QVERIFY(lines[2].contains(u"\"带\"\"引号\"\"\""));
        QVERIFY(lines[3].contains(u"\"'=1+1\""));
        QVERIFY(lines[3].contains(u"\"新订单\""));
        // Not one page of two: every order the filter matches.
        QCOMPARE(m_store->last_query.limit, 100'000);
    }

    void history_shows_every_change()
    {
        const qint64 id = m_store->add(u"k"_qs, u"s"_qs, u"m"_qs, m_now);
        Browser b(*m_console);
        b.login();
        // Fetched once and used for both changes: a token stays valid for the session and is not
        // used up by a change.
        const QString token = b.csrf();
        b.post(u"/orders/1"_qs, {{u"csrf"_qs, token},
                                 {u"status"_qs, u"contacted"_qs},
                                 {u"note"_qs, u"第一次"_qs},
                                 {u"back"_qs, u"#1"_qs}});
        m_now += 5'000;
        const HttpReply r = b.post(u"/orders/1"_qs, {{u"csrf"_qs, token},
                                                     {u"status"_qs, u"done"_qs},
                                                     {u"note"_qs, u"第二次"_qs},
                                                     {u"back"_qs, u"#1"_qs}});
        // With #1 in the field back the operator returns to the order's own page and not to the
        // list.
        QCOMPARE(r.header("Location"), QByteArray("/orders/1"));
        QCOMPARE(m_store->histories[id].size(), size_t(2));
        const QString page = text(b.get(u"/orders/1"_qs));
        const qsizetype first = page.indexOf(u"第一次");
        QVERIFY(first > 0);
        // The search starts at the first note, so this also proves the order of the rows: the
        // older change stands above the newer one.
        QVERIFY(page.indexOf(u"第二次", first) > first);
        QVERIFY(page.contains(u"<td>已联系</td>"));
        QVERIFY(page.contains(u"后台 admin 127.0.0.1"));
        QVERIFY(page.contains(u"2026-12-24 10:00:05"));
    }

    void figures_are_svg_drawn_here()
    {
        MemoryConsoleStore& s = *m_store;
        // These orders feed the charts by status and by server. The daily charts take their
        // numbers from the DayCounts below instead, which is why the first title says 7 orders
        // although the store holds two.
        s.add(u"a"_qs, u"s"_qs, u"m"_qs, m_now, u"A"_qs);
        s.add(u"b"_qs, u"s"_qs, u"m"_qs, m_now, u"B"_qs);
        DayCounts d;
        d.day = QDate(2026, 12, 20);
        d.orders = 7;
        d.reports = 40;
        d.code_requests = 12;
        d.refusals = 3;
        d.store_failures = 1;
        s.days.push_back(d);
        ConsoleConfig c = config();
        c.zone = QTimeZone("Asia/Shanghai");
        // Not yet written to the store: added to its counts on the day of the console's zone.
        c.store_failures = [zone = c.zone] {
            auto at = [&zone](int day, int hour) {
                return QDateTime(QDate(2026, 12, day), QTime(hour, 0), zone).toMSecsSinceEpoch();
            };
            return std::vector<std::pair<qint64, qint64>>{{at(20, 0), 4}, {at(23, 23), 2}};
        };
        Console console(*m_store, c);
        Browser b(console);
        b.login();
        const QString page = text(b.get(u"/figures"_qs));
        // Five charts by day, one by status and one by server.
        QCOMPARE(page.count(u"<svg "), 7);
        for (const char16_t* title :
             {u"每日订单（合计 7）", u"每日客户端启动（使用报告）（合计 40）",
              u"每日验证码请求（合计 12）", u"每日拒绝的请求（合计 3）", u"每日存储故障（合计 7）",
              u"各状态订单数", u"各服务器订单数"})
            QVERIFY2(page.contains(QString::fromUtf16(title)),
                     qPrintable(QString::fromUtf16(title)));
        // Today is included in the 30 days: 25 to 30 November are six and 1 to 24 December are
        // twenty-four.
        QVERIFY(page.contains(u"最近 30 天：2026-11-25 至 2026-12-24"));
        QVERIFY(page.contains(u"<title>12-20：7</title>"));
        QVERIFY(page.contains(u"<title>12-20：5</title>")); // failures: 1 stored, 4 not yet
        QVERIFY(page.contains(u"新订单"));
        // The one script is the console's own file.
        QCOMPARE(page.count(u"<script"), 1);
        QVERIFY(page.contains(u"<script src=\"/assets/console.js\" defer></script>"));
    }

    void content_is_checked_previewed_and_saved()
    {
        Browser b(*m_console);
        b.login();
        const QString token = b.csrf();
        const QString path = m_dir.filePath(u"list.txt"_qs);
        // The bytes on disk are kept for comparison. After the preview and after the refused save
        // the file is read again and must still be the same.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();

        // A preview shows what the window will make of it, and saves nothing.
        const QString draft =
            u"[ok]\r\n[biaoti]新标题 <b>粗</b>[biaoti]\r\n[news]今日通知[news]\r\n"
            "[wz2]第二行广告[wz2]\r\n[n1]客服[*]https://kf.example/[*][n1]\r\n"_qs;
        HttpReply r =
            b.post(u"/content/preview"_qs,
                   {{u"csrf"_qs, token}, {u"file"_qs, u"list.txt"_qs}, {u"text"_qs, draft}});
        QCOMPARE(r.status, 200);
        QString page = text(r);
        QVERIFY(page.contains(u"id=\"pv-title\">新标题 &lt;b&gt;粗&lt;/b&gt;</div>"));
        QVERIFY(page.contains(u"id=\"pv-notice\">今日通知</div>"));
        QVERIFY(page.contains(u"id=\"pv-ad2\">第二行广告</div>"));
        QVERIFY(!page.contains(u"id=\"pv-ad1\""));
        QVERIFY(page.contains(
            u"id=\"pv-link1\">客服</span><span class=\"address\">https://kf.example/"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        f.close();

        // A file with an error is not saved; each finding has its line, in Chinese.
        r = b.post(u"/content/save"_qs,
                   {{u"csrf"_qs, token},
                    {u"file"_qs, u"list.txt"_qs},
                    {u"text"_qs, u"[biaoti]x[biaoti]\n\n[n2]无地址[n2]\n"_qs}});
        QCOMPARE(r.status, 422);
        page = text(r);
        QVERIFY(page.contains(u"未保存"));
        QVERIFY(page.contains(u"list.txt 整个文件 错误：缺少标记 [ok]"));
        // The client carries on past a button without an address: a hint, not an error.
        QVERIFY(page.contains(u"list.txt 第 3 行 提示：链接按钮 [n2] 缺少“[*]”和地址"));
        QVERIFY(page.contains(u"[n2]无地址[n2]")); // the text stays in the editor
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        f.close();

        // A good one replaces the file whole, with LF line ends, and the service is told.
        int told = 0;
        ConsoleConfig c = config();
        c.content_saved = [&told](const QString&, const QString&) { ++told; };
        Console console(*m_store, c);
        Browser b2(console);
        b2.login();
        r = b2.post(u"/content/save"_qs,
                    {{u"csrf"_qs, b2.csrf()}, {u"file"_qs, u"list.txt"_qs}, {u"text"_qs, draft}});
        QCOMPARE(r.status, 200);
        QVERIFY(text(r).contains(u"已保存 list.txt"));
        QCOMPARE(told, 1);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The form here has no format field, so the file is written as UTF-8 with LF. The test of
        // encodings further down sends that field back and expects the line ends of the file to
        // stay.
        QCOMPARE(QString::fromUtf8(f.readAll()), QString(draft).replace(u"\r\n"_qs, u"\n"_qs));
        f.close();
        // Hidden files are counted too, so a temporary file left behind by the save would show up
        // here.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

        // No other file of the folder can be named.
        r = b2.post(
            u"/content/save"_qs,
            {{u"csrf"_qs, b2.csrf()}, {u"file"_qs, u"../x.txt"_qs}, {u"text"_qs, u"[ok]"_qs}});
        QCOMPARE(r.status, 404);
        QCOMPARE(b2.get(u"/content?file=../../etc/passwd"_qs).status, 404);
    }

    // Over TLS every reply tells the browser to come back over TLS only; over plain HTTP
    // (behind the SSH tunnel) no reply does, since the browser would ignore it there.
    void hsts_only_over_tls_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("over TLS") << true;
        QTest::newRow("plain HTTP") << false;
    }
    void hsts_only_over_tls()
    {
        QFETCH(bool, tls);
        ConsoleConfig c = config();
        // This setting stands for a console reached over TLS and also turns on the header.
        c.secure_cookie = tls;
        Console console(*m_store, c);
        Browser b(console);
        // An ordinary page, a 404 and the redirect after a login, so the header is checked on
        // different kinds of replies and not just on pages.
        for (const HttpReply& r : {b.get(u"/login"_qs), b.get(u"/nowhere"_qs), b.login()})
            QCOMPARE(r.header("Strict-Transport-Security"),
                     tls ? QByteArray("max-age=31536000") : QByteArray());
    }

    // The editor reads the file as the server does and saves it in the same encoding: an
    // unchanged save is the same bytes, a change stays in the file's encoding unless the
    // operator chooses UTF-8, and a character the customer's code page lacks is refused
    // with its line, the file untouched.
    void content_keeps_its_encoding_data()
    {
        QTest::addColumn<QByteArray>("file"); // on disk before
        QTest::addColumn<QString>("edit");    // appended to the text shown, or nothing
        QTest::addColumn<bool>("asUtf8");     // the operator chose UTF-8
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("after"); // on disk after
        QTest::addColumn<QString>("shown");    // in the page
        const QByteArray gbk = mycode::to_codepage(
            u"[ok]\r\n[biaoti]上海搬家[biaoti]\r\n[news]今日通知：欢迎[news]\r\n"_qs);
        const QByteArray utf8 = u"[ok]\n[biaoti]上海搬家[biaoti]\n"_qs.toUtf8();
        QTest::newRow("GBK, saved unchanged: the same bytes")
            << gbk << QString() << false << 200 << gbk << u"编码：GBK"_qs;
        // The added line ends in a bare LF, but what is written ends in CR LF, because the save
        // follows the line ends the file already has.
        QTest::newRow("GBK, a line added: still GBK, CR LF kept")
            << gbk << u"[wz1]广告[wz1]\n"_qs << false << 200
            << gbk + mycode::to_codepage(u"[wz1]广告[wz1]\r\n"_qs) << u"已保存"_qs;
        // Only the encoding changes with this choice. The expected bytes are the decoded old file
        // written as UTF-8, with its CR LF kept.
        QTest::newRow("GBK, saved as UTF-8 by choice")
            << gbk << QString() << true << 200 << mycode::from_codepage(gbk).toUtf8()
            << u"已保存"_qs;
        QTest::newRow("GBK, a character the code page lacks: refused")
            << gbk << u"[wz1]笑\U0001F600[wz1]\n"_qs << false << 422 << gbk << u"第 4 行"_qs;
        QTest::newRow("UTF-8 stays UTF-8")
            << utf8 << u"[news]好[news]\n"_qs << false << 200
            << utf8 + u"[news]好[news]\n"_qs.toUtf8() << u"已保存"_qs;
    }
    void content_keeps_its_encoding()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, edit);
        QFETCH(bool, asUtf8);
        QFETCH(int, status);
        QFETCH(QByteArray, after);
        QFETCH(QString, shown);
        const QString path = m_dir.filePath(u"list.txt"_qs);
        QFile f(path);
        // Overwrites list.txt in the folder shared by the run, so the tests that follow find the
        // bytes of the last row.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file);
        f.close();
        Browser b(*m_console);
        b.login();
        // What the editor shows, as the browser would post it back.
        const QString page = text(b.get(u"/content?file=list.txt"_qs));
        // The label of the encoding is on the editor page, so it is looked for before the save.
        // The other rows expect a message of the save, which is checked in the reply further down.
        QVERIFY(page.contains(shown) || status != 200 || !shown.startsWith(u"编码"));
        // Reads the value attribute of a named field of the page. The format field has to be
        // posted back as the page gave it, since it tells the save which encoding and line ends
        // the file had.
        const auto value_of = [&page](const QString& name) {
            const QString mark = u"name=\""_qs + name + u"\" value=\""_qs;
            const qsizetype at = page.indexOf(mark) + mark.size();
            return page.mid(at, page.indexOf(u'"', at) - at);
        };
        const qsizetype open = page.indexOf(u'>', page.indexOf(u"<textarea"_qs)) + 1;
        QString area = page.mid(open, page.indexOf(u"</textarea>"_qs) - open);
        // Undoes the escaping as a browser does. The ampersand must come last: a text that shows
        // as &lt; is written &amp;lt; in the page, and the other order would turn it into a bare
        // angle bracket.
        area.replace(u"&lt;"_qs, u"<"_qs)
            .replace(u"&gt;"_qs, u">"_qs)
            .replace(u"&amp;"_qs, u"&"_qs);
        QList<std::pair<QString, QString>> form{{u"csrf"_qs, b.csrf()},
                                                {u"file"_qs, u"list.txt"_qs},
                                                {u"format"_qs, value_of(u"format"_qs)},
                                                {u"text"_qs, area + edit}};
        if (asUtf8)
            form.append({u"as_utf8"_qs, u"1"_qs});
        const HttpReply r = b.post(u"/content/save"_qs, form);
        QCOMPARE(r.status, status);
        if (!shown.startsWith(u"编码"))
            QVERIFY2(text(r).contains(shown), qPrintable(text(r)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), after);
        f.close();
    }

    // While the content on disk has errors (the server serves its last good copy), every
    // page says so in red, naming the file, the line and the finding.
    void content_errors_are_shown_on_every_page()
    {
        ConsoleConfig c = config();
        std::vector<Finding> errors{{u"list.txt"_qs, 0, u"error"_qs, u"no_ok"_qs, {}}};
        // The list is captured by reference and asked for again with each page, so the warning
        // disappears with the first page after the list is cleared.
        c.content_errors = [&errors] { return errors; };
        Console console(*m_store, c);
        Browser b(console);
        b.login();
        for (const QString& target : {u"/orders"_qs, u"/figures"_qs, u"/content"_qs}) {
            const QString page = text(b.get(target));
            QVERIFY2(page.contains(u"role=\"alert\" id=\"content-problem\""), qPrintable(target));
            QVERIFY(page.contains(u"list.txt 整个文件 错误：缺少标记 [ok]"));
        }
        errors.clear();
        QVERIFY(!text(b.get(u"/orders"_qs)).contains(u"content-problem"));
    }

    // The configuration points into k: it holds a raw pointer to its versions, and the callback
    // writes to told and said. The KeptContent must therefore outlive any Console built from it,
    // which its place before the Console in each test ensures.
    ConsoleConfig kept_config(KeptContent& k)
    {
        ConsoleConfig c = config();
        c.content_dir = k.content();
        c.versions = k.versions.get();
        c.content_saved = [&k](const QString&, const QString& author) {
            ++k.told;
            k.said = author;
        };
        return c;
    }

    // A console save is a version by the operator's account; saving the same bytes again
    // writes the file and tells the service, but keeps no second version.
    void saves_are_versions()
    {
        KeptContent k;
        Console console(*m_store, kept_config(k));
        Browser b(console, u"192.0.2.9"_qs);
        b.login();
        const QString draft = u"[ok][biaoti]新标题[biaoti]\r\n"_qs;
        for (int i = 0; i < 2; ++i) {
            const HttpReply r =
                b.post(u"/content/save"_qs,
                       {{u"csrf"_qs, b.csrf()}, {u"file"_qs, u"list.txt"_qs}, {u"text"_qs, draft}});
            QCOMPARE(r.status, 200);
        }
        QCOMPARE(k.told, 2);
        const std::vector<ContentVersion> kept = k.kept();
        QCOMPARE(kept.size(), size_t(1));
        // The version records just the account, while the service is told the account together
        // with its address. The two texts are checked separately because they differ.
        QCOMPARE(kept[0].author, u"admin"_qs);
        QCOMPARE(k.said, u"admin at 192.0.2.9"_qs);
        QCOMPARE(k.versions->get(kept[0].id)->bytes, file_bytes(k.list()));
        // The list names the operator, and the editor links to it.
        QVERIFY(text(b.get(u"/content"_qs)).contains(u"href=\"/content/versions?file=list.txt\""));
        const QString page = text(b.get(u"/content/versions?file=list.txt"_qs));
        QVERIFY2(page.contains(u"<td>控制台 admin</td>"), qPrintable(page));
        QCOMPARE(b.get(u"/content/versions?file=../x"_qs).status, 404);
    }

    // A store that cannot keep the version loses the version, not the operator's save.
    void a_failing_store_loses_only_the_version()
    {
        KeptContent k;
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(qPrintable(k.dir.filePath(u"store.sqlite"_qs)), &db), SQLITE_OK);
        // The table is dropped through a second handle while the fixture's own connection stays
        // open, so the failure occurs only when the console tries to keep the version.
        QCOMPARE(sqlite3_exec(db, "DROP TABLE content_versions", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        Console console(*m_store, kept_config(k));
        Browser b(console);
        b.login();
        const HttpReply r = b.post(
            u"/content/save"_qs,
            {{u"csrf"_qs, b.csrf()}, {u"file"_qs, u"list.txt"_qs}, {u"text"_qs, u"[ok]保存了"_qs}});
        QCOMPARE(r.status, 200);
        QCOMPARE(file_bytes(k.list()), u"[ok]保存了"_qs.toUtf8());
        QCOMPARE(k.told, 1);
    }

    // A restore is a save of the version's bytes: the same check, the file byte for byte, a
    // new version by the operator, the service told. A version the check refuses changes
    // nothing.
    void versions_are_restored_through_the_check_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("an older version")
            << u"[ok][biaoti]旧标题[biaoti]\n"_qs.toUtf8() << 200 << u"已恢复 list.txt"_qs;
        QStringEncoder gbk("GB18030");
        QTest::newRow("GBK with CR LF, byte for byte")
            << QByteArray(gbk.encode(u"[ok]\r\n[biaoti]旧标题[biaoti]\r\n"_qs)) << 200
            << u"已恢复 list.txt"_qs;
        // Such bytes can come to be a version because a change on disk is recorded without the
        // check. Restoring goes through the check, and the missing [ok] stops it.
        QTest::newRow("a version the check refuses")
            << QByteArray("[biaoti]x[biaoti]\n") << 422 << u"缺少标记 [ok]"_qs;
        QTest::newRow("bytes the server cannot read")
            << QByteArray("[ok]\xff\xfe\x00\x81") << 422 << u"未恢复"_qs;
    }
    void versions_are_restored_through_the_check()
    {
        QFETCH(QByteArray, old);
        QFETCH(int, status);
        QFETCH(QString, shown);
        KeptContent k;
        // The old bytes become the first version by a change on disk and the save below makes the
        // second. Restoring the first is then a real change of the file.
        k.change_on_disk(old);
        const qint64 id = k.kept().at(0).id;
        Console console(*m_store, kept_config(k));
        Browser b(console, u"192.0.2.9"_qs);
        b.login();
        const QString now = u"[ok][biaoti]现在的标题[biaoti]\n"_qs;
        QCOMPARE(b.post(u"/content/save"_qs,
                        {{u"csrf"_qs, b.csrf()}, {u"file"_qs, u"list.txt"_qs}, {u"text"_qs, now}})
                     .status,
                 200);
        const QByteArray before = file_bytes(k.list());
        const HttpReply r = b.post(u"/content/restore"_qs,
                                   {{u"csrf"_qs, b.csrf()}, {u"id"_qs, QString::number(id)}});
        QCOMPARE(r.status, status);
        QVERIFY2(text(r).contains(shown), qPrintable(text(r)));
        const std::vector<ContentVersion> kept = k.kept();
        // A restore adds a third version on top and does not remove the second, and the service is
        // told twice, for the save and for the restore. A refused restore leaves two versions, one
        // notice and the file as it was.
        if (status == 200) {
            QCOMPARE(file_bytes(k.list()), old);
            QCOMPARE(kept.size(), size_t(3));
            QCOMPARE(kept[0].author, u"admin"_qs);
            QCOMPARE(k.told, 2);
        } else {
            QCOMPARE(file_bytes(k.list()), before);
            QCOMPARE(kept.size(), size_t(2));
            QCOMPARE(k.told, 1);
        }
    }

    // Only this server's versions, by a number, with the session's token.
    void restore_names_a_version_of_this_server_data()
    {
        QTest::addColumn<QString>("id"); // "theirs": a version of another server
        QTest::addColumn<bool>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("another server's") << u"theirs"_qs << true << 404;
        QTest::newRow("no such version") << u"999"_qs << true << 404;
        QTest::newRow("not a number") << u"1 OR 1=1"_qs << true << 404;
        // The version exists and belongs to this server, so the missing token is the only reason
        // for the refusal.
        QTest::newRow("without the token") << u"mine"_qs << false << 403;
    }
    void restore_names_a_version_of_this_server()
    {
        QFETCH(QString, id);
        QFETCH(bool, token);
        QFETCH(int, status);
        KeptContent k;
        k.change_on_disk("[ok]mine");
        const QString db = k.dir.filePath(u"store.sqlite"_qs);
        // Server B keeps its versions in the same database file as server A of the fixture. The
        // ids are drawn from one table, so the id alone does not show whose version it is.
        ContentVersions theirs(open_console_store(db), u"B"_qs, 50);
        QString error;
        QVERIFY(theirs.save(k.content(), u"list.txt"_qs, "[ok]theirs", u"x"_qs, &error));
        const qint64 their_id = theirs.list(u"list.txt"_qs).at(0).id;
        // Done last, so the file on disk is known to be [ok]now whatever the steps before wrote.
        // The check at the end compares with exactly this.
        k.change_on_disk("[ok]now");
        const QString target = id == u"theirs" ? QString::number(their_id)
                               : id == u"mine" ? QString::number(k.kept().back().id)
                                               : id;
        Console console(*m_store, kept_config(k));
        Browser b(console);
        b.login();
        // Looking at a version is a GET and needs no token, so the row that is refused with 403
        // for the restore still shows the page.
        QCOMPARE(b.get(u"/content/version?id="_qs + url_encode(target)).status,
                 status == 403 ? 200 : status);
        const HttpReply r =
            b.post(u"/content/restore"_qs,
                   {{u"csrf"_qs, token ? b.csrf() : QString()}, {u"id"_qs, target}});
        QCOMPARE(r.status, status);
        QCOMPARE(file_bytes(k.list()), QByteArray("[ok]now"));
        QCOMPARE(k.told, 0);
    }

    // The difference: each side's lines with their numbers, changed ones marked for the eye
    // and for a screen reader, text escaped, and the restore form with the token.
    void a_version_is_shown_beside_the_file()
    {
        KeptContent k;
        k.change_on_disk("[ok]\nsame\nold " + kMarkup.toUtf8() + "\nend\n");
        const qint64 id = k.kept().at(0).id;
        k.change_on_disk("[ok]\nsame\nnew line\nadded\nend\n");
        Console console(*m_store, kept_config(k));
        Browser b(console);
        b.login();
        const QString page = text(b.get(u"/content/version?id="_qs + QString::number(id)));
        QVERIFY(!page.contains(kMarkup));
        QVERIFY(page.contains(u"<th scope=\"col\">当前文件</th>"));
        QVERIFY(page.contains(u"<td class=\"no\">2</td><td class=\"same\">same</td>"
                              "<td class=\"no\">2</td><td class=\"same\">same</td>"_qs));
        QVERIFY2(page.contains(u"<td class=\"no\">3</td><td class=\"changed\"><span "
                               "class=\"sr\">此版本：</span>old &lt;img"_qs),
                 qPrintable(page));
        QVERIFY(page.contains(u"<td class=\"no\">3</td><td class=\"changed\"><span "
                              "class=\"sr\">当前：</span>new line</td>"_qs));
        // The line only the file has, across from nothing.
        QVERIFY(page.contains(u"<td class=\"no\"></td><td class=\"none\"></td><td "
                              "class=\"no\">4</td><td class=\"changed\"><span "
                              "class=\"sr\">当前：</span>added</td>"_qs));
        QVERIFY(page.contains(u"<td class=\"no\">4</td><td class=\"same\">end</td><td "
                              "class=\"no\">5</td><td class=\"same\">end</td>"_qs));
        QVERIFY(page.contains(u"action=\"/content/restore\""));
        QVERIFY(page.contains(u"name=\"csrf\" value=\""_qs + b.csrf() + u'"'));
    }

    // A save the service is told of is logged there, with its file and author: the
    // console's request line for it would be a second line.
    void a_save_is_one_log_line_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("told"); // content_saved is set
        QTest::addColumn<int>("lines");
        QTest::newRow("save") << u"/content/save"_qs << 200 << true << 0;
        QTest::newRow("restore") << u"/content/restore"_qs << 200 << true << 0;
        QTest::newRow("refused save") << u"/content/save"_qs << 422 << true << 1;
        QTest::newRow("preview") << u"/content/preview"_qs << 200 << true << 1;
        QTest::newRow("nobody told") << u"/content/save"_qs << 200 << false << 1;
    }
    void a_save_is_one_log_line()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(bool, told);
        QFETCH(int, lines);
        ConsoleConfig c = config();
        QStringList logged;
        c.log = [&logged](const std::string& line) { logged << QString::fromStdString(line); };
        if (told)
            c.content_saved = [](const QString&, const QString&) {};
        Console console(*m_store, c);
        // log_request is called directly with a made-up request and reply. Nothing is saved and
        // nobody is logged in, so only the path, the status and whether content_saved is set
        // decide the number of lines.
        HttpRequest req;
        req.method = "POST";
        req.path = path.toStdString();
        req.peer = u"192.0.2.9"_qs;
        HttpReply res;
        res.status = status;
        console.log_request(req, res);
        QCOMPARE(logged.size(), lines);
    }

    // A staff account uses the orders, the figures and its own password; the administrator's
    // pages refuse it with 403, and its navigation does not offer them.
    void roles_decide_the_pages_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("staff");
        QTest::addColumn<int>("admin");
        QTest::newRow("orders") << QByteArray("GET") << u"/orders"_qs << 200 << 200;
        QTest::newRow("figures") << QByteArray("GET") << u"/figures"_qs << 200 << 200;
        QTest::newRow("own password") << QByteArray("GET") << u"/password"_qs << 200 << 200;
        QTest::newRow("content") << QByteArray("GET") << u"/content"_qs << 403 << 200;
        // An administrator gets 404 here because config() sets no versions. In this table the
        // second number shows merely that the request came past the check of the role; a 403 in
        // its place would be the failure.
        QTest::newRow("versions") << QByteArray("GET") << u"/content/versions?file=list.txt"_qs
                                  << 403 << 404;
        QTest::newRow("a version")
            << QByteArray("GET") << u"/content/version?id=1"_qs << 403 << 404;
        QTest::newRow("pictures") << QByteArray("GET") << u"/pictures"_qs << 403 << 200;
        QTest::newRow("accounts") << QByteArray("GET") << u"/accounts"_qs << 403 << 200;
        QTest::newRow("sessions") << QByteArray("GET") << u"/sessions"_qs << 403 << 200;
        QTest::newRow("log") << QByteArray("GET") << u"/audit"_qs << 403 << 200;
        // The form carries nothing but the token, so for the administrator the save fails for want
        // of a file name and the new account for want of valid fields. Neither changes anything.
        QTest::newRow("save") << QByteArray("POST") << u"/content/save"_qs << 403 << 404;
        QTest::newRow("add account") << QByteArray("POST") << u"/accounts/add"_qs << 403 << 422;
        QTest::newRow("end a session") << QByteArray("POST") << u"/sessions/end"_qs << 403 << 200;
    }
    void roles_decide_the_pages()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(int, staff);
        QFETCH(int, admin);
        TwoAccounts a;
        Console console(*a.store, config());
        for (const auto& [name, status] : {std::pair{u"amy"_qs, staff}, {u"boss"_qs, admin}}) {
            Browser b(console);
            QCOMPARE(b.login(kPassword, name).status, 303);
            // A valid token is sent with each POST. A 403 for amy is then the answer of the role
            // check, which the text about administrators confirms, and not that of the token
            // check.
            const QString csrf = b.csrf();
            const HttpReply r =
                method == "GET" ? b.get(target) : b.post(target, {{u"csrf"_qs, csrf}});
            QVERIFY2(r.status == status, qPrintable(name + u": "_qs + QString::number(r.status)));
            if (status == 403)
                QVERIFY(text(r).contains(u"仅管理员可用"));
            const QString nav = text(b.get(u"/orders"_qs));
            QVERIFY(nav.contains(u"<span class=\"who\" id=\"who\">"_qs + name));
            QVERIFY(nav.contains(u"修改密码"));
            QCOMPARE(nav.contains(u"href=\"/content\""), name == u"boss");
            QCOMPARE(nav.contains(u"href=\"/accounts\""), name == u"boss");
        }
        QVERIFY(a.store->account(u"amy"_qs));
    }

    // The login names its account; a wrong name, a wrong password and a disabled account
    // are refused alike, and each attempt is in the log with the address.
    void logins_name_the_account_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logged");
        QTest::newRow("right") << u"amy"_qs << kPassword << false << 303 << u"login amy amy"_qs;
        QTest::newRow("wrong password")
            << u"amy"_qs << u"not it at all"_qs << false << 401 << u"login-failed amy amy"_qs;
        // The second word of the log line is the account and stays empty when there is none by
        // that name; what was typed is kept as the subject.
        QTest::newRow("no such name")
            << u"amie"_qs << kPassword << false << 401 << u"login-failed  amie"_qs;
        QTest::newRow("another's password, empty name")
            << QString() << kPassword << false << 401 << u"login-failed  "_qs;
        QTest::newRow("disabled") << u"amy"_qs << kPassword << true << 401
                                  << u"login-failed amy amy"_qs;
    }
    void logins_name_the_account()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(bool, disabled);
        QFETCH(int, status);
        QFETCH(QString, logged);
        TwoAccounts a;
        a.store->set_account_disabled(u"amy"_qs, disabled);
        Console console(*a.store, config());
        Browser b(console, u"192.0.2.33"_qs);
        const HttpReply r = b.login(password, name);
        QCOMPARE(r.status, status);
        QCOMPARE(b.cookie.isEmpty(), status != 303);
        // Exactly one line is expected: the fixture logs nothing itself, and a refused attempt may
        // not be recorded twice.
        QCOMPARE(a.kinds(), QStringList{logged});
        QCOMPARE(a.store->audit({}).front().peer, u"192.0.2.33"_qs);
        // Only a login that succeeds updates the address stored with the account; after a refusal
        // it is still empty.
        QCOMPARE(a.store->account(u"amy"_qs)->last_login_peer,
                 status == 303 ? u"192.0.2.33"_qs : QString());
        // The lambda is called on the spot and gives a request without cookie or address, so this
        // is the login page as a new visitor gets it.
        const QString form = text(console.respond([] {
            HttpRequest req;
            req.method = "GET";
            req.path = "/login";
            return req;
        }()));
        QVERIFY(form.contains(u"<label for=\"username\">用户名</label>"));
    }

    // A change of one's own password ends the account's other sessions; this browser stays
    // in with a new one, and only the new password logs in.
    void own_password_change_ends_the_other_session()
    {
        TwoAccounts a;
        Console console(*a.store, config());
        // Three sessions in two accounts. The one called there must end with the change of
        // password, while here continues under a new cookie and boss is not affected.
        Browser here(console), there(console, u"192.0.2.8"_qs), boss(console);
        here.login(kPassword, u"amy"_qs);
        there.login(kPassword, u"amy"_qs);
        boss.login(kPassword, u"boss"_qs);
        const QString next = u"amy's new password"_qs;
        // The token is fetched for each attempt and not kept, because a successful change gives
        // this browser a new session.
        auto change = [&here](const QString& current, const QString& n, const QString& repeat) {
            return here.post(u"/password"_qs, {{u"csrf"_qs, here.csrf()},
                                               {u"current"_qs, current},
                                               {u"new"_qs, n},
                                               {u"repeat"_qs, repeat}});
        };
        // Each attempt has a single fault: a wrong current password, a repeat that differs by one
        // letter, and a new password that is too short. The session of the second browser must
        // survive all three.
        QCOMPARE(change(u"wrong current"_qs, next, next).status, 422);
        QCOMPARE(change(kPassword, next, next + u'x').status, 422);
        QCOMPARE(change(kPassword, u"short"_qs, u"short"_qs).status, 422);
        QCOMPARE(there.get(u"/orders"_qs).status, 200); // nothing changed yet
        const QByteArray before = here.cookie;
        const HttpReply r = change(kPassword, next, next);
        QCOMPARE(r.status, 200);
        QVERIFY(here.cookie != before);
        QCOMPARE(here.get(u"/orders"_qs).status, 200);
        QCOMPARE(there.get(u"/orders"_qs).status, 303);
        QCOMPARE(boss.get(u"/orders"_qs).status, 200); // another account's session stays
        Browser again(console);
        QCOMPARE(again.login(kPassword, u"amy"_qs).status, 401);
        QCOMPARE(again.login(next, u"amy"_qs).status, 303);
        QVERIFY(a.kinds().contains(u"account-password amy amy"_qs));
    }

    // The administrator sees every open session and ends any; disabling an account or
    // resetting its password ends all of its sessions; an enabled account logs in again.
    void admin_ends_sessions_and_accounts()
    {
        TwoAccounts a;
        Console console(*a.store, config());
        Browser boss(console), amy(console, u"192.0.2.44"_qs);
        boss.login(kPassword, u"boss"_qs);
        amy.login(kPassword, u"amy"_qs);
        const QString list = text(boss.get(u"/sessions"_qs));
        QVERIFY(list.contains(u"192.0.2.44"));
        // Takes the session's value out of amy's row, found by name and address, so that the
        // administrator's own session is not ended by mistake. The check below makes sure the list
        // does not give away the cookie: whoever had it could act as amy.
        const QRegularExpressionMatch m =
            QRegularExpression(u"<tr><td>amy</td><td>192.0.2.44</td>.*?name=\"session\" "
                               "value=\"([0-9a-f]+)\""_qs)
                .match(list);
        QVERIFY2(m.hasMatch(), qPrintable(list));
        QVERIFY(!list.contains(QString::fromLatin1(amy.cookie.mid(amy.cookie.indexOf('=') + 1))));
        QCOMPARE(boss.post(u"/sessions/end"_qs,
                           {{u"csrf"_qs, boss.csrf()}, {u"session"_qs, m.captured(1)}})
                     .status,
                 200);
        QCOMPARE(amy.get(u"/orders"_qs).status, 303);
        QCOMPARE(boss.get(u"/orders"_qs).status, 200);

        // One form serves all actions on accounts. Password and role are sent even when an action
        // such as disable has no need of them.
        auto act = [&boss](const char* what, const QString& name, const QString& password = {}) {
            return boss.post(u"/accounts/"_qs + QLatin1String(what), {{u"csrf"_qs, boss.csrf()},
                                                                      {u"name"_qs, name},
                                                                      {u"password"_qs, password},
                                                                      {u"role"_qs, u"staff"_qs}});
        };
        amy.login(kPassword, u"amy"_qs);
        QCOMPARE(act("disable", u"amy"_qs).status, 200);
        QCOMPARE(amy.get(u"/orders"_qs).status, 303);
        QCOMPARE(amy.login(kPassword, u"amy"_qs).status, 401);
        // An administrator who could disable the account in use might leave the console without
        // anybody to enable it again.
        QCOMPARE(act("disable", u"boss"_qs).status, 422); // not oneself
        QCOMPARE(act("enable", u"amy"_qs).status, 200);
        QCOMPARE(amy.login(kPassword, u"amy"_qs).status, 303);
        QCOMPARE(act("password", u"amy"_qs, u"reset by the boss"_qs).status, 200);
        QCOMPARE(amy.get(u"/orders"_qs).status, 303);
        QCOMPARE(amy.login(u"reset by the boss"_qs, u"amy"_qs).status, 303);

        QCOMPARE(act("add", u"cy"_qs, u"cy's password!"_qs).status, 200);
        QCOMPARE(a.store->account(u"cy"_qs)->role, u"staff"_qs);
        // The refusals are told apart: 409 for a name that is taken, 422 for a name with a space
        // or a password that is too short, 404 for an account that does not exist.
        QCOMPARE(act("add", u"cy"_qs, u"cy's password!"_qs).status, 409);
        QCOMPARE(act("add", u"c y"_qs, u"cy's password!"_qs).status, 422);
        QCOMPARE(act("add", u"dee"_qs, u"short"_qs).status, 422);
        QVERIFY(!a.store->account(u"dee"_qs));
        QCOMPARE(act("enable", u"nobody"_qs).status, 404);
        const QStringList kinds = a.kinds();
        // In these lines the second word is who acted and the third whom it concerned, so boss
        // stands in the middle even where the session or the password was amy's.
        for (const QString& line : {u"session-end boss amy"_qs, u"account-disable boss amy"_qs,
                                    u"account-enable boss amy"_qs, u"account-password boss amy"_qs,
                                    u"account-add boss cy"_qs})
            QVERIFY2(kinds.contains(line), qPrintable(kinds.join(u'\n')));
    }

    // A session outlives the console that made it: a new Console on the same store (a
    // restart) knows its cookie and its form token.
    void a_session_survives_a_restart()
    {
        TwoAccounts a;
        auto console = std::make_unique<Console>(*a.store, config());
        Browser b(*console);
        b.login(kPassword, u"amy"_qs);
        const QString csrf = b.csrf();
        // The Console goes first because it uses the store by reference. The store is then closed
        // and opened again from its file, so what the second Console knows of the session can only
        // come from the database.
        console.reset();
        a.store.reset();
        a.store = open_console_store(a.db);
        Console again(*a.store, config());
        Browser same(again);
        same.cookie = b.cookie;
        QCOMPARE(same.get(u"/orders"_qs).status, 200);
        QCOMPARE(same.csrf(), csrf);
        QCOMPARE(same.post(u"/logout"_qs, {{u"csrf"_qs, csrf}}).status, 303);
        // The logout reply has just replaced the cookie. With the old one put back the request
        // shows that the session was also ended in the database.
        same.cookie = b.cookie;
        QCOMPARE(same.get(u"/orders"_qs).status, 303);
        QVERIFY(a.kinds().contains(u"logout amy amy"_qs));
    }

    // The operation log's page: the changes of orders and content with who and from where,
    // filtered by account and kind; what was typed is shown as text.
    void the_log_page_shows_and_filters()
    {
        TwoAccounts a;
        Console console(*a.store, config());
        Browser boss(console, u"192.0.2.5"_qs);
        boss.login(kPassword, u"boss"_qs);
        // A browser used for this one attempt, with the markup as its user name. The log then
        // holds a failed login without an account, whose subject is the text to be escaped.
        Browser(console).login(u"wrong password!"_qs, kMarkup);
        // Written straight to the store, so the entry can belong to amy without a login of hers.
        // The filter by her account must therefore show the change of the order and no login line.
        a.store->add_audit({0,
                            {},
                            u"amy"_qs,
                            u"192.0.2.6"_qs,
                            u"order"_qs,
                            u"3"_qs,
                            u"status done; note: "_qs + kMarkup},
                           m_now);
        const QString all = text(boss.get(u"/audit"_qs));
        QVERIFY(all.contains(u"<td>boss</td><td>192.0.2.5</td><td>登录</td>"));
        QVERIFY(all.contains(u"<td>登录失败</td>"));
        // The stored detail is in English keys, status done; note:. The page translates the keys
        // and the status and passes the note through as escaped text.
        QVERIFY(all.contains(u"<td>订单修改</td><td>3</td><td>状态 已完成；备注：&lt;img"));
        QVERIFY(all.contains(u"<td>登录失败</td><td>&lt;img src=x onerror=alert(1)&gt;</td>"
                             "<td>没有这个账户</td>"));
        QVERIFY(!all.contains(kMarkup));
        QVERIFY(all.contains(u"&lt;img src=x onerror=alert(1)&gt;"));
        QVERIFY(all.contains(u"<label for=\"f-kind\">类型</label>"));
        const QString amy = text(boss.get(u"/audit?account=amy"_qs));
        QVERIFY(amy.contains(u"<td>订单修改</td>") && !amy.contains(u"<td>登录</td>"));
        const QString failed = text(boss.get(u"/audit?kind=login-failed"_qs));
        QVERIFY(failed.contains(u"<td>登录失败</td>") && !failed.contains(u"<td>订单修改</td>"));
        // The only filter is a day after the test's clock, so the entries made so far must all
        // drop out.
        const QString later = text(boss.get(u"/audit?from=2027-01-01"_qs));
        QVERIFY(!later.contains(u"<td>登录</td>"));
    }

    void showcase_preview_frame_is_sandboxed()
    {
        Browser b(*m_console);
        b.login();
        const QString html = u"<html><body><p style=\"color:red\">案例</p></body></html>"_qs;
        HttpReply r =
            b.post(u"/content/preview"_qs,
                   {{u"csrf"_qs, b.csrf()}, {u"file"_qs, u"pic_show.html"_qs}, {u"text"_qs, html}});
        QCOMPARE(r.status, 200);
        QVERIFY(text(r).contains(u"<iframe src=\"/content/frame?draft=1\" sandbox"));
        // The frame asks for the draft that the preview has just received, which the console keeps
        // for this session. Nothing was saved, yet the reply is the posted HTML, character for
        // character and unescaped.
        r = b.get(u"/content/frame?draft=1"_qs);
        QCOMPARE(text(r), html);
        const QByteArray csp = r.header("Content-Security-Policy");
        // The HTML is shown as it is, so the policy has to hold it back: sandbox cuts the frame
        // off from the console, and since no script-src is given, scripts fall under default-src
        // 'none' and do not load.
        QVERIFY(csp.startsWith("sandbox;"));
        QVERIFY(!csp.contains("script-src"));
        QVERIFY(csp.contains("default-src 'none'"));
    }

    // Uploads as a browser's form sends them (multipart), through the token check, to the
    // folder the service serves; and back to the console as its list shows them.
    void picture_upload_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("token"); // "good", "none", "wrong"
        QTest::addColumn<int>("files");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("stored"); // the file in pictures/
        QTest::addColumn<QString>("says");
        // The length is given because the header contains NUL bytes, at which a plain C string
        // would end. Sixteen bytes and the four letters of rest make 20, the size the two rows
        // about the limit calculate with.
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest";
        const qint64 big = 1 << 20;
        QTest::newRow("png by its file name") << png << "logo.png"
                                              << ""
                                              << "good" << 1 << big << 200 << "logo.png"
                                              << "已上传 logo.png";
        // The name in the form replaces the file name but brings no extension; .png is added to
        // it. The same file name without a given name is refused in a later row, because of its
        // space.
        QTest::newRow("the name given") << png << "IMG 0001.PNG"
                                        << "banner"
                                        << "good" << 1 << big << 200 << "banner.png"
                                        << "已上传 banner.png";
        // Some browsers send the whole path. Only the part after the last backslash is used, so
        // the Chinese folder name does not matter.
        QTest::newRow("a file name from a Windows folder")
            << png << "C:\\图片\\logo.png"
            << ""
            << "good" << 1 << big << 200 << "logo.png"
            << "已上传";
        // The limit is inclusive: 20 bytes pass with a maximum of 20, and the next row refuses
        // them with a maximum of 19.
        QTest::newRow("at the limit") << png << "a.png"
                                      << ""
                                      << "good" << 1 << qint64(png.size()) << 200 << "a.png"
                                      << "已上传";
        QTest::newRow("one byte over") << png << "a.png"
                                       << ""
                                       << "good" << 1 << qint64(png.size() - 1) << 422 << ""
                                       << "max-picture-bytes";
        // The extension claims a picture but the bytes decide: without the start of a known
        // picture format the file is refused.
        QTest::newRow("html renamed .png")
            << QByteArray("<html><script>alert(1)</script></html>") << "evil.png"
            << ""
            << "good" << 1 << big << 422 << ""
            << "不是 PNG";
        QTest::newRow("a name outside the set") << png << "IMG 0001.PNG"
                                                << ""
                                                << "good" << 1 << big << 422 << ""
                                                << "名称只能";
        QTest::newRow("no token") << png << "logo.png"
                                  << ""
                                  << "none" << 1 << big << 403 << ""
                                  << "安全令牌";
        QTest::newRow("another session's token") << png << "logo.png"
                                                 << ""
                                                 << "wrong" << 1 << big << 403 << ""
                                                 << "安全令牌";
        QTest::newRow("two files") << png << "logo.png"
                                   << ""
                                   << "good" << 2 << big << 400 << ""
                                   << "未上传";
        QTest::newRow("no file") << png << "logo.png"
                                 << ""
                                 << "good" << 0 << big << 400 << ""
                                 << "未上传";
    }
    void picture_upload()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, filename);
        QFETCH(QString, name);
        QFETCH(QString, token);
        QFETCH(int, files);
        QFETCH(qint64, max);
        QFETCH(int, status);
        QFETCH(QString, stored);
        QFETCH(QString, says);
        QTemporaryDir dir;
        ConsoleConfig c = config();
        c.content_dir = dir.path();
        c.max_picture_bytes = max;
        int saved = 0;
        c.content_saved = [&saved](const QString&, const QString&) { ++saved; };
        Console console(*m_store, c);
        Browser b(console);
        b.login();
        // A second session on the same Console, needed for the row with a token that is genuine
        // but belongs to somebody else.
        Browser other(console);
        other.login();
        const QString csrf = token == u"good"    ? b.csrf()
                             : token == u"wrong" ? other.csrf()
                                                 : u""_qs;
        const QByteArray boundary = "----WebKitFormBoundaryq1w2e3";
        // One part of the multipart body: the boundary line, the header, an empty line, then the
        // data and a line end. The parser must return the data without that last CR LF; the
        // comparison of the picture's bytes at the end would notice it.
        auto part = [&](const QByteArray& head, const QByteArray& data) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" +
                   data + "\r\n";
        };
        QByteArray body;
        // For the row without a token the whole part is left out, so the console sees a form
        // lacking the field and not one with an empty value.
        if (!csrf.isEmpty())
            body += part("name=\"csrf\"", csrf.toLatin1());
        for (int i = 0; i < files; ++i)
            body += part("name=\"file\"; filename=\"" + filename.toUtf8() +
                             "\"\r\nContent-Type: image/png",
                         bytes);
        body += part("name=\"name\"", name.toUtf8()) + "--" + boundary + "--\r\n";
        const HttpReply r = b.send("POST", u"/pictures/upload"_qs, body,
                                   "multipart/form-data; boundary=" + boundary);
        QCOMPARE(r.status, status);
        QVERIFY2(text(r).contains(says), qPrintable(text(r)));
        // A folder that does not exist lists as empty, so a refused upload passes whether or not
        // pictures was created.
        const QStringList on_disk = QDir(dir.filePath(u"pictures"_qs)).entryList(QDir::Files);
        QCOMPARE(on_disk, stored.isEmpty() ? QStringList() : QStringList{stored});
        QCOMPARE(saved, stored.isEmpty() ? 0 : 1);
        if (stored.isEmpty())
            return;
        const QString list = text(b.get(u"/pictures"_qs));
        QVERIFY(
            list.contains(QStringLiteral("<img src=\"/pictures/%1\" alt=\"图片 %1\"").arg(stored)));
        const HttpReply shown = b.get(u"/pictures/"_qs + stored);
        QCOMPARE(shown.status, 200);
        QCOMPARE(shown.content_type, QByteArray("image/png"));
        QCOMPARE(shown.header("X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(shown.body, bytes);
        // And removed, with the token like every change.
        QCOMPARE(b.post(u"/pictures/delete"_qs, {{u"name"_qs, stored}}).status, 403);
        const HttpReply gone =
            b.post(u"/pictures/delete"_qs, {{u"csrf"_qs, b.csrf()}, {u"name"_qs, stored}});
        QCOMPARE(gone.status, 200);
        QVERIFY(QDir(dir.filePath(u"pictures"_qs)).isEmpty());
        QCOMPARE(b.get(u"/pictures/"_qs + stored).status, 404);
        // A name that leads out of the pictures folder is answered like one that does not exist,
        // even with a valid token.
        QCOMPARE(b.post(u"/pictures/delete"_qs,
                        {{u"csrf"_qs, b.csrf()}, {u"name"_qs, u"../list.txt"_qs}})
                     .status,
                 404);
    }
};

// Runs the tests with a QCoreApplication, so they need no display. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAdminConsole)
#include "tst_admin_console.moc"
