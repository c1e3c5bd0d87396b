// The blacklist: kept by both engines, checked by the service (403, nothing written), shared
// by servers on one PostgreSQL, changed on the command line.
#include "admin/auth.h"
#include "admin/console.h"
#include "admin/web.h"
#include "core/protocol.h"
#include "server_fixture.h"
#include "server_process.h"
#include "service/blocks.h"
#include "store/blocks.h"
#include "store_engines.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora::server;

namespace {

// The two ids share their date part and differ only after the asterisk, so a block matched on the
// shared part alone would fail the rows that expect the other id to be served.
const QString kId = u"2027/1/3 9:00:00*11111"_qs;
const QString kOtherId = u"2027/1/3 9:00:00*22222"_qs;
// 86,400,000 ms; block ends and the server's clock are both counted in milliseconds.
constexpr qint64 kDay = 24LL * 3600 * 1000;

// A server on its store with the blacklist the service checks; the list is read again only
// when a test says so (or every `refresh_ms`).
struct BlockedServer {
    // The order of these members matters: the list reads from the block store and the service
    // points at the list, so destruction in reverse takes the list first, then the store, then the
    // server.
    TestServer server;
    std::unique_ptr<BlockStore> blocks;
    std::unique_ptr<BlockList> list;

    // An empty `db` leaves the server on its own SQLite file. The default interval of one hour is
    // longer than a test runs, so a test sees a change to the list only after a call of refresh().
    explicit BlockedServer(const QString& db, qint64 refresh_ms = 3'600'000)
        : server(db, TestServer::unlimited())
    {
        // The service's list and the server must work on the same store, so with an empty `db` the
        // path is asked from the server, which had to be built first.
        blocks = open_block_store(db.isEmpty() ? server.db_path() : db);
        list = std::make_unique<BlockList>(*blocks, refresh_ms);
        // The service is handed a plain pointer; the list still belongs to this struct.
        server.service->use_blocks(list.get());
    }
    // This body runs before the members are destroyed, so the service lets go of the list while
    // the list still exists. Without it the server, which is destroyed last, would hold a dangling
    // pointer.
    ~BlockedServer() { server.service->use_blocks(nullptr); }

    // Blocks an install id or an address as an operator would name it, and makes the list see it.
    // An `ends_ms` of 0 means no end. The parse error is not looked at, so callers must pass a
    // valid target. If the target is blocked already, the block returned is the one that holds,
    // not a new one.
    Block block(const QString& text, qint64 ends_ms = 0)
    {
        const BlockTarget t = block_target(text);
        Block b;
        b.kind = t.kind;
        b.target = t.target;
        b.reason = u"test"_qs;
        b.ends_ms = ends_ms;
        b.created_by = u"test"_qs;
        const BlockAdded added = blocks->add(b, server.now);
        // Without this the new row would sit in the store while the service went on serving from
        // the list it read earlier.
        list->refresh();
        return added.block;
    }
    // `source` is the loopback address the client connects from, which the service sees as the
    // peer; that is how one machine plays several customers. The result is empty if the exchange
    // itself failed, so it has to be checked before its status is read.
    test_http::Result post(const QString& payload, const char* source) const
    {
        return test_http::Client(server.port, source)
            .Post("/m/gjc2/tijiao.asp", form_body(payload), "application/x-www-form-urlencoded");
    }
    // An order of the install id from `source`, with a code asked for it: whether it was
    // accepted.
    bool place_order(const QString& install_id, const char* source) const
    {
        // Asks for a code of its own on each call, so the install id and source must not be
        // blocked yet if the order is meant to go in.
        const QString code = code_for(install_id, source);
        const test_http::Result r =
            post(submission(code, u"词"_qs, u"s.example"_qs, u"1@qq.com"_qs, install_id), source);
        // Status 200 alone does not prove an accepted order; the reply must also carry the
        // login_ok mark.
        return r && r->status == 200 && r->body.find("login_ok") != std::string::npos;
    }
    // A live code for the install id, asked from `source`.
    QString code_for(const QString& install_id, const char* source) const
    {
        // A refused or failed request gives a null string, which callers can tell from a code with
        // isEmpty().
        const test_http::Result r = post(code_request(install_id), source);
        if (!r || r->status != 200)
            return {};
        return velmora::protocol::new_code(QString::fromStdString(r->body));
    }
};

// The console of that server, on the same store, logged in once; its forms carry the token.
struct ConsoleSession {
    // The console is built on this store, so the store is declared first and destroyed after it.
    std::unique_ptr<admin::ConsoleStore> data;
    std::unique_ptr<admin::Console> console;
    QByteArray cookie;
    QString csrf;
    // Filled by the console through a lambda that captures `this`, so a session must stay where it
    // was constructed and not be moved.
    std::vector<std::string> log;

