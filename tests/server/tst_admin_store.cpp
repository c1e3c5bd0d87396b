// The console's data on both engines: the orders' filters and pages, changes with their
// history, the counts, the accounts with their sessions, the operation log, the content
// versions; and the migrations that made PostgreSQL's texts text and the one password an
// account.
#include "admin/auth.h"
#include "admin/console.h"
#include "admin/console_data.h"
#include "admin/content_versions.h"
#include "pg_cluster.h"
#include "store/store.h"
#include "store_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <future>
#include <map>

using velmora::server::HttpReply;
using velmora::server::HttpRequest;
using velmora::server::Store;
using namespace velmora::server::admin;

namespace {

// 2026-12-24 10:00 UTC, and the orders an hour apart before it.
constexpr qint64 kNow = 1'798'106'400'000;
constexpr qint64 kHour = 3'600'000;

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestAdminStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Null until initTestCase() has run, so fresh() can serve PostgreSQL rows only after it.
    std::unique_ptr<PgCluster> m_pg;
    // Counted up before use, so the first SQLite file is db1.sqlite and no two rows share a file.
    int m_files = 0;

    // For SQLite this only names a path in the temporary folder; the Store opened on it makes the
    // file.
    QString fresh(const QString& engine)
    {
        if (engine == u"postgresql")
            return m_pg->fresh_database();
        return m_dir.path() + QStringLiteral("/db%1.sqlite").arg(++m_files);
    }

    // A database with the schema, as serve makes it before the console opens its own.
    QString migrated(const QString& engine)
    {
        const QString db = fresh(engine);
        Store store(db);
        return db;
    }

    QString fresh_folder()
    {
        const QString dir = m_dir.path() + QStringLiteral("/content%1").arg(++m_files);
        QDir().mkpath(dir);
        return dir;
    }

    // Orders: keyword, site, mail, server; the first is the oldest.
    static void add_orders(Store& store, const QList<QStringList>& rows)
    {
        // The last order falls one hour before kNow: four rows give orders at 4, 3, 2 and 1 hours
        // before.
        qint64 at = kNow - kHour * rows.size();
        int n = 0;
        for (const QStringList& r : rows) {
            velmora::server::Order o;
            o.keyword = r[0];
            o.site = r[1];
            o.mail = r[2];
            o.server_name = r[3];
            o.peer = u"192.0.2.7"_qs;
            // Each order has its own install, so the same code can be set and redeemed again for
            // the next row.
            o.install_id = QStringLiteral("id%1").arg(++n);
            // The code has to be there before it can be redeemed. It runs for an hour from the
            // moment the order is made, so it is still valid on the next line.
            test_store::set_code(store, o.install_id, u"ABCDEF"_qs, at, at + kHour);
            // A failed check returns from this helper only; the calling test runs on, already
            // marked as failed.
            QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, at + kHour, o, at));
            at += kHour;
        }
    }

    // n orders k1 to kn, alike but for their keywords.
    static void add_plain_orders(Store& store, int n)
    {
        QList<QStringList> rows;
        for (int i = 1; i <= n; ++i)
            rows << QStringList{QStringLiteral("k%1").arg(i), u"s"_qs, u"m"_qs, u"A"_qs};
        add_orders(store, rows);
    }

    // Reduces a page to its keywords in the order found, so one comparison checks both which
    // orders match and how they are sorted.
    static QStringList keywords(const OrderPage& p)
    {
        QStringList out;
        for (const WorkedOrder& o : p.rows)
            out << o.order.keyword;
        return out;
    }

private slots:
    // Qt Test runs this once before the tests and runs none of them if it fails, so the tests need
    // not check the cluster again.
    void initTestCase()
    {
        m_pg = std::make_unique<PgCluster>();
        if (!m_pg->running)
            QFAIL(qPrintable(m_pg->error));
    }
    // Ends the cluster after the last test instead of leaving it to the destruction of the test
    // object.
    void cleanupTestCase() { m_pg.reset(); }

    // Qt Test does not run a slot whose name ends in _data as a test, so this one can be shared by
    // the data functions below.
    void engines_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << u"sqlite"_qs;
        QTest::newRow("postgresql") << u"postgresql"_qs;
    }

    // Qt Test finds the rows of a test by its name with _data added, hence one such forwarder for
    // each test that runs on both engines.
    void orders_are_found_data() { engines_data(); }
    void orders_are_found()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        Store store(db);
        // The rows are picked so that each filter tells them apart: "%" and "_" are each in one
        // keyword only, one mail has capitals, and the servers alternate. They get the ids 1 to 4
        // in this order.
        add_orders(store, {{u"北京搬家"_qs, u"http://a.example"_qs, u"1@qq.com"_qs, u"A"_qs},
                           {u"50% off"_qs, u"http://b.example"_qs, u"Boss@QQ.com"_qs, u"B"_qs},
                           {u"上海_装修"_qs, u"http://c.example"_qs, u"3@qq.com"_qs, u"A"_qs},
                           {u"北京装修"_qs, u"http://d.example"_qs, u"4@qq.com"_qs, u"B"_qs}});
        const auto c = open_console_store(db);
        auto find = [&c](OrderQuery q) { return keywords(c->find_orders(q)); };
        OrderQuery q;
        // An empty query filters nothing and gives the newest order first, the reverse of the
        // order they were added in.
        QCOMPARE(find(q),
                 (QStringList{u"北京装修"_qs, u"上海_装修"_qs, u"50% off"_qs, u"北京搬家"_qs}));
        q.text = u"北京"_qs;
        QCOMPARE(find(q), (QStringList{u"北京装修"_qs, u"北京搬家"_qs}));
        q.text = u"boss@qq"_qs; // in the mail, letters of either case
        QCOMPARE(find(q), QStringList{u"50% off"_qs});
        q.text = u"c.example"_qs; // in the site
        QCOMPARE(find(q), QStringList{u"上海_装修"_qs});
        // The wildcards of LIKE are text like any other.
        q.text = u"%"_qs;
        // Taken as a wildcard, "%" would match all four orders.
        QCOMPARE(find(q), QStringList{u"50% off"_qs});
        // As a wildcard this would stand for any one character and again match all four.
        q.text = u"_"_qs;
        QCOMPARE(find(q), QStringList{u"上海_装修"_qs});
        // The quote must stay part of the searched text. No order contains this text, so nothing
        // is found; if it ended the SQL literal, the condition after it would let orders through.
        q.text = u"' OR 1=1 --"_qs;
        QCOMPARE(find(q), QStringList());
        // Clears the text filter, which would otherwise still narrow the next search.
        q = {};
        q.server = u"B"_qs;
        QCOMPARE(find(q), (QStringList{u"北京装修"_qs, u"50% off"_qs}));
        // Created from 2 h before now (inclusive) to 1 h before (exclusive).
        q = {};
        // The orders lie 4, 3, 2 and 1 hours before kNow. The third is exactly on the lower bound
        // and is kept; the fourth is exactly on the upper bound and is left out.
        q.from_ms = kNow - 2 * kHour;
        q.until_ms = kNow - kHour;
        QCOMPARE(find(q), QStringList{u"上海_装修"_qs});
        // Pages of two; the total counts all pages.
        q = {};
        q.limit = 2;
        // Skips the two newest, ids 4 and 3, so the page holds ids 2 and 1.
        q.offset = 2;
        const OrderPage page = c->find_orders(q);
        QCOMPARE(page.total, 4);
        QCOMPARE(keywords(page), (QStringList{u"50% off"_qs, u"北京搬家"_qs}));

        // Id 2 is "50% off", the second order added. The change comes after the searches above.
        QVERIFY(c->change_order({2, u"rejected"_qs, u"广告"_qs, u"console 127.0.0.1"_qs, kNow}));
        q = {};
        q.status = u"rejected"_qs;
        QCOMPARE(find(q), QStringList{u"50% off"_qs});
        // The three orders nobody has changed count as "new", though no status was ever set on
        // them.
        q.status = u"new"_qs;
        QCOMPARE(c->find_orders(q).total, 3);
        // Comparing the lists also fixes the order of the pairs, not just the numbers.
        QCOMPARE(c->orders_by_status(),
                 (std::vector<std::pair<QString, qint64>>{{u"new"_qs, 3}, {u"rejected"_qs, 1}}));
        QCOMPARE(c->orders_by_server(),
                 (std::vector<std::pair<QString, qint64>>{{u"A"_qs, 2}, {u"B"_qs, 2}}));
    }

    void changes_keep_their_history_data() { engines_data(); }
    void changes_keep_their_history()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        Store store(db);
        add_orders(store,
                   {{u"k"_qs, u"s"_qs, u"m"_qs, u"A"_qs}, {u"k2"_qs, u"s"_qs, u"m"_qs, u"A"_qs}});
        const auto c = open_console_store(db);
        // An order without any change reads as "new" with an empty time of change.
        QCOMPARE(c->order(1)->status, u"new"_qs);
        QVERIFY(c->order(1)->changed_at.isEmpty());
        QVERIFY(c->change_order({1, u"contacted"_qs, u"第一次"_qs, u"console 10.0.0.1"_qs, kNow}));
        // A second change to the same order, one second later. Its note holds markup, which has to
        // come back exactly as given.
        QVERIFY(c->change_order({1, u"done"_qs, u"<b>签约</b>"_qs, u"cli alice"_qs, kNow + 1000}));
        // An unknown id is reported by the return value, and the check of history(99) below shows
        // that it leaves no entry.
        QVERIFY(!c->change_order({99, u"done"_qs, QString(), u"cli alice"_qs, kNow}));
        // The order carries its latest change only; the earlier one is found in the history.
        const WorkedOrder o = *c->order(1);
        QCOMPARE(o.status, u"done"_qs);
        QCOMPARE(o.note, u"<b>签约</b>"_qs);
        QCOMPARE(o.changed_by, u"cli alice"_qs);
        QCOMPARE(o.changed_at, velmora::server::iso_time(kNow + 1000));
        QCOMPARE(o.order.keyword, u"k"_qs);
        const auto h = c->history(1);
        // A failed comparison ends the test here, so the indexes below are valid. Entries run from
        // the oldest to the newest.
        QCOMPARE(h.size(), size_t(2));
        QCOMPARE(h[0].by, u"console 10.0.0.1"_qs);
        QCOMPARE(h[0].status, u"contacted"_qs);
        QCOMPARE(h[0].note, u"第一次"_qs);
        QCOMPARE(h[1].at, velmora::server::iso_time(kNow + 1000));
        // An order without changes and an id without an order both give an empty history; only
        // order() tells the two apart.
        QVERIFY(c->history(2).empty());
        QVERIFY(c->history(99).empty());
        QVERIFY(!c->order(99));
        // The service's own reads see the same orders.
        QCOMPARE(store.orders().size(), size_t(2));
    }

    void daily_counts_and_password_data() { engines_data(); }
    void daily_counts_and_password()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        Store store(db);
        add_orders(store,
                   {{u"a"_qs, u"s"_qs, u"m"_qs, u"A"_qs}, {u"b"_qs, u"s"_qs, u"m"_qs, u"A"_qs}});
        const auto c = open_console_store(db);
        const QDate today = QDateTime::fromMSecsSinceEpoch(kNow).date();
        const auto days = c->daily(today.addDays(-29), today, QTimeZone::systemTimeZone());
        QCOMPARE(days.size(), size_t(30));
        QCOMPARE(days.front().day, today.addDays(-29));
        qint64 orders = 0;
        for (const DayCounts& d : days)
            orders += d.orders;
        QCOMPARE(orders, 2);
        // The store's own counts of the day, as it writes them.
        std::promise<bool> counted;
        store.count_day_then(QLatin1String(velmora::server::kDayRefusals), 3, kNow,
                             [&counted](bool ok, std::exception_ptr) { counted.set_value(ok); });
        QVERIFY(counted.get_future().get());
        const DayCounts last =
            c->daily(today.addDays(-1), today, QTimeZone::systemTimeZone()).back();
        QCOMPARE(last.day, today);
        QCOMPARE(last.refusals, 3);

        QCOMPARE(c->replaced_nul_characters(), 0);
    }

    // Names are unique; a password change and a disabling end every session of that account
    // and no other, in the same commit; a second connection (another server on the same
    // store) sees it all.
    void accounts_and_their_sessions_data() { engines_data(); }
    void accounts_and_their_sessions()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const auto c = open_console_store(db);
        const auto other = open_console_store(db);
        QVERIFY(c->accounts().empty());
        QVERIFY(
            c->add_account({u"amy"_qs, u"admin"_qs, u"$argon2id$a"_qs, false, {}, {}, {}}, kNow));
        QVERIFY(
            c->add_account({u"bo"_qs, u"staff"_qs, u"$argon2id$b"_qs, false, {}, {}, {}}, kNow));
        QVERIFY(
            !c->add_account({u"bo"_qs, u"admin"_qs, u"$argon2id$x"_qs, false, {}, {}, {}}, kNow));
        QCOMPARE(other->account(u"bo"_qs)->role, u"staff"_qs); // the first one stays
        QCOMPARE(other->account(u"bo"_qs)->password_hash, u"$argon2id$b"_qs);
        QCOMPARE(other->accounts().size(), size_t(2));
        QVERIFY(!other->account(u"nobody"_qs));

        auto open = [&c](const char* hash, const QString& who) {
            c->add_session({QByteArray(hash), who, {}, u"192.0.2.9"_qs, kNow, kNow});
        };
        open("a1", u"amy"_qs);
        open("b1", u"bo"_qs);
        open("b2", u"bo"_qs);
        const std::optional<StoredSession> found = other->session("b1");
        QVERIFY(found);
        QCOMPARE(found->account, u"bo"_qs);
        QCOMPARE(found->role, u"staff"_qs);
        QCOMPARE(found->peer, u"192.0.2.9"_qs);
        QVERIFY(!other->session("b1 "));

        // The last use only moves forward.
        c->touch_session("b1", kNow + 5000);
        c->touch_session("b1", kNow + 1000);
        QCOMPARE(other->session("b1")->last_used_ms, kNow + 5000);

        QVERIFY(c->set_account_password(u"bo"_qs, u"$argon2id$new"_qs));
        QVERIFY(!other->session("b1") && !other->session("b2"));
        QVERIFY(other->session("a1"));
        QCOMPARE(other->account(u"bo"_qs)->password_hash, u"$argon2id$new"_qs);
        QVERIFY(!c->set_account_password(u"nobody"_qs, u"x"_qs));

        open("b3", u"bo"_qs);
        QVERIFY(c->set_account_disabled(u"bo"_qs, true));
        QVERIFY(!other->session("b3"));
        QVERIFY(other->account(u"bo"_qs)->disabled);
        // A session left behind (written as the account was disabled) does not count.
        open("b4", u"bo"_qs);
        QVERIFY(!other->session("b4"));
        QVERIFY(c->set_account_disabled(u"bo"_qs, false));
        QVERIFY(!other->account(u"bo"_qs)->disabled);

        c->note_login(u"amy"_qs, u"198.51.100.4"_qs, kNow);
        QCOMPARE(other->account(u"amy"_qs)->last_login_at, velmora::server::iso_time(kNow));
        QCOMPARE(other->account(u"amy"_qs)->last_login_peer, u"198.51.100.4"_qs);
        c->end_session("a1");
        QVERIFY(!other->session("a1"));
    }

    // Expired sessions go, and of the rest only the most recently used stay: a flood of
    // logins cannot grow the table without end.
    void sessions_are_bounded_data() { engines_data(); }
    void sessions_are_bounded()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const auto c = open_console_store(db);
        QVERIFY(c->add_account({u"amy"_qs, u"admin"_qs, u"h"_qs, false, {}, {}, {}}, kNow));
        SessionLimits lim;
        lim.max_sessions = 3;
        lim.idle_ms = 10 * 60'000;
        SessionStore sessions(*c, lim);
        const qint64 minute = 60'000;
        const Session first = sessions.open(u"amy"_qs, u"admin"_qs, u"p"_qs, kNow);
        const Session second = sessions.open(u"amy"_qs, u"admin"_qs, u"p"_qs, kNow + minute);
        sessions.open(u"amy"_qs, u"admin"_qs, u"p"_qs, kNow + 2 * minute);
        QVERIFY(sessions.find(first.id, kNow + 3 * minute)); // used: now the newest
        const Session fourth = sessions.open(u"amy"_qs, u"admin"_qs, u"p"_qs, kNow + 4 * minute);
        QVERIFY(!sessions.find(second.id, kNow + 5 * minute));
        QVERIFY(sessions.find(first.id, kNow + 5 * minute));
        QVERIFY(sessions.find(fourth.id, kNow + 5 * minute));
        QVERIFY(!sessions.find(QByteArray(), kNow + 5 * minute));
        QCOMPARE(c->sessions().size(), size_t(3));
        // Only the hash of the token is kept, never the token itself.
        for (const StoredSession& st : c->sessions())
            QVERIFY(st.token_hash != first.id && st.token_hash != fourth.id);
        QVERIFY(c->session(session_token_hash(fourth.id)));
        // Idle past its time: gone at the next login, whoever logs in.
        sessions.open(u"amy"_qs, u"admin"_qs, u"p"_qs, kNow + 16 * minute);
        QCOMPARE(c->sessions().size(), size_t(1));
    }

    // A session outlives the server that made it (a new SessionStore on the same store), and
    // another server on the store finds it too; its form token is the same everywhere.
    void sessions_outlive_the_server_data() { engines_data(); }
    void sessions_outlive_the_server()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        Session s;
        {
            const auto c = open_console_store(db);
            QVERIFY(c->add_account({u"bo"_qs, u"staff"_qs, u"h"_qs, false, {}, {}, {}}, kNow));
            SessionStore sessions(*c);
            s = sessions.open(u"bo"_qs, u"staff"_qs, u"192.0.2.1"_qs, kNow);
        }
        const auto c = open_console_store(db);
        SessionStore sessions(*c);
        const std::optional<Session> found = sessions.find(s.id, kNow + 1000);
        QVERIFY(found);
        QCOMPARE(found->account, u"bo"_qs);
        QVERIFY(!found->is_admin());
        QCOMPARE(found->csrf, s.csrf);
        QVERIFY(s.csrf != s.id && s.csrf != session_token_hash(s.id));
        sessions.close(s.id);
        QVERIFY(!SessionStore(*open_console_store(db)).find(s.id, kNow + 2000));
    }

    // Two servers' consoles on one store: a login on one is a session on the other, and a
    // logout on the other ends it on both.
    void consoles_share_their_sessions_data() { engines_data(); }
    void consoles_share_their_sessions()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const auto a_store = open_console_store(db);
        const auto b_store = open_console_store(db);
        a_store->add_account(
            {u"amy"_qs, u"staff"_qs, hash_password(u"amy's password"_qs), false, {}, {}, {}}, kNow);
        ConsoleConfig config;
        config.quiet = true;
        Console a(*a_store, config), b(*b_store, config);
        auto send = [](Console& c, const char* method, const char* path, const QByteArray& body,
                       const QByteArray& cookie) {
            HttpRequest req;
            req.method = method;
            req.path = path;
            req.body = body;
            req.cookie = cookie;
            req.peer = u"192.0.2.3"_qs;
            req.content_type = "application/x-www-form-urlencoded";
            return c.respond(req);
        };
        const QByteArray set =
            send(a, "POST", "/login", "username=amy&password=amy%27s+password", {})
                .header("Set-Cookie");
        const QByteArray cookie = set.left(set.indexOf(';'));
        QVERIFY(!cookie.isEmpty());
        const HttpReply page = send(b, "GET", "/orders", {}, cookie);
        QCOMPARE(page.status, 200);
        const QRegularExpressionMatch m =
            QRegularExpression(u"name=\"csrf\" value=\"([0-9a-f]+)\""_qs)
                .match(QString::fromUtf8(page.body));
        QVERIFY(m.hasMatch());
        QCOMPARE(send(b, "POST", "/logout", "csrf=" + m.captured(1).toLatin1(), cookie).status,
                 303);
        QCOMPARE(send(a, "GET", "/orders", {}, cookie).status, 303);
        // Both servers wrote to the one log.
        QStringList kinds;
        for (const AuditEntry& e : a_store->audit({}))
            kinds << e.kind;
        QCOMPARE(kinds, (QStringList{u"logout"_qs, u"login"_qs}));
    }

    // Using a session moves its idle time on, but a page load writes the last use only when
    // the stored one is a minute old: most loads are one read.
    void the_last_use_is_written_now_and_then_data() { engines_data(); }
    void the_last_use_is_written_now_and_then()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const auto c = open_console_store(db);
        QVERIFY(c->add_account({u"bo"_qs, u"staff"_qs, u"h"_qs, false, {}, {}, {}}, kNow));
        SessionLimits lim; // 30 minutes idle, a write a minute at most
        SessionStore sessions(*c, lim);
        const Session s = sessions.open(u"bo"_qs, u"staff"_qs, u"p"_qs, kNow);
        const QByteArray hash = session_token_hash(s.id);
        const qint64 minute = 60'000;
        QVERIFY(sessions.find(s.id, kNow + minute / 2));
        QCOMPARE(c->session(hash)->last_used_ms, kNow);
        QVERIFY(sessions.find(s.id, kNow + 2 * minute));
        QCOMPARE(c->session(hash)->last_used_ms, kNow + 2 * minute);
        // Idle 29 minutes since that write: alive; 30: gone, and gone from the store.
        QVERIFY(sessions.find(s.id, kNow + 31 * minute));
        QVERIFY(!sessions.find(s.id, kNow + 61 * minute));
        QVERIFY(!c->session(hash));
    }

    // A store of schema 8 with the one console password: the upgrade makes it the account
    // admin, with the same hash, so that the same password logs in.
    void upgrade_keeps_the_password_as_admin_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("with_password");
        QTest::newRow("sqlite") << u"sqlite"_qs << true;
        QTest::newRow("postgresql") << u"postgresql"_qs << true;
        QTest::newRow("sqlite, no password") << u"sqlite"_qs << false;
        QTest::newRow("postgresql, no password") << u"postgresql"_qs << false;
    }
    void upgrade_keeps_the_password_as_admin()
    {
        QFETCH(QString, engine);
        QFETCH(bool, with_password);
        const QString db = migrated(engine);
        // Back to schema 8, as that server left it.
        std::string back = "DROP TABLE console_accounts; DROP TABLE console_sessions;"
                           " DROP TABLE audit_log; DROP TABLE notify_progress; DROP TABLE blocks;"
                           " ALTER TABLE orders DROP COLUMN assigned_to;"
                           " ALTER TABLE orders DROP COLUMN hidden;"
                           " ALTER TABLE order_history DROP COLUMN detail;"
                           " UPDATE schema_version SET version = 8;";
        if (with_password)
            back += "INSERT INTO console_login (id, password_hash, set_at, set_by) VALUES"
                    " (1, '$argon2id$old', '2026-01-02T03:04:05.000Z', 'cli root');";
        if (engine == u"postgresql") {
            // And the shared store's order functions and spread day counts undone.
            back += "DROP FUNCTION velmora_redeem; DROP FUNCTION velmora_issue_code;"
                    " DROP FUNCTION velmora_add_code; DROP FUNCTION velmora_charge;"
                    " DROP FUNCTION velmora_full; DROP FUNCTION velmora_count_day;"
                    " CREATE INDEX codes_by_install ON codes (install_id, id);"
                    " DROP VIEW daily_counts;"
                    " ALTER TABLE daily_count_parts DROP CONSTRAINT daily_count_parts_pkey;"
                    " ALTER TABLE daily_count_parts DROP COLUMN part;"
                    " ALTER TABLE daily_count_parts RENAME TO daily_counts;"
                    " ALTER TABLE daily_counts ADD CONSTRAINT daily_counts_pkey"
                    " PRIMARY KEY (day, kind);";
            QVERIFY(PgCluster::exec(db, back));
        } else {
            sqlite3* h = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &h), SQLITE_OK);
            QCOMPARE(sqlite3_exec(h, back.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(h);
        }
        const auto [from, to] = Store::migrate(db);
        QCOMPARE(from, 8);
        QCOMPARE(to, velmora::server::kSchemaVersion);
        const auto c = open_console_store(db);
        const std::vector<Account> all = c->accounts();
        QCOMPARE(all.size(), size_t(with_password ? 1 : 0));
        if (!with_password)
            return;
        QCOMPARE(all[0].name, u"admin"_qs);
        QCOMPARE(all[0].role, u"admin"_qs);
        QCOMPARE(all[0].password_hash, u"$argon2id$old"_qs);
        QVERIFY(!all[0].disabled);
        QCOMPARE(all[0].last_login_at, QString());
    }

    // Each key sorts both ways; equal keys keep the order of their numbers, in the same
    // direction; texts compare by their bytes on both engines ("B" before "a"); a key the
    // store does not know sorts by time and never reaches the SQL.
    void orders_sort_with_ties_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("sort");
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<QList<qint64>>("ids");
        struct Case {
            const char* sort;
            bool ascending;
            QList<qint64> ids;
        };
        const Case cases[] = {
            {"time", false, {5, 4, 3, 2, 1}},
            {"time", true, {1, 2, 3, 4, 5}},
            {"number", true, {1, 2, 3, 4, 5}},
            {"number", false, {5, 4, 3, 2, 1}},
            {"keyword", true, {5, 2, 1, 3, 4}},
            {"keyword", false, {4, 3, 1, 2, 5}},
            {"status", true, {2, 4, 3, 1, 5}}, // new, new, contacted, done, rejected
            {"status", false, {5, 1, 3, 4, 2}},
            {"changed", true, {2, 4, 5, 3, 1}}, // never changed first
            {"changed", false, {1, 3, 5, 4, 2}},
            {"keyword; DROP TABLE orders", false, {5, 4, 3, 2, 1}},
        };
        for (const char* engine : {"sqlite", "postgresql"})
            for (const Case& c : cases)
                QTest::addRow("%s %s %s", engine, c.sort, c.ascending ? "asc" : "desc")
                    << QString::fromLatin1(engine) << QString::fromLatin1(c.sort) << c.ascending
                    << c.ids;
    }
    void orders_sort_with_ties()
    {
        QFETCH(QString, engine);
        QFETCH(QString, sort);
        QFETCH(bool, ascending);
        QFETCH(QList<qint64>, ids);
        const QString db = fresh(engine);
        Store store(db);
        add_orders(store, {{u"b"_qs, u"s"_qs, u"m"_qs, u"A"_qs},
                           {u"a"_qs, u"s"_qs, u"m"_qs, u"A"_qs},
                           {u"b"_qs, u"s"_qs, u"m"_qs, u"A"_qs},
                           {u"c"_qs, u"s"_qs, u"m"_qs, u"A"_qs},
                           {u"B"_qs, u"s"_qs, u"m"_qs, u"A"_qs}});
        const auto c = open_console_store(db);
        QVERIFY(c->change_order({5, u"rejected"_qs, {}, u"cli a"_qs, kNow}));
        QVERIFY(c->change_order({3, u"contacted"_qs, {}, u"cli a"_qs, kNow + 1000}));
        QVERIFY(c->change_order({1, u"done"_qs, {}, u"cli a"_qs, kNow + 2000}));
        OrderQuery q;
        q.sort = sort;
        q.ascending = ascending;
        QList<qint64> got;
        for (const WorkedOrder& o : c->find_orders(q).rows)
            got << o.order.id;
        QCOMPARE(got, ids);
        // A page further on goes on in the same order.
        q.offset = 2;
        q.limit = 2;
        QCOMPARE(c->find_orders(q).rows.front().order.id, ids[2]);
    }

    // A batch changes every order it names that exists, each with a row of its history and
    // one of the operation log; assigned and hidden orders are found by the filters, and the
    // hidden ones are left out of the list and the day's counts, not deleted.
    void batches_change_assign_and_hide_data() { engines_data(); }
    void batches_change_assign_and_hide()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        Store store(db);
        add_plain_orders(store, 4);
        const auto c = open_console_store(db);
        QVERIFY(c->change_order({1, u"new"_qs, u"老客户"_qs, u"cli a"_qs, kNow}));
        auto batch = [&c](std::vector<qint64> ids, BatchAction action, const QString& value) {
            OrderBatch b;
            b.ids = std::move(ids);
            b.action = action;
            b.value = value;
            b.changed_by = u"console amy 192.0.2.9"_qs;
            b.account = u"amy"_qs;
            b.peer = u"192.0.2.9"_qs;
            b.now_ms = kNow + kHour;
            return c->change_orders(b);
        };
        QCOMPARE(batch({1, 3, 99}, BatchAction::status, u"contacted"_qs), 2);
        QCOMPARE(c->order(1)->status, u"contacted"_qs);
        QCOMPARE(c->order(1)->note, u"老客户"_qs);
        QCOMPARE(c->order(2)->status, u"new"_qs);
        QCOMPARE(c->order(3)->changed_by, u"console amy 192.0.2.9"_qs);
        QCOMPARE(c->order(3)->changed_at, velmora::server::iso_time(kNow + kHour));
        QCOMPARE(batch({1, 2}, BatchAction::note, u"再联系"_qs), 2);
        QCOMPARE(c->order(1)->note, u"老客户；再联系"_qs);
        QCOMPARE(c->order(2)->note, u"再联系"_qs);
        QCOMPARE(batch({2, 3}, BatchAction::assign, u"amy"_qs), 2);
        QCOMPARE(batch({4}, BatchAction::hide, {}), 1);

        auto ids = [&c](OrderQuery q) {
            QList<qint64> out;
            for (const WorkedOrder& o : c->find_orders(q).rows)
                out << o.order.id;
            return out;
        };
        OrderQuery q;
        q.assigned = u"amy"_qs;
        QCOMPARE(ids(q), (QList<qint64>{3, 2}));
        q.assigned = u"' OR 1=1 --"_qs;
        QCOMPARE(ids(q), QList<qint64>());
        q = {};
        QCOMPARE(ids(q), (QList<qint64>{3, 2, 1}));
        QCOMPARE(c->find_orders(q).total, 3);
        q.with_hidden = true;
        QCOMPARE(ids(q), (QList<qint64>{4, 3, 2, 1}));
        QVERIFY(c->order(4)->hidden);
        const QDate today = QDateTime::fromMSecsSinceEpoch(kNow).date();
        qint64 counted = 0;
        for (const DayCounts& d : c->daily(today.addDays(-2), today, QTimeZone::utc()))
            counted += d.orders;
        QCOMPARE(counted, 3);

        QCOMPARE(batch({4}, BatchAction::show, {}), 1);
        QCOMPARE(batch({3}, BatchAction::assign, {}), 1);
        QVERIFY(!c->order(4)->hidden);
        QCOMPARE(c->order(3)->assigned_to, QString());
        QCOMPARE(c->order(2)->assigned_to, u"amy"_qs);
        // Each change one row of the order's history, saying what it did.
        QStringList details;
        for (const HistoryEntry& h : c->history(3))
            details << h.status + u' ' + h.detail;
        QCOMPARE(details, (QStringList{u"contacted "_qs, u"contacted assigned amy"_qs,
                                       u"contacted unassigned"_qs}));
        details.clear();
        for (const HistoryEntry& h : c->history(4))
            details << h.detail;
        QCOMPARE(details, (QStringList{u"hidden"_qs, u"shown"_qs}));
        // And one line of the operation log each, with who and from where.
        AuditQuery aq;
        aq.kind = u"order"_qs;
        const std::vector<AuditEntry> log = c->audit(aq);
        QCOMPARE(log.size(), size_t(2 + 2 + 2 + 1 + 1 + 1));
        QCOMPARE(log.back().subject, u"1"_qs);
        QCOMPARE(log.back().detail, u"status contacted"_qs);
        QCOMPARE(log.back().account, u"amy"_qs);
        QCOMPARE(log.back().peer, u"192.0.2.9"_qs);
        QCOMPARE(log.front().detail, u"unassigned"_qs);
        // A note is added only where the whole stays within the bound; the rest is left.
        QVERIFY(c->change_order({2, u"new"_qs, QString(kMaxNote - 3, u'x'), u"cli a"_qs, kNow}));
        QCOMPARE(batch({1, 2}, BatchAction::note, u"再联系"_qs), 1);
        QCOMPARE(c->order(2)->note, QString(kMaxNote - 3, u'x'));
        QCOMPARE(batch({2}, BatchAction::note, u"再联"_qs), 1);
        QCOMPARE(c->order(2)->note.size(), kMaxNote);
    }

    // A batch that fails half-way changes nothing: no order, no history, no log line; and
    // the store works on.
    void a_failed_batch_changes_nothing_data() { engines_data(); }
    void a_failed_batch_changes_nothing()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        {
            Store store(db);
            add_plain_orders(store, 3);
        }
        // The history of order 3 cannot be written.
        if (engine == u"postgresql") {
            QVERIFY(PgCluster::exec(
                db, "CREATE FUNCTION no_three() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                    " IF NEW.order_id = 3 THEN RAISE EXCEPTION 'no'; END IF; RETURN NEW; END $$;"
                    " CREATE TRIGGER no_three AFTER INSERT ON order_history FOR EACH ROW"
                    " EXECUTE FUNCTION no_three();"));
        } else {
            sqlite3* h = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &h), SQLITE_OK);
            QCOMPARE(sqlite3_exec(h,
                                  "CREATE TRIGGER no_three AFTER INSERT ON order_history"
                                  " WHEN NEW.order_id = 3 BEGIN SELECT RAISE(ABORT, 'no'); END;",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(h);
        }
        const auto c = open_console_store(db);
        OrderBatch b;
        b.ids = {1, 2, 3};
        b.action = BatchAction::status;
        b.value = u"done"_qs;
        b.changed_by = u"console amy 192.0.2.9"_qs;
        b.account = u"amy"_qs;
        b.now_ms = kNow;
        QVERIFY_THROWS_EXCEPTION(velmora::server::StoreError, c->change_orders(b));
        QCOMPARE(c->order(1)->status, u"new"_qs);
        QVERIFY(c->history(1).empty());
        QVERIFY(c->audit({}).empty());
        b.ids = {1, 2};
        QCOMPARE(c->change_orders(b), 2);
        QCOMPARE(c->order(2)->status, u"done"_qs);
    }

    // The operation log: newest first, filtered by account, kind and time, paged.
    void audit_rows_data() { engines_data(); }
    void audit_rows()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const auto c = open_console_store(db);
        const AuditEntry lines[] = {
            {0, {}, u"amy"_qs, u"192.0.2.1"_qs, u"login"_qs, u"amy"_qs, {}},
            {0, {}, u"amy"_qs, u"192.0.2.1"_qs, u"order"_qs, u"7"_qs, u"status done; note: 好"_qs},
            {0, {}, u"bo"_qs, u"192.0.2.2"_qs, u"login-failed"_qs, u"bo"_qs, u"wrong password"_qs},
            {0, {}, u"cli root"_qs, {}, u"account-add"_qs, u"cy"_qs, u"staff"_qs},
        };
        qint64 at = kNow;
        for (const AuditEntry& e : lines)
            c->add_audit(e, at += kHour);
        auto subjects = [&db](const AuditQuery& q) {
            QStringList out;
            for (const AuditEntry& e : open_console_store(db)->audit(q))
                out << e.subject;
            return out;
        };
        AuditQuery q;
        QCOMPARE(subjects(q), (QStringList{u"cy"_qs, u"bo"_qs, u"7"_qs, u"amy"_qs}));
        const AuditEntry newest = c->audit(q).front();
        QCOMPARE(newest.at, velmora::server::iso_time(kNow + 4 * kHour));
        QCOMPARE(newest.account, u"cli root"_qs);
        QCOMPARE(newest.kind, u"account-add"_qs);
        QCOMPARE(newest.detail, u"staff"_qs);
        QCOMPARE(c->audit(q).at(2).detail, u"status done; note: 好"_qs);
        q.account = u"amy"_qs;
        QCOMPARE(subjects(q), (QStringList{u"7"_qs, u"amy"_qs}));
        q.kind = u"order"_qs;
        QCOMPARE(subjects(q), QStringList{u"7"_qs});
        q = {};
        q.account = u"' OR 1=1 --"_qs;
        QCOMPARE(subjects(q), QStringList());
        q = {};
        q.from_ms = kNow + 2 * kHour;  // inclusive
        q.until_ms = kNow + 4 * kHour; // exclusive
        QCOMPARE(subjects(q), (QStringList{u"bo"_qs, u"7"_qs}));
        q = {};
        q.limit = 2;
        q.offset = 1;
        QCOMPARE(subjects(q), (QStringList{u"bo"_qs, u"7"_qs}));
    }

    // The days of the console's zone, which are not the UTC days. The orders, usage reports
    // and code requests at 23:00, 00:00 and 01:00 UTC all came in on the morning of the 24th
    // in Shanghai. The refusals and store failures count by their UTC hours: 3 at 23:00 UTC on
    // the 23rd, 4 at 01:00 UTC on the 24th, 5 at noon on the 22nd; rows stored before the
    // hours were have none, and theirs stay on their date (2 on the 21st, 1 on the 22nd).
    void days_count_by_the_zones_days_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QList<qint64>>("orders"); // the 21st to the 24th
        QTest::addColumn<QList<qint64>>("refusals");
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            QTest::addRow("%s, UTC", engine)
                << e << u"UTC"_qs << QList<qint64>{0, 0, 1, 2} << QList<qint64>{2, 6, 3, 4};
            QTest::addRow("%s, Asia/Shanghai", engine)
                << e << u"Asia/Shanghai"_qs << QList<qint64>{0, 0, 0, 3}
                << QList<qint64>{2, 6, 0, 7};
            QTest::addRow("%s, America/St_Johns", engine)
                << e << u"America/St_Johns"_qs << QList<qint64>{0, 0, 3, 0}
                << QList<qint64>{2, 6, 7, 0};
        }
    }
    void days_count_by_the_zones_days()
    {
        QFETCH(QString, engine);
        QFETCH(QString, zone);
        QFETCH(QList<qint64>, orders);
        QFETCH(QList<qint64>, refusals);
        const QString db = fresh(engine);
        Store store(db);
        const qint64 midnight = kNow - 10 * kHour; // kNow is 10:00 UTC on the 24th
        for (int i = 0; i < 3; ++i) {
            const qint64 at = midnight + (i - 1) * kHour;
            velmora::server::Order o;
            o.keyword = o.site = o.mail = o.server_name = o.peer = u"x"_qs;
            o.install_id = QStringLiteral("id%1").arg(i);
            store.record_report(o.install_id, o.peer, at);
            test_store::set_code(store, o.install_id, u"ABCDEF"_qs, at, at + kHour);
            QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, at + kHour, o, at));
        }
        using velmora::server::hour_kind;
        const qint64 day_ms = 24 * kHour;
        struct Count {
            QString kind;
            qint64 n, at;
        };
        std::vector<Count> written;
        for (const char* k : {velmora::server::kDayRefusals, velmora::server::kDayStoreFailures}) {
            const QString kind = QLatin1String(k);
            written.insert(written.end(),
                           {
                               {kind, 2, midnight - 3 * day_ms}, // the 21st, no hours
                               {kind, 1, midnight - 2 * day_ms}, // the 22nd, no hours
                               {hour_kind(kind, midnight - 2 * day_ms + 12 * kHour), 5,
                                midnight - 2 * day_ms + 12 * kHour},
                               {hour_kind(kind, midnight - kHour), 3, midnight - kHour},
                               {hour_kind(kind, midnight + kHour), 4, midnight + kHour},
                           });
        }
        for (const Count& c : written) {
            std::promise<bool> counted;
            store.count_day_then(c.kind, c.n, c.at, [&counted](bool ok, std::exception_ptr) {
                counted.set_value(ok);
            });
            QVERIFY(counted.get_future().get());
        }
        const auto days = open_console_store(db)->daily(QDate(2026, 12, 21), QDate(2026, 12, 24),
                                                        QTimeZone(zone.toUtf8()));
        QList<qint64> got_orders, got_reports, got_codes, got_refusals, got_failures;
        for (const DayCounts& d : days) {
            got_orders << d.orders;
            got_reports << d.reports;
            got_codes << d.code_requests;
            got_refusals << d.refusals;
            got_failures << d.store_failures;
        }
        QCOMPARE(got_orders, orders);
        QCOMPARE(got_reports, orders);
        QCOMPARE(got_codes, orders);
        QCOMPARE(got_refusals, refusals);
        QCOMPARE(got_failures, refusals);
        // The store's own days stay UTC days, the hours summed into them.
        qint64 refusals_on_22nd = 0;
        for (const auto& d : store.daily_counts(u"2026-12-22"_qs, u"2026-12-22"_qs))
            if (d.kind == QLatin1String(velmora::server::kDayRefusals))
                refusals_on_22nd += d.count;
        QCOMPARE(refusals_on_22nd, 6);
    }

    // Before, the day's refusals were counted in its row and its hours both: the migration
    // takes the hours out of the day's row, whatever part of it they hold, and the console
    // counts each once.
    void refusals_of_the_day_and_its_hours_count_once_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QList<qint64>>("refusals"); // the 22nd to the 24th
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            QTest::addRow("%s, UTC", engine) << e << u"UTC"_qs << QList<qint64>{6, 3, 4};
            QTest::addRow("%s, Asia/Shanghai", engine)
                << e << u"Asia/Shanghai"_qs << QList<qint64>{6, 0, 7};
        }
    }
    void refusals_of_the_day_and_its_hours_count_once()
    {
        QFETCH(QString, engine);
        QFETCH(QString, zone);
        QFETCH(QList<qint64>, refusals);
        const QString db = migrated(engine);
        // As schema 12 left them: the 22nd had 6, 5 of them at noon; the 23rd 3, all at
        // 23:00; the 24th 4 at 01:00 (its day's row in two parts on PostgreSQL).
        const char* rows = "('2026-12-22', 'refusals', 6), ('2026-12-22', 'refusals at 12', 5),"
                           " ('2026-12-23', 'refusals', 3), ('2026-12-23', 'refusals at 23', 3),"
                           " ('2026-12-24', 'refusals at 01', 4),"
                           " ('2026-12-24', 'usage reports', 9)";
        // (and the later step's columns taken back, for it to run again)
        std::string back = "UPDATE schema_version SET version = 12;"
                           " ALTER TABLE orders DROP COLUMN assigned_to;"
                           " ALTER TABLE orders DROP COLUMN hidden;"
                           " ALTER TABLE order_history DROP COLUMN detail;";
        if (engine == u"postgresql") {
            back += std::string("INSERT INTO daily_count_parts (day, kind, count) VALUES ") + rows +
                    "; INSERT INTO daily_count_parts VALUES ('2026-12-24', 'refusals', 1, 7)";
            back += ";INSERT INTO daily_count_parts VALUES ('2026-12-24', 'refusals', 2, -3)";
            QVERIFY(PgCluster::exec(db, back));
        } else {
            back += std::string("INSERT INTO daily_counts (day, kind, count) VALUES ") + rows +
                    ", ('2026-12-24', 'refusals', 4)";
            sqlite3* h = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &h), SQLITE_OK);
            QCOMPARE(sqlite3_exec(h, back.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(h);
        }
        QCOMPARE(Store::migrate(db).second, velmora::server::kSchemaVersion);
        const auto days = open_console_store(db)->daily(QDate(2026, 12, 22), QDate(2026, 12, 24),
                                                        QTimeZone(zone.toUtf8()));
        QList<qint64> got;
        qint64 reports = 0;
        for (const DayCounts& d : days) {
            got << d.refusals;
            reports += d.reports;
        }
        QCOMPARE(got, refusals);
        QCOMPARE(reports, 9); // other kinds untouched
        Store store(db);
        std::map<QString, qint64> by_day;
        for (const auto& d : store.daily_counts(u"2026-12-22"_qs, u"2026-12-24"_qs))
            if (d.kind == QLatin1String(velmora::server::kDayRefusals))
                by_day[d.day] = d.count;
        QCOMPARE(by_day, (std::map<QString, qint64>{
                             {u"2026-12-22"_qs, 6}, {u"2026-12-23"_qs, 3}, {u"2026-12-24"_qs, 4}}));
    }

    // A store of schema 3 on PostgreSQL kept texts as bytea, NULs included: the migration
    // makes them text, a NUL becoming U+FFFD, and says how many.
    void postgresql_texts_become_text()
    {
        // There is only PostgreSQL to test here, so this test has no data function. The tables are
        // written by hand because a Store would create today's schema.
        const QString db = m_pg->fresh_database();
        QVERIFY(PgCluster::exec(
            db,
            "CREATE TABLE schema_version (version INTEGER NOT NULL);"
            "INSERT INTO schema_version VALUES (3);"
            "CREATE TABLE installs (install_id BYTEA PRIMARY KEY, first_seen BYTEA NOT NULL,"
            " last_seen BYTEA NOT NULL, count BIGINT NOT NULL, peer BYTEA NOT NULL);"
            "CREATE TABLE codes (install_id BYTEA NOT NULL, code BYTEA NOT NULL,"
            " issued_at BYTEA NOT NULL, expires_ms BIGINT NOT NULL, id BIGSERIAL PRIMARY KEY);"
            "CREATE INDEX codes_by_install ON codes (install_id, id);"
            "CREATE TABLE orders (id BIGSERIAL PRIMARY KEY, created_at BYTEA NOT NULL,"
            " keyword BYTEA NOT NULL, site BYTEA NOT NULL, mail BYTEA NOT NULL,"
            " install_id BYTEA NOT NULL, peer BYTEA NOT NULL, server_name BYTEA NOT NULL,"
            " used_code BYTEA NOT NULL DEFAULT '', next_code BYTEA NOT NULL DEFAULT '');"
            "CREATE INDEX orders_by_code ON orders (install_id, used_code);"
            "CREATE TABLE limits (key BYTEA PRIMARY KEY, window_start BIGINT NOT NULL,"
            " count BIGINT NOT NULL);"
            "INSERT INTO installs VALUES ('\\x69640078', 't', 't', 1, '1.2.3.4');"
            "INSERT INTO orders (created_at, keyword, site, mail, install_id, peer, server_name)"
            " VALUES ('2026-12-01T00:00:00.000Z', '\\x61006200'::bytea,"
            " convert_to('北京搬家', 'UTF8'), 'm', 'id', 'p', 'A');"));
        QProcess p;
        // The migration goes through the real executable, so its exit code and its printed report
        // are tested as well.
        p.start(QStringLiteral(VELMORA_SERVER_EXE), {u"migrate"_qs, u"--db"_qs, db});
        QVERIFY(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(out.contains(
                     QStringLiteral("schema version 3 -> %1").arg(velmora::server::kSchemaVersion)),
                 qPrintable(out));
        // One NUL is in the install id (69 64 00 78) and two are in the keyword (61 00 62 00),
        // which makes three over both tables.
        QVERIFY2(out.contains(u"texts: 3 NUL characters replaced by U+FFFD"), qPrintable(out));
        // Readable by SQL: text columns holding the characters.
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM information_schema.columns WHERE"
                                      " table_name = 'orders' AND data_type = 'bytea'"),
                 0);
        // Character 65533 is U+FFFD. The NUL at the end of the keyword is replaced like the one in
        // the middle, not cut off.
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM orders WHERE site = '北京搬家'"
                                      " AND keyword = 'a' || chr(65533) || 'b' || chr(65533)"),
                 1);
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM installs WHERE"
                                      " install_id = 'id' || chr(65533) || 'x'"),
                 1);
        Store store(db, Store::Schema::Current);
        QCOMPARE(store.orders().at(0).site, u"北京搬家"_qs);
        const auto c = open_console_store(db);
        // The old orders table had no status at all, so the migrated order reads as one nobody has
        // changed.
        QCOMPARE(c->order(1)->status, u"new"_qs);
        // New orders go into the text columns.
        velmora::server::Order o;
        o.keyword = u"新词"_qs;
        o.site = o.mail = o.peer = o.server_name = u"x"_qs;
        o.install_id = u"id2"_qs;
        test_store::set_code(store, o.install_id, u"ABCDEF"_qs, kNow, kNow + kHour);
        QVERIFY(test_store::redeem_code(store, u"ABCDEF"_qs, u"GHJKMN"_qs, kNow + kHour, o, kNow));
        // Comparing with a plain SQL literal shows that the new keyword was stored as characters
        // too.
        QCOMPARE(PgCluster::value(db, "SELECT count(*) FROM orders WHERE keyword = '新词'"), 1);
    }

    // Each step is "WHO=BYTES": a console save by WHO, or, for "disk", the file changed on
    // disk and the folder read again. BYTES are percent-encoded. `kept`: newest first.
    void versions_are_kept_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("kept");
        for (const char* engine : {"sqlite", "postgresql"}) {
            const QString e = QString::fromLatin1(engine);
            auto row = [&e](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(e + u' ' + QLatin1String(name))) << e;
            };
            row("a save keeps its author")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs} << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("an identical save keeps none")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"192.0.2.10=[ok]a"_qs}
                << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("a change on disk is the file's")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"disk=[ok]b"_qs}
                << QStringList{u"file=[ok]b"_qs, u"192.0.2.9=[ok]a"_qs};
            row("the folder read again unchanged keeps none")
                << 50 << QStringList{u"192.0.2.9=[ok]a"_qs, u"disk=[ok]a"_qs}
                << QStringList{u"192.0.2.9=[ok]a"_qs};
            row("going back to an older text is a version")
                << 50 << QStringList{u"x=[ok]a"_qs, u"x=[ok]b"_qs, u"y=[ok]a"_qs}
                << QStringList{u"y=[ok]a"_qs, u"x=[ok]b"_qs, u"x=[ok]a"_qs};
            row("only the last N")
                << 3 << QStringList{u"x=1"_qs, u"x=2"_qs, u"x=3"_qs, u"x=4"_qs, u"disk=5"_qs}
                << QStringList{u"file=5"_qs, u"x=4"_qs, u"x=3"_qs};
            // GBK, a NUL, CR LF and bytes that are no text: kept byte for byte.
            row("the bytes as they were")
                << 50 << QStringList{u"x=[ok]%D6%D0%00%0D%0A%FF%80"_qs, u"x=[ok]%D6%D0"_qs}
                << QStringList{u"x=[ok]%D6%D0"_qs, u"x=[ok]%D6%D0%00%0D%0A%FF%80"_qs};
        }
    }
    void versions_are_kept()
    {
        QFETCH(QString, engine);
        QFETCH(int, keep);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, kept);
        const QString dir = fresh_folder();
        qint64 now = kNow;
        ContentVersions versions(open_console_store(migrated(engine)), u"A"_qs, keep,
                                 [&now] { return now += 1000; });
        for (const QString& step : steps) {
            const QString who = step.section(u'=', 0, 0);
            const QByteArray bytes =
                QByteArray::fromPercentEncoding(step.section(u'=', 1).toLatin1());
            if (who == u"disk") {
                write_file(dir + u"/list.txt"_qs, bytes);
                versions.record_folder(dir);
            } else {
                QString error;
                QVERIFY2(versions.save(dir, u"list.txt"_qs, bytes, who, &error), qPrintable(error));
            }
            QFile f(dir + u"/list.txt"_qs);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
        }
        QStringList got;
        QString last_time;
        for (const ContentVersion& v : versions.list(u"list.txt"_qs)) {
            const std::optional<ContentVersion> full = versions.get(v.id);
            QVERIFY(full);
            QCOMPARE(full->size, full->bytes.size());
            QCOMPARE(v.size, full->bytes.size());
            QCOMPARE(v.file, u"list.txt"_qs);
            QVERIFY2(last_time.isEmpty() || v.created_at < last_time, qPrintable(v.created_at));
            last_time = v.created_at;
            got << v.author + u'=' + QString::fromLatin1(full->bytes.toPercentEncoding("[]"));
        }
        QCOMPARE(got, kept);
        // The other file has versions of its own: none here.
        QVERIFY(versions.list(u"pic_show.html"_qs).empty());
    }

    // Servers sharing one store keep, list and restore only their own versions, and each
    // keeps its own last N.
    void each_server_its_own_data() { engines_data(); }
    void each_server_its_own()
    {
        QFETCH(QString, engine);
        const QString db = migrated(engine);
        const QString dir = fresh_folder();
        ContentVersions a(open_console_store(db), u"A"_qs, 2);
        ContentVersions b(open_console_store(db), u"B"_qs, 2);
        QString error;
        QVERIFY(a.save(dir, u"list.txt"_qs, "[ok]1", u"x"_qs, &error));
        bool kept = false;
        // The same bytes are new to B: its newest is its own.
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]1", u"y"_qs, &error, &kept));
        QVERIFY(kept);
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]2", u"y"_qs, &error));
        QVERIFY(b.save(dir, u"list.txt"_qs, "[ok]3", u"y"_qs, &error));
        QCOMPARE(a.list(u"list.txt"_qs).size(), size_t(1));
        QCOMPARE(b.list(u"list.txt"_qs).size(), size_t(2));
        const qint64 of_a = a.list(u"list.txt"_qs).at(0).id;
        QVERIFY(a.get(of_a));
        QVERIFY(!b.get(of_a));
        QVERIFY(!a.get(of_a + 1000));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAdminStore)
#include "tst_admin_store.moc"