    // The steps build on each other: the account must exist before the login, and the login's
    // cookie must be held before the page with the token is fetched. The callbacks point into `s`,
    // which must outlive the session.
    explicit ConsoleSession(BlockedServer& s)
    {
        // This is the server's own SQLite file, so a session fits only a BlockedServer made with
        // an empty `db`.
        const QString db = s.server.dir.path() + u"/server.sqlite"_qs;
        data = admin::open_console_store(db);
        // A staff account: blocking is not the administrator's alone.
        admin::Account amy;
        amy.name = u"amy"_qs;
        amy.role = u"staff"_qs;
        amy.password_hash = admin::hash_password(u"correct horse"_qs);
        data->add_account(amy, 0);
        admin::ConsoleConfig cc;
        cc.blocks = s.blocks.get();
        // This hook makes a change in the console take effect at once; with the hour-long interval
        // the service would otherwise go on using its old list.
        cc.blocks_changed = [list = s.list.get()] { list->refresh(); };
        // The console reads the same clock as the service, so moving `server.now` moves both, and
        // they agree on whether a block has ended.
        cc.now_ms = [&s] { return s.server.now.load(); };
        cc.log = [this](const std::string& line) { log.push_back(line); };
        console = std::make_unique<admin::Console>(*data, cc);
        // The plus sign is the form encoding of the space in the password. The cookie is still
        // empty here, so this request goes out as a visitor who is not logged in.
        const HttpReply in = send("POST", "/login", "username=amy&password=correct+horse");
        // Only the name=value pair before the first semicolon belongs in a Cookie header; what
        // follows are attributes meant for the browser.
        cookie = in.header("Set-Cookie").split(';').front();
        // The token is read from a hidden field of the page, as a browser would post it back. If
        // nothing matches, captured(1) is empty, so a test can check `csrf` to learn that the
        // login worked.
        csrf = QRegularExpression(u"name=\"csrf\" value=\"([0-9a-f]+)\""_qs)
                   .match(page("/orders"))
                   .captured(1);
    }
    // Calls the console directly, with no socket between. The peer is fixed, which is why the
    // tests expect that one address beside the account name in blocks, pages and the operation
    // log.
    HttpReply send(const char* method, const std::string& path, const QByteArray& body = {})
    {
        HttpRequest req;
        req.method = method;
        req.path = path;
        req.body = body;
        req.peer = u"127.0.0.1"_qs;
        req.cookie = cookie;
        req.content_type = "application/x-www-form-urlencoded";
        return console->respond(req);
    }
    QString page(const std::string& path) { return QString::fromUtf8(send("GET", path).body); }
    // Encodes names and values alike, so an ampersand, a line break or Chinese text in a field
    // arrives as typed. The token is not added here: the caller passes it among the fields, which
    // lets a test leave it out or send a wrong one.
    HttpReply post(const std::string& path, const QList<std::pair<QString, QString>>& fields)
    {
        QStringList parts;
        for (const auto& [k, v] : fields)
            parts << admin::url_encode(k) + u'=' + admin::url_encode(v);
        return send("POST", path, parts.join(u'&').toUtf8());
    }
};

// What the executable printed (stdout, then stderr) and its exit code.
struct Run {
    // Starts at a value none of the tests expects, as they compare with 0, 1 and 2.
    int code = -1;
    QString out;
};

// Passes the arguments on as they are, so each caller must name its store with --db.
Run run_cli(const QStringList& args)
{
    Run r;
    r.out = run_server(args, &r.code);
    return r;
}

} // namespace

// Qt Test calls a slot's `_data` partner first and then runs the slot once for each row. Each run
// makes a store of its own, so block numbers start at 1 in each and no test depends on another.
class TestBlocks : public QObject {
    Q_OBJECT

    StoreEngines m_engines;
    QTemporaryDir m_dir;
    // Counted up before use, giving s1.sqlite, s2.sqlite and so on, so no two runs share a file.
    int m_files = 0;

    // A fresh store of the engine the row names, migrated.
    QString fresh(const QString& engine)
    {
        // The PostgreSQL branch needs the cluster that initTestCase() starts.
        const QString db = engine == u"postgresql"
                               ? m_engines.pg->fresh_database()
                               : m_dir.filePath(QStringLiteral("s%1.sqlite").arg(++m_files));
        // Block stores and the command line are opened on this database without a server starting
        // first, so its tables have to be made here.
        Store::migrate(db);
        return db;
    }
    // Kept out of the private slots, which Qt Test would run as tests. It serves the `_data` slots
    // that need nothing but the engine column.
    static void engines() { StoreEngines::rows(); }

private slots:
    // A failure here makes Qt Test skip all the test functions, the SQLite rows included.
    void initTestCase()
    {
        if (!m_engines.start())
            QFAIL(qPrintable(m_engines.pg->error));
    }
    void cleanupTestCase() { m_engines.pg.reset(); }

    // One block per target at a time; an end date that passes or an end by hand makes room
    // for a new one; the list keeps the ended ones with who ended them.
    void the_store_keeps_blocks_data() { engines(); }
    void the_store_keeps_blocks()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        const auto store = open_block_store(db);
        // Every call below is given its time, so the test does not depend on the real clock.
        const qint64 t = 1'800'000'000'000;
        Block b;
        b.kind = QLatin1String(kBlockInstall);
        b.target = kId;
        // Both kinds of quote and Chinese text must come back unchanged, which would break if the
        // reason were pasted into the SQL text.
        b.reason = u"刷单 'quoted' \"twice\""_qs;
        b.ends_ms = t + kDay;
        // The fresh store has no orders, so add() must accept an order number that matches none.
        b.order_id = 7;
        b.created_by = u"console 127.0.0.1"_qs;
        const BlockAdded first = store->add(b, t);
        QVERIFY(first.added);
        QCOMPARE(first.block.target, kId);
        QCOMPARE(first.block.reason, b.reason);
        QCOMPARE(first.block.ends_ms, t + kDay);
        QCOMPARE(first.block.order_id, 7);
        QCOMPARE(first.block.created_at, iso_time(t));
        QVERIFY(first.block.ended_at.isEmpty());

        // The same target while it holds: the block that holds, nothing new.
        const BlockAdded again = store->add(b, t + 1000);
        QVERIFY(!again.added);
        // The caller learns which block stands in the way, and both the command line and the
        // console name it to the operator.
        QCOMPARE(again.block.id, first.block.id);
        // The same text as an address is another target.
        Block as_address = b;
        // The kind is part of what makes a target unique. An install id is no address, yet it is
        // stored as one here: add() takes the target as given and leaves checking to
        // block_target().
        as_address.kind = QLatin1String(kBlockAddress);
        QVERIFY(store->add(as_address, t).added);

        // Its end has passed: it holds no more, and a new block of the target may be made.
        QVERIFY(first.block.in_force(t + kDay - 1));
        // The end itself is excluded: the block holds at 1,800,086,399,999 and no longer at
        // 1,800,086,400,000.
        QVERIFY(!first.block.in_force(t + kDay));
        b.ends_ms = 0;
        // Made at the very moment the first block ends, so add() has to use the same excluded end
        // as in_force(); otherwise it would answer that the old block still holds.
        const BlockAdded renewed = store->add(b, t + kDay);
        QVERIFY(renewed.added);
        QVERIFY(renewed.block.id > first.block.id);
        QCOMPARE(renewed.block.ends_ms, 0);
        // The three are the first block, the one of kind address and the renewed one. The first
        // has passed its end date but nobody ended it by hand, so unended() still returns it, and
        // the caller has to ask in_force() as well.
        QCOMPARE(store->unended().size(), 3u);

        // The time given is earlier than the block's own creation at t + kDay; end() records it as
        // passed and does not compare the two.
        const std::optional<Block> ended = store->end(renewed.block.id, u"cli alice"_qs, t + 5);
        QVERIFY(ended);
        QCOMPARE(ended->ended_by, u"cli alice"_qs);
        QCOMPARE(ended->ended_at, iso_time(t + 5));
        // An end by hand outweighs the end date: this block has `ends_ms` 0 and would otherwise
        // hold without limit.
        QVERIFY(!ended->in_force(t + 6));
        QVERIFY(!store->end(renewed.block.id, u"cli bob"_qs, t + 6)); // ended before
        QVERIFY(!store->end(9999, u"cli bob"_qs, t + 6));             // none such
        QCOMPARE(store->unended().size(), 2u);

        const std::vector<Block> latest = store->latest(10);
        // Unlike unended(), this counts the ended block too, so it returns three where the other
        // returns two. The newest comes first, and the argument caps the number.
        QCOMPARE(latest.size(), 3u);
        QCOMPARE(latest.front().id, renewed.block.id);
        QCOMPARE(latest.front().ended_by, u"cli alice"_qs);
        QCOMPARE(store->latest(1).size(), 1u);
    }

    // What the operator names, and the group an address is blocked as.
    void targets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("refused");
        const QString install = QLatin1String(kBlockInstall);
        const QString address = QLatin1String(kBlockAddress);
        QTest::newRow("install id") << kId << install << kId << false;
        QTest::newRow("IPv4") << u"203.0.113.9"_qs << address << u"203.0.113.9"_qs << false;
        // The first four groups are kept and the other four dropped, since that half is the
        // customer's own to choose.
        QTest::newRow("IPv6: its /64") << u"2001:db8:1:2:aaaa:bbbb:cccc:dddd"_qs << address
                                       << u"2001:db8:1:2::/64"_qs << false;
        // Text already in /64 form is accepted and lowered to small letters, so it compares equal
        // to the target made from a full address.
        QTest::newRow("IPv6 /64 as the limits write it")
            << u"2001:DB8:1:2::/64"_qs << address << u"2001:db8:1:2::/64"_qs << false;
        // An IPv4 address written inside IPv6 becomes the plain IPv4 one; otherwise a block of one
        // spelling would miss the other.
        QTest::newRow("IPv4 in IPv6")
            << u"::ffff:203.0.113.9"_qs << address << u"203.0.113.9"_qs << false;
        // In the refused rows the kind is still address, because text that is no install id is
        // read as one; the target stays empty and the error says why.
        QTest::newRow("IPv4 past 255") << u"203.0.113.300"_qs << address << QString() << true;
        QTest::newRow("IPv4 of three parts") << u"203.0.113"_qs << address << QString() << true;
        QTest::newRow("IPv6 with a letter past f")
            << u"2001:db8::zz"_qs << address << QString() << true;
        QTest::newRow("IPv6 of nine groups")
            << u"1:2:3:4:5:6:7:8:9"_qs << address << QString() << true;
        QTest::newRow("IPv4 range") << u"203.0.113.0/24"_qs << address << QString() << true;
        QTest::newRow("IPv4 with a /64") << u"203.0.113.9/64"_qs << address << QString() << true;
        QTest::newRow("IPv6 /48") << u"2001:db8::/48"_qs << address << QString() << true;
    }
    void targets()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(bool, refused);
        const BlockTarget t = block_target(text);
        QCOMPARE(t.kind, kind);
        QCOMPARE(t.target, target);
        QCOMPARE(!t.error.isEmpty(), refused);
    }

    // A blocked install id or address gets 403 for its code request and its order, which
    // write nothing; another install id and another address are served.
    void blocked_requests_are_refused_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("install_id");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<bool>("refused");
        for (const char* engine : {"sqlite", "postgresql"}) {
            // Starts a row with the engine already in its first column, so each call below adds
            // the other four: what is blocked, the install id, the source and whether it is
            // refused.
            auto row = [engine](const char* name) -> QTestData& {
                return QTest::addRow("%s: %s", engine, name) << QString::fromLatin1(engine);
            };
            row("install id blocked") << kId << kId << QByteArray("127.0.0.2") << true;
            row("address blocked") << u"127.0.0.2"_qs << kId << QByteArray("127.0.0.2") << true;
            row("address blocked, another install id")
                << u"127.0.0.2"_qs << kOtherId << QByteArray("127.0.0.2") << true;
            row("install id blocked, from another address")
                << kId << kId << QByteArray("127.0.0.3") << true;
            row("another install id") << kId << kOtherId << QByteArray("127.0.0.2") << false;
            row("another address") << u"127.0.0.2"_qs << kId << QByteArray("127.0.0.3") << false;
        }
    }
    void blocked_requests_are_refused()
    {
        QFETCH(QString, engine);
        QFETCH(QString, blocked);
        QFETCH(QString, install_id);
        QFETCH(QByteArray, source);
        QFETCH(bool, refused);
        // On SQLite the server makes its own file and the fixture counts the rows; on PostgreSQL
        // they are counted by SQL. The empty name tells the two apart below.
        const QString db = engine == u"sqlite" ? QString() : fresh(engine);
        BlockedServer s(db);
        // Fetched before the block is made, so the order below carries a live code and a refusal
        // can only come from the block.
        const QString code = s.code_for(install_id, source.constData());
        QVERIFY(!code.isEmpty());
        s.block(blocked);
        auto count = [&](const char* table) {
            return db.isEmpty()
                       ? s.server.count(table)
                       : PgCluster::value(db, std::string("SELECT count(*) FROM ") + table);
        };
        // Taken after the code above was stored, so a refused request must leave exactly this
        // number.
        const qint64 codes = count("codes");

        // In the served rows this asks for a second code, and the order after it must still go in
        // with the first one.
        const test_http::Result asked = s.post(code_request(install_id), source.constData());
        const test_http::Result ordered =
            s.post(submission(code, u"词"_qs, u"s.example"_qs, u"1@qq.com"_qs, install_id),
                   source.constData());
        QVERIFY(asked && ordered);
        QCOMPARE(asked->status, refused ? 403 : 200);
        QCOMPARE(ordered->status, refused ? 403 : 200);
        const QString reply = QString::fromStdString(ordered->body);
        QCOMPARE(reply.contains(u"login_ok"), !refused);
        // The store is fresh, so the count is that of this one order.
        QCOMPARE(count("orders"), refused ? 0 : 1);
        if (refused)
            QCOMPARE(count("codes"), codes);
        // Counted with the day's refusals (the first at once, later ones now and then).
        const QString day = iso_day(s.server.now);
        // Adds up the day's rows of the refusals kind, and gives 0 while there are none.
        auto refusals = [&] {
            qint64 n = 0;
            for (const DayCount& d : s.server.store->daily_counts(day, day))
                if (d.kind == QLatin1String(kDayRefusals))
                    n += d.count;
            return n;
        };
        // Two requests are refused but 1 is expected, because the second is held back for a later
        // write. The wait allows for a count written after the reply has gone out. In the served
        // rows 0 matches at the first look.
        QTRY_COMPARE_WITH_TIMEOUT(refusals(), refused ? 1 : 0, 5000);
    }

    // An IPv6 customer holds a /64: a block of one of its addresses refuses every one of them.
    void a_64_is_one_customer_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("status");
        QTest::newRow("the address blocked") << u"2001:db8:1:2::5"_qs << 403;
        QTest::newRow("another in its /64") << u"2001:db8:1:2:ffff:1:2:3"_qs << 403;
        // Only the fourth group differs, 3 instead of 2, which is the last one inside the /64.
        QTest::newRow("the next /64") << u"2001:db8:1:3::5"_qs << 200;
        QTest::newRow("an IPv4 address") << u"203.0.113.9"_qs << 200;
    }
    void a_64_is_one_customer()
    {
        QFETCH(QString, peer);
        QFETCH(int, status);
        BlockedServer s({});
        s.block(u"2001:db8:1:2::5"_qs);
        // The request is built by hand and given to the service directly, since a client on the
        // loopback cannot connect from these addresses.
        HttpRequest req;
        req.method = "POST";
        req.path = "/m/gjc2/tijiao.asp";
        req.peer = peer;
        req.body = QByteArray::fromStdString(form_body(code_request(kId)));
        QCOMPARE(s.server.service->handle(req).status, status);
    }

    // A block ends at its end, or when it is ended; the list read again sees that.
    void a_block_ends()
    {
        BlockedServer s({});
        const qint64 t = s.server.now;
        s.block(kId, t + kDay);
        QCOMPARE(s.post(code_request(kId), "127.0.0.2")->status, 403);
        // Only the clock moves and the list is not read again: the entry is still in it, and the
        // comparison with its end is what lets the request through.
        s.server.now = t + kDay;
        QCOMPARE(s.post(code_request(kId), "127.0.0.2")->status, 200);

        const Block other = s.block(kOtherId);
        QCOMPARE(s.post(code_request(kOtherId), "127.0.0.2")->status, 403);
        // Goes straight to the store and so past the refresh that the block() helper does, which
        // leaves the list one step behind.
        QVERIFY(s.blocks->end(other.id, u"test"_qs, s.server.now));
        QCOMPARE(s.post(code_request(kOtherId), "127.0.0.2")->status, 403); // not read yet
        s.list->refresh();
        QCOMPARE(s.post(code_request(kOtherId), "127.0.0.2")->status, 200);
    }

    // Two servers on one PostgreSQL: a block made on one holds on the other once it reads
    // the list again, with no word between them.
    void servers_sharing_postgresql_share_blocks()
    {
        const QString db = fresh(u"postgresql"_qs);
        BlockedServer a(db);
        // Reads its list every 50 ms, while `a` keeps the hour; nothing in the test calls
        // refresh() on `b`.
        BlockedServer b(db, 50);
        // Shows that `b` serves this id beforehand, so the 403 below can only come from the block
        // made on `a`.
        QCOMPARE(b.post(code_request(kId), "127.0.0.2")->status, 200);
        a.block(kId);
        QTRY_COMPARE_WITH_TIMEOUT(b.post(code_request(kId), "127.0.0.2")->status, 403, 5000);
    }

    // A store that cannot be read keeps the list read before in force.
    void a_failed_read_keeps_the_list()
    {
        const QString db = fresh(u"postgresql"_qs);
        BlockedServer s(db);
        s.block(kId);
        // The lines and their mutex are declared before the list so that they outlive it, as its
        // log callback refers to both. The mutex is there because the callback may run on another
        // thread than the test's.
        std::vector<std::string> lines;
        std::mutex m;
        const auto other = open_block_store(db);
        // The list has to be read once during construction, before the table is dropped, for the
        // block to be found in it afterwards.
        BlockList list(*other, 3'600'000, [&](const std::string& l) {
            std::lock_guard g(m);
            lines.push_back(l);
        });
        QVERIFY(PgCluster::exec(db, "DROP TABLE blocks"));
        list.refresh();
        QVERIFY(list.blocking(kId, u"127.0.0.2"_qs, s.server.now));
        std::lock_guard g(m);
        // The read at construction succeeded and logged nothing, so the one line is from the
        // failed refresh.
        QCOMPARE(lines.size(), 1u);
        QVERIFY(QString::fromStdString(lines[0]).contains(u"cannot read the blacklist"));
    }

    // block, blocks and unblock on a store of either engine: each change names its block,
    // the list shows what is in force.
    void the_command_line_changes_blocks_data() { engines(); }
    void the_command_line_changes_blocks()
    {
        QFETCH(QString, engine);
        const QString db = fresh(engine);
        // Put after each command, so all the runs work on the same store and the block numbers
        // carry on from one to the next.
        const QStringList on{u"--db"_qs, db};
        Run r = run_cli(QStringList{u"block"_qs, kId, u"--reason"_qs, u"刷单"_qs, u"--until"_qs,
                                    u"2999-12-31"_qs} +
                        on);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(u"block 1 added: install \""_qs + kId + u"\" by cli "_qs),
                 qPrintable(r.out));
        QVERIFY(r.out.contains(u"reason \"刷单\""_qs));
        r = run_cli(QStringList{u"block"_qs, u"2001:db8:1:2::5"_qs} + on);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(u"address \"2001:db8:1:2::/64\""_qs), qPrintable(r.out));
        // Another address of the same /64 is blocked already.
        r = run_cli(QStringList{u"block"_qs, u"2001:db8:1:2::77"_qs} + on);
        // Exit code 1 means the command was well formed but could not be carried out; usage errors
        // give 2.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(u"blocked already: block 2"_qs), qPrintable(r.out));

        r = run_cli(QStringList{u"blocks"_qs} + on);
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains(u"2999-12-31"_qs));
        QVERIFY(r.out.contains(u"2001:db8:1:2::/64"_qs));
        QVERIFY(r.out.contains(u"2 block(s) in force"_qs));

        // By what it blocks: another address of the /64 names the same block.
        r = run_cli(QStringList{u"unblock"_qs, u"2001:db8:1:2::99"_qs} + on);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(u"block 2 ended: address"_qs), qPrintable(r.out));
        r = run_cli(QStringList{u"unblock"_qs, u"2001:db8:1:2::99"_qs} + on);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(u"address \"2001:db8:1:2::/64\" is not blocked"_qs),
                 qPrintable(r.out));
        // A bare number is taken as a block's number, not as an address. Block 2 was ended just
        // above, so there is nothing left to end.
        r = run_cli(QStringList{u"unblock"_qs, u"2"_qs} + on);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains(u"no block 2 in force"_qs));
        r = run_cli(QStringList{u"blocks"_qs} + on);
        QVERIFY(!r.out.contains(u"2001:db8:1:2::/64"_qs));
        QVERIFY(r.out.contains(u"1 block(s) in force"_qs));
        // What the service reads is what the command line wrote.
        const auto store = open_block_store(db);
        // Block 1 is the one left, and its Chinese reason has come through the command line and
        // the store unchanged.
        QCOMPARE(store->unended().size(), 1u);
        QCOMPARE(store->unended().front().reason, u"刷单"_qs);
    }

    // Mistakes are usage errors (exit code 2) and store nothing.
    void command_line_mistakes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no target") << QStringList{u"block"_qs} << u"block needs ID|ADDRESS"_qs;
        QTest::newRow("bad IPv4") << QStringList{u"block"_qs, u"10.0.0.256"_qs}
                                  << u"\"10.0.0.256\" is no IPv4 or IPv6 address"_qs;
        QTest::newRow("bad IPv6") << QStringList{u"block"_qs, u"2001:db8::g"_qs}
                                  << u"is no IPv4 or IPv6 address"_qs;
        QTest::newRow("a range") << QStringList{u"block"_qs, u"10.0.0.0/8"_qs}
                                 << u"only a single IPv4 address or an IPv6 /64"_qs;
        // The shape is right but the day does not exist, so checking the pattern alone would let
        // it through.
        QTest::newRow("bad date") << QStringList{u"block"_qs, kId, u"--until"_qs, u"2999-02-30"_qs}
                                  << u"--until \"2999-02-30\" is no day YYYY-MM-DD"_qs;
        QTest::newRow("date of another shape")
            << QStringList{u"block"_qs, kId, u"--until"_qs, u"31.12.2999"_qs}
            << u"is no day YYYY-MM-DD"_qs;
        QTest::newRow("date passed")
            << QStringList{u"block"_qs, kId, u"--until"_qs, u"2001-01-01"_qs}
            << u"--until 2001-01-01 has passed"_qs;
        QTest::newRow("reason with another command")
            << QStringList{u"blocks"_qs, u"--reason"_qs, u"x"_qs} << u"--reason goes with"_qs;
        // Block numbers start at 1, so 0 is a mistake in the command and gives 2, not the 1 of a
        // number that is merely not in force.
        QTest::newRow("no block number")
            << QStringList{u"unblock"_qs, u"0"_qs} << u"\"0\" is no block number"_qs;
        QTest::newRow("unblock of a bad address")
            << QStringList{u"unblock"_qs, u"10.0.0.256"_qs} << u"is no IPv4 or IPv6 address"_qs;
    }
    void command_line_mistakes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const QString db = fresh(u"sqlite"_qs);
        const Run r = run_cli(args + QStringList{u"--db"_qs, db});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.out.contains(message), qPrintable(r.out));
        // Opened after the process has ended, to see that a refused command left no row, not even
        // an ended one.
        QVERIFY(open_block_store(db)->latest(10).empty());
    }

    // From the order's page: its install id or its address is blocked with a reason and an
    // end, at once on this server; the list shows it with who made it, and ends it.
    void the_console_blocks_from_the_order_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("other_source"); // still served
        QTest::addColumn<QString>("other_id");
        // The last two columns name a customer who must still be served: here another id from
        // another address, in the next row the same id from another address, as an address block
        // does not follow the install id.
        QTest::newRow("install id") << u"install"_qs << QByteArray("127.0.0.3") << kOtherId;
        QTest::newRow("address") << u"address"_qs << QByteArray("127.0.0.3") << kId;
    }
    void the_console_blocks_from_the_order()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, other_source);
        QFETCH(QString, other_id);
        BlockedServer s({});
        // Gives the fresh store its order number 1, which the console pages and forms below refer
        // to.
        QVERIFY(s.place_order(kId, "127.0.0.2"));
        ConsoleSession c(s);
        QVERIFY(!c.csrf.isEmpty());
        const QString order = c.page("/orders/1");
        QVERIFY(order.contains(u"action=\"/blocks/add\""_qs));
        QVERIFY(order.contains(u"拉黑地址 127.0.0.2"_qs));

        // The form names the order and the kind, not the target: the console looks up the order's
        // install id or address itself. The markup and the line break in the reason try the page's
        // escaping and the log's single line.
        const HttpReply added = c.post("/blocks/add", {{u"csrf"_qs, c.csrf},
                                                       {u"order"_qs, u"1"_qs},
                                                       {u"kind"_qs, kind},
                                                       {u"reason"_qs, u"<b>刷单</b>\nblock 9"_qs},
                                                       {u"until"_qs, u"2999-12-31"_qs}});
        QCOMPARE(added.status, 303);
        QCOMPARE(added.header("Location"), QByteArray("/blocks#b1"));
        QCOMPARE(s.post(code_request(kId), "127.0.0.2")->status, 403);
        QCOMPARE(s.post(code_request(other_id), other_source.constData())->status, 200);
        // The login wrote no line here, so the count covers changes to blocks alone.
        QCOMPARE(c.log.size(), 1u);
        QVERIFY(QString::fromStdString(c.log[0]).contains(u"block 1 added: "_qs + kind));
        // What the operator typed cannot start a line of its own in the log.
        QVERIFY(c.log[0].find('\n') == std::string::npos);

        const QString list = c.page("/blocks");
        QVERIFY(list.contains(u"&lt;b&gt;刷单&lt;/b&gt;"_qs));
        QVERIFY(list.contains(u"2999-12-31"_qs));
        // The page shows the console's own word for the origin, while the store keeps "console
        // amy" and the peer, as compared further down.
        QVERIFY(list.contains(u"后台 amy 127.0.0.1"_qs));
        QVERIFY(list.contains(u"<a href=\"/orders/1\">"_qs));
        QVERIFY(list.contains(u"action=\"/blocks/end\""_qs));
        QVERIFY(c.page("/orders/1").contains(u"已在黑名单中"_qs));

        QCOMPARE(c.post("/blocks/end", {{u"csrf"_qs, c.csrf}, {u"id"_qs, u"1"_qs}}).status, 303);
        QCOMPARE(s.post(code_request(kId), "127.0.0.2")->status, 200);
        const QString after = c.page("/blocks");
        QVERIFY(after.contains(u"已解除"_qs));
        // With its only block ended, the list offers no form to end one.
        QVERIFY(!after.contains(u"action=\"/blocks/end\""_qs));
        QCOMPARE(c.log.size(), 2u);
        QVERIFY(QString::fromStdString(c.log[1]).contains(u"block 1 ended"_qs));
        QCOMPARE(s.blocks->latest(5).front().ended_by, u"console amy 127.0.0.1"_qs);
        // Both changes are in the operation log, with the account, the address and the reason.
        const std::vector<admin::AuditEntry> log = c.data->audit({});
        // Checked before indexing, since the comparison leaves the test when it fails. The newest
        // entry comes first, so the end is at 0 and the block at 1.
        QCOMPARE(log.size() >= 3u, true); // the login, the block, its end
        QCOMPARE(log[0].kind, u"block-end"_qs);
        QCOMPARE(log[1].kind, u"block-add"_qs);
        for (int i : {0, 1}) {
            QCOMPARE(log[i].account, u"amy"_qs);
            QCOMPARE(log[i].peer, u"127.0.0.1"_qs);
            QVERIFY(log[i].subject.startsWith(kind + u' '));
        }
        // The operation log keeps the reason as typed; it is the page that escapes the markup.
        QVERIFY(log[1].detail.startsWith(u"<b>刷单</b>"_qs));
    }

    // A change without the page's token, or with a form the operator got wrong, changes
    // nothing.
    void the_console_refuses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("fields"); // name, value, ...; "CSRF" is the token
        QTest::addColumn<int>("status");
        const QString add = u"/blocks/add"_qs;
        // Four name and value pairs, eight strings: mid(2) drops the token, and mid(0, 6) keeps
        // the first three pairs and drops the reason.
        const QStringList good{u"csrf"_qs, u"CSRF"_qs,    u"order"_qs,  u"1"_qs,
                               u"kind"_qs, u"install"_qs, u"reason"_qs, u"刷单"_qs};
        QTest::newRow("no token") << add << good.mid(2) << 403;
        QTest::newRow("another token")
            << add << QStringList{u"csrf"_qs, u"00ff"_qs} + good.mid(2) << 403;
        QTest::newRow("no reason") << add << good.mid(0, 6) << 422;
        QTest::newRow("blank reason")
            << add << good.mid(0, 6) + QStringList{u"reason"_qs, u"  "_qs} << 422;
        QTest::newRow("reason too long")
            << add << good.mid(0, 6) + QStringList{u"reason"_qs, QString(201, u'x')} << 422;
        QTest::newRow("no such day")
            << add << good + QStringList{u"until"_qs, u"2999-02-30"_qs} << 422;
        QTest::newRow("a day passed")
            << add << good + QStringList{u"until"_qs, u"2001-01-01"_qs} << 422;
        QTest::newRow("unknown kind")
            << add << QStringList{u"csrf"_qs, u"CSRF"_qs, u"order"_qs,  u"1"_qs,
                                  u"kind"_qs, u"mail"_qs, u"reason"_qs, u"x"_qs}
            << 422;
        QTest::newRow("no such order")
            << add << QStringList{u"csrf"_qs, u"CSRF"_qs,    u"order"_qs,  u"9"_qs,
                                  u"kind"_qs, u"install"_qs, u"reason"_qs, u"x"_qs}
            << 404;
        QTest::newRow("end without a token")
            << u"/blocks/end"_qs << QStringList{u"id"_qs, u"1"_qs} << 403;
        // The token is good here and only the block is missing, so the answer is 409 and not 403.
        QTest::newRow("end of no block")
            << u"/blocks/end"_qs << QStringList{u"csrf"_qs, u"CSRF"_qs, u"id"_qs, u"1"_qs} << 409;
    }
    void the_console_refuses()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, fields);
        QFETCH(int, status);
        BlockedServer s({});
        // The order exists, so in the rows that name order 1 the refusal comes from the field the
        // row got wrong.
        QVERIFY(s.place_order(kId, "127.0.0.2"));
        // Set before the login, so that the session and the form posted in it are judged by the
        // same time.
        s.server.now = QDateTime::currentMSecsSinceEpoch();
        ConsoleSession c(s);
        QList<std::pair<QString, QString>> form;
        // Takes the strings two at a time. The real token exists only once this run has logged in,
        // so the rows carry the word CSRF and it is replaced here.
        for (qsizetype i = 0; i + 1 < fields.size(); i += 2)
            form.append({fields[i], fields[i + 1] == u"CSRF" ? c.csrf : fields[i + 1]});
        QCOMPARE(c.post(path.toStdString(), form).status, status);
        // latest() also returns ended blocks, so being empty means that no block was stored at
        // all.
        QVERIFY(s.blocks->latest(5).empty());
        QVERIFY(c.log.empty());
    }

    // The same target twice is one block; the second is told which one holds.
    void the_console_blocks_a_target_once()
    {
        BlockedServer s({});
        QVERIFY(s.place_order(kId, "127.0.0.2"));
        ConsoleSession c(s);
        const QList<std::pair<QString, QString>> form{{u"csrf"_qs, c.csrf},
                                                      {u"order"_qs, u"1"_qs},
                                                      {u"kind"_qs, u"address"_qs},
                                                      {u"reason"_qs, u"x"_qs}};
        QCOMPARE(c.post("/blocks/add", form).status, 303);
        // The same token is sent again and must still be accepted, so that the 409 comes from the
        // target and not from the form.
        const HttpReply twice = c.post("/blocks/add", form);
        QCOMPARE(twice.status, 409);
        QVERIFY(QString::fromUtf8(twice.body).contains(u"第 1 号"_qs));
        QCOMPARE(s.blocks->latest(5).size(), 1u);
    }
};

// No window is needed, so the program runs without a display. The include that follows brings in
// the meta-object code that Q_OBJECT needs for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestBlocks)
#include "tst_blocks.moc"
