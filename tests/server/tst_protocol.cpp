// The service over real HTTP: what the client fetches, the code lifecycle, the limits, and
// texts that look like SQL stored exactly as sent.
#include "server_fixture.h"

#include "core/codepage.h"
#include "core/text_rules.h"

#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

using velmora::server::kCodeAlphabet;

namespace {

// The id holds blanks, colons and a star, but not the whole separator "[*]", so it travels as one
// piece of a payload. It is also the install id that submit() uses when none is given.
const QString kId = QStringLiteral("2017-8-26 10:11:12*48213");

// Replies are sent in the code page, not in UTF-8, so their bytes are decoded before they are
// compared with any text. The result is dereferenced unchecked: a test must have verified `r`
// first.
QString text_of(const test_http::Result& r)
{
    return mycode::from_codepage(QByteArray::fromStdString(r->body));
}

// The value of a configuration-list tag, read as the client reads it.
QString tag_value(const QString& list, const QString& tag)
{
    // A value stands between two copies of the same tag. In "[banben]5[banben]" the first tag is
    // at 0, the value starts at 8, the second tag is found at 9, and one character is returned. A
    // missing tag gives an empty string, and a missing second tag gives the rest of the list.
    const qsizetype a = list.indexOf(tag);
    if (a < 0)
        return QString();
    const qsizetype from = a + tag.size();
    const qsizetype b = list.indexOf(tag, from);
    return b < 0 ? list.mid(from) : list.mid(from, b - from);
}

// A reply starts with the separator, so piece 0 is the empty text before it: in
// "[*]login_ok[*]ABC234[*]" piece 1 is the verdict and piece 2 the code. An index past the end
// gives an empty string, so a "login_err" reply, which has no code, can be asked for piece 2 as
// well.
QString piece(const QString& reply, int i)
{
    const QStringList p = mycode::split_text(reply, QStringLiteral("[*]"));
    return i < p.size() ? p[i] : QString();
}

bool is_code(const QString& code)
{
    // The empty string that ask_code() and piece() return on failure stops here, so checking
    // is_code() on their result also checks that the request succeeded.
    if (code.size() != 6)
        return false;
    for (QChar c : code)
        if (!QByteArray(kCodeAlphabet).contains(char(c.unicode())))
            return false;
    return true;
}

} // namespace

// A test that needs a server starts its own TestServer, talks to it over HTTP and then reads the
// store behind it, so no codes, orders or counters carry over from one test or data row to the
// next. Time is the fixture's `now`, which tests move by hand: expiry and windows are reached
// without waiting.
class TestProtocol : public QObject {
    Q_OBJECT

    QString ask_code(TestServer& s, const QString& id)
    {
        // The code is taken from the reply to a real code request, so it is stored under `id`
        // exactly as it would be for a client.
        auto r = s.client().Post("/m/gjc2/tijiao.asp", form_body(code_request(id)),
                                 "application/x-www-form-urlencoded");
        // No connection and any status but 200, a 429 for too many requests included, end in the
        // same empty string. A test that cares which one it was must post the request itself.
        if (!r || r->status != 200)
            return QString();
        return piece(text_of(r), 2);
    }
    // Site and mail are the same in each call, so two calls with equal code, keyword and id send
    // the identical order; the resubmission test rests on this. The raw result is returned because
    // callers expect different statuses.
    test_http::Result submit(TestServer& s, const QString& code, const QString& keyword,
                             const QString& id = kId)
    {
        return s.client().Post("/m/gjc2/tijiao.asp",
                               form_body(submission(code, keyword, QStringLiteral("www.abc.cn"),
                                                    QStringLiteral("12345@qq.com"), id)),
                               "application/x-www-form-urlencoded");
    }

private slots:
    void list_is_a_configuration_the_client_accepts()
    {
        TestServer s;
        // The client's GET carries "id=" as a body.
        auto r = s.client().Get("/m/gjc2/list.txt");
        // A failed request leaves nothing to dereference. QVERIFY returns from the test function,
        // which keeps the lines below from being reached.
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QVERIFY(QString::fromStdString(r->get_header_value("Content-Type")).contains(u"GBK"));
        const QString list = text_of(r);
        QFile disk(QStringLiteral(VELMORA_SERVER_CONTENT "/list.txt"));
        QVERIFY(disk.open(QIODevice::ReadOnly));
        // The file is UTF-8 on disk and the reply is in the code page. Equality after decoding
        // both means that no character of the list was lost on the way, so a character the code
        // page lacks must not be put into list.txt.
        QCOMPARE(list, QString::fromUtf8(disk.readAll()));
        QVERIFY(list.contains(u"[ok]"));
        QVERIFY(!tag_value(list, QStringLiteral("[biaoti]")).isEmpty());
        // A greater number would make every client quit with the upgrade notice.
        QVERIFY(mycode::read_number(tag_value(list, QStringLiteral("[banben]"))) <= 20170826);
        for (const char* tag : {"[n1]", "[n2]"}) {
            const QString v = tag_value(list, QString::fromLatin1(tag));
            // The value of these tags is a text and an address joined by the separator. The size
            // is checked before p[0] and p[1] are read, since a value without a separator has no
            // second piece.
            const QStringList p = mycode::split_text(v, QStringLiteral("[*]"));
            QVERIFY2(p.size() >= 2 && !p[0].isEmpty(), tag);
            QVERIFY2(
                QRegularExpression(QStringLiteral("^https?://[^\\s]+$")).match(p[1]).hasMatch(),
                tag);
        }
    }

    void showcase_page_is_sent_in_the_code_page_and_needs_nothing_else()
    {
        TestServer s;
        auto r = s.client().Get("/m/gjc2/pic_show.html");
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QCOMPARE(QString::fromStdString(r->get_header_value("Content-Type")),
                 QStringLiteral("text/html; charset=GBK"));
        QFile disk(QStringLiteral(VELMORA_SERVER_CONTENT "/pic_show.html"));
        QVERIFY(disk.open(QIODevice::ReadOnly));
        const QString page = QString::fromUtf8(disk.readAll());
        // Every character survives the code page, so the bytes are not those on disk.
        QCOMPARE(text_of(r), page);
        QVERIFY(QByteArray::fromStdString(r->body) != page.toUtf8());
        // The Chinese words also give the byte comparison above its meaning: a page of ASCII alone
        // would have the same bytes in both encodings.
        QVERIFY(page.contains(u"优化前") && page.contains(u"优化后"));
        // Offline: no address of any other resource.
        QVERIFY(!page.contains(
            QRegularExpression(QStringLiteral("(src|href)\\s*=|url\\(|@import|//"))));
    }

    void get_with_a_body_leaves_the_connection_usable()
    {
        TestServer s;
        // The body is built first because its size goes into the second request's Content-Length.
        const std::string post = form_body(code_request(kId));
        // Both requests go out in one piece on one connection. Three bytes, "id=", belong to the
        // GET; if the server left them unread, the next request line would begin "id=POST" and the
        // second answer would not be a 200. "Connection: close" on the POST makes the server end
        // the stream, which is what ends the reading loop below.
        const std::string wire =
            "GET /m/gjc2/list.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nid="
            "POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
            std::to_string(post.size()) + "\r\n\r\n" + post;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(s.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // If the server kept the connection open, recv() would wait for ever. After five silent
        // seconds it returns -1 instead, the loop ends, and the checks judge what has arrived.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        QCOMPARE(::send(fd, wire.data(), wire.size(), 0), ssize_t(wire.size()));
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(n));
        ::close(fd);
        // The status lines are ASCII, which the code page leaves unchanged, so the whole stream,
        // headers and both bodies, can be decoded in one go and searched.
        const QString all = mycode::from_codepage(QByteArray::fromStdString(got));
        QCOMPARE(all.count(QStringLiteral("HTTP/1.1 200 OK")), 2);
        QVERIFY(all.contains(u"[ok]"));
        QVERIFY(all.contains(u"[*]login_ok[*]"));
    }

    void code_request_as_the_client_sends_it()
    {
        TestServer s;
        // The exact characters of a code request's body, identifier "A*1".
        const std::string body = "id=%5B*%5D1%5B*%5D%u9A8C%u8BC1%u78016%u4F4D%5B*%5D%u5173%u952E"
                                 "%u8BCD%5B*%5D%u7F51%u5740%5B*%5D%u90AE%u7BB1%5B*%5DA*1%5B*%5D";
        // The body is posted as written, without form_body(), so the server's decoding is tested
        // apart from the helper's encoding. A long escape takes exactly four hex digits: "%u78016"
        // is the character U+7801 followed by a plain "6". The star is not escaped at all.
        auto r = s.client().Post("/m/gjc2/tijiao.asp", body, "application/x-www-form-urlencoded");
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        const QString reply = text_of(r);
        QVERIFY(reply.startsWith(u"[*]login_ok[*]"));
        QVERIFY2(is_code(piece(reply, 2)), qPrintable(reply));
        // Finding the code under "A*1" shows that the identifier's own star was not taken for a
        // part of the separator.
        QCOMPARE(test_store::live_code(*s.store, QStringLiteral("A*1"), s.now), piece(reply, 2));
        QVERIFY(!reply.contains(u"login_err"));
    }

    void codes_are_fresh_and_from_the_alphabet()
    {
        // The set keeps a repeated code once, so what its size lacks of 2000 is the number of
        // repeats. 2000 draws form about two million pairs against some 887 million codes, which
        // makes even one repeat unlikely; the check below tolerates five.
        QSet<QString> seen;
        for (int i = 0; i < 2000; ++i) {
            const QString c = velmora::server::make_code();
            QVERIFY2(is_code(c), qPrintable(c));
            seen.insert(c);
        }
        // 31^6 codes: a repeat among 2000 is possible but rare; many would mean a bad source.
        QVERIFY(seen.size() >= 1995);
    }

    void a_code_is_good_for_one_order()
    {
        TestServer s;
        const QString c1 = ask_code(s, kId);
        QVERIFY(is_code(c1));
        auto r = submit(s, c1, QStringLiteral("上海搬家公司"));
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        const QString reply = text_of(r);
        QVERIFY2(reply.contains(u"login_ok") && !reply.contains(u"login_err"), qPrintable(reply));
        // The answer to an order carries the next code in the same place as the answer to a code
        // request, so the customer can order again without asking for one.
        const QString c2 = piece(reply, 2);
        QVERIFY(is_code(c2));
        QVERIFY(c2 != c1);
        QCOMPARE(test_store::live_code(*s.store, kId, s.now), c2);
        const auto orders = s.store->orders();
        QCOMPARE(orders.size(), size_t(1));
        QCOMPARE(orders[0].keyword, QStringLiteral("上海搬家公司"));
        QCOMPARE(orders[0].site, QStringLiteral("www.abc.cn"));
        QCOMPARE(orders[0].mail, QStringLiteral("12345@qq.com"));
        QCOMPARE(orders[0].install_id, kId);
        QCOMPARE(orders[0].peer, QStringLiteral("127.0.0.1"));
        QCOMPARE(orders[0].server_name, QStringLiteral("test-A"));

        // The used code again: refused, nothing stored, the live code unchanged.
        r = submit(s, c1, QStringLiteral("again"));
        QVERIFY(r);
        // A wrong code is still an ordinary 200 answer, and the verdict is in the text. The
        // statuses 400, 413, 422 and 429 are kept for requests whose code is not judged at all.
        QCOMPARE(r->status, 200);
        QVERIFY(text_of(r).contains(u"login_err"));
        QVERIFY(!text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 1);
        QCOMPARE(test_store::live_code(*s.store, kId, s.now), c2);

        // The new one works, once.
        r = submit(s, c2, QStringLiteral("second"));
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 2);
    }

    void latest_codes_stay_live()
    {
        // Two clients on the fallback id, and a stranger asking for codes in its name.
        TestServer s;
        // Clients that share an install id share its list of codes too, so a new code must not
        // replace the one before it at once.
        const QString fallback = QStringLiteral("123456789");
        const QString first = ask_code(s, fallback);
        const QString second = ask_code(s, fallback);
        // Together with `first` and `second` these make eight codes, the most that stay live. One
        // more request here would push out `first`, and the order below would be refused.
        for (int i = 0; i < 6; ++i)
            QVERIFY(is_code(ask_code(s, fallback)));
        auto r = submit(s, first, QStringLiteral("one"), fallback);
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        r = submit(s, second, QStringLiteral("two"), fallback);
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 2);
        // Only the latest eight rows are kept.
        for (int i = 0; i < 12; ++i)
            ask_code(s, fallback);
        // A code's order_id is 0 until an order uses it. count() puts its argument after the
        // table's place in the query, which is why a condition can follow the name.
        QCOMPARE(s.count("codes WHERE order_id = 0"), 8);
        QCOMPARE(s.count("codes WHERE order_id <> 0"), 2); // kept for a resubmission
    }

    void a_resubmission_gets_the_same_answer()
    {
        TestServer s;
        const QString code = ask_code(s, kId);
        auto r1 = submit(s, code, QStringLiteral("kw"));
        QVERIFY(r1 && text_of(r1).contains(u"login_ok"));
        // The reply was lost; the client sends the same order again.
        auto r2 = submit(s, code, QStringLiteral("kw"));
        QVERIFY(r2);
        QCOMPARE(r2->status, 200);
        // Equal texts include the next code: the repeated order is given the code already issued
        // with the first answer, not a new one, so both answers leave the client in the same
        // state.
        QCOMPARE(text_of(r2), text_of(r1));
        QCOMPARE(s.count("orders"), 1);
        // The used code with another keyword is a wrong code; the next code still works.
        auto r3 = submit(s, code, QStringLiteral("other"));
        QVERIFY(r3 && text_of(r3).contains(u"login_err"));
        // The next code comes from the first reply, so this also shows that neither the
        // resubmission nor the refused keyword used it up or replaced it.
        auto r4 = submit(s, piece(text_of(r1), 2), QStringLiteral("next"));
        QVERIFY(r4 && text_of(r4).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 2);

        // The used codes of the latest eight orders of an install id are kept for this, and
        // no more: a chain of orders stores a bounded number of codes.
        QStringList used{piece(text_of(r1), 2)};
        // `next` is the live code and `used` lists the spent ones, oldest first. The list starts
        // with the code that the order "next" spent; the very first code of this test is not in
        // it.
        QString next = piece(text_of(r4), 2);
        for (int i = 0; i < 10; ++i) {
            used << next;
            auto r = submit(s, next, QStringLiteral("chain"));
            QVERIFY(r && text_of(r).contains(u"login_ok"));
            next = piece(text_of(r), 2);
        }
        // Twelve orders have been taken by now, two above and ten in the loop, and each spent one
        // code. The four oldest spent codes are gone, and the one unspent code is the one the last
        // order was answered with.
        QCOMPARE(s.count("codes WHERE order_id <> 0"), 8);
        QCOMPARE(s.count("codes WHERE order_id = 0"), 1);
        auto latest = submit(s, used.back(), QStringLiteral("chain"));
        QVERIFY(latest && text_of(latest).contains(u"login_ok"));
        QCOMPARE(piece(text_of(latest), 2), next);
        // This is sent with "next", the keyword the code was first used with. It would be answered
        // as a resubmission if the code were still kept, so the refusal can only come from the
        // code having been dropped.
        auto old = submit(s, used.front(), QStringLiteral("next"));
        QVERIFY(old && text_of(old).contains(u"login_err"));
        QCOMPARE(s.count("orders"), 12);
    }

    void abuse_counters_data()
    {
        QTest::addColumn<QString>("counter");
        QTest::newRow("code requests of one install id") << "code-id";
        QTest::newRow("code requests of one peer") << "code-peer";
        QTest::newRow("wrong codes of one install id") << "wrong-id";
        QTest::newRow("wrong codes of one peer") << "wrong-peer";
    }
    void abuse_counters()
    {
        QFETCH(QString, counter);
        velmora::server::ServiceConfig cfg = TestServer::unlimited();
        // Codes live ten times as long as the counting window. When the clock is moved past the
        // window, a code asked for at the start is still good, and a refusal can only be the
        // counter's.
        cfg.abuse.window_ms = 60'000;
        cfg.code_ttl_ms = 600'000;
        if (counter == u"code-id")
            cfg.abuse.code_requests_per_install = 3;
        else if (counter == u"code-peer")
            cfg.abuse.code_requests_per_peer = 3;
        else if (counter == u"wrong-id")
            cfg.abuse.wrong_codes_per_install = 3;
        else
            cfg.abuse.wrong_codes_per_peer = 3;
        TestServer s(QString(), cfg);
        // The install id of each request: the same one, or a new one for the peer counters.
        int n = 0;
        // For the peer counters each call gives a new id (kId with 0, 1, 2 and so on appended), so
        // no single install reaches a limit and only the shared address can. For the install
        // counters the id stays the same.
        auto id = [&] { return counter.endsWith(u"peer") ? kId + QString::number(n++) : kId; };
        // The refusal must not contain "login_": the client would read that as a verdict on its
        // code, while the server has not looked at the code.
        auto refused = [](const test_http::Result& r) {
            return r && r->status == 429 && !r->body.empty() &&
                   r->body.find("login_") == std::string::npos;
        };
        if (counter.startsWith(u"code")) {
            // The limit is the number still allowed: three requests pass and the fourth is
            // refused.
            for (int i = 0; i < 3; ++i)
                QVERIFY(is_code(ask_code(s, id())));
            const QString last = id();
            auto r = s.client().Post("/m/gjc2/tijiao.asp", form_body(code_request(last)),
                                     "application/x-www-form-urlencoded");
            QVERIFY(refused(r));
            // Another install id from the same peer, or the same one when the window is over.
            if (counter == u"code-id")
                QVERIFY(is_code(ask_code(s, u"someone else"_qs)));
            // A full window after the counted requests is enough, not a millisecond more. The id
            // that was refused is asked for again, so the refusal leaves nothing behind once the
            // window is over.
            s.now += 60'000;
            QVERIFY(is_code(ask_code(s, last)));
            return;
        }
        // The good code is fetched before the wrong ones are sent. In the peer row it belongs to
        // an id that never sends a wrong code, so its refusal later can only come from the address
        // they share.
        const QString good_id = id();
        const QString good = ask_code(s, good_id);
        for (int i = 0; i < 3; ++i) {
            auto r = submit(s, u"WRONG2"_qs, u"kw"_qs, id());
            QVERIFY(r && text_of(r).contains(u"login_err"));
        }
        // Now even the right code is not looked at.
        auto r = submit(s, good, u"kw"_qs, counter == u"wrong-id" ? kId : good_id);
        QVERIFY(refused(r));
        QCOMPARE(s.count("orders"), 0);
        // The time goes in two halves of 30 s to show two things: half-way the limit still holds,
        // and the refused attempts, at the start and here, do not prolong the window. Otherwise
        // the order at 60 s would be refused as well.
        s.now += 30'000;
        QVERIFY(refused(submit(s, good, u"kw"_qs, good_id)));
        s.now += 30'000; // the window is over; the code is still good
        r = submit(s, good, u"kw"_qs, good_id);
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 1);
    }

    void refused_codes_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("another install's code") << "other";
        QTest::newRow("replaced by eight later requests") << "replaced";
        QTest::newRow("expired") << "expired";
        QTest::newRow("never issued") << "none";
        QTest::newRow("lower case") << "case";
    }
    void refused_codes()
    {
        QFETCH(QString, why);
        // Codes live for 60 s on this server, the same span by which the "expired" row moves the
        // clock.
        TestServer s(60'000);
        QString code;
        if (why == u"other") {
            // kId is given a live code of its own first. The submission then fails because the
            // code is another install's, not because kId has none.
            ask_code(s, kId);
            code = ask_code(s, QStringLiteral("someone else"));
        } else if (why == u"replaced") {
            // With eight later requests this is the ninth code, one more than are kept.
            // latest_codes_stay_live() covers the other side, where the oldest of eight still
            // works.
            code = ask_code(s, kId);
            for (int i = 0; i < 8; ++i)
                QVERIFY(is_code(ask_code(s, kId)));
        } else if (why == u"expired") {
            code = ask_code(s, kId);
            s.now += 60'000;
        } else if (why == u"none") {
            code = QStringLiteral("ABCDEF");
        } else {
            // A code of digits alone (about one in 3 500) reads the same in lower case.
            do
                code = ask_code(s, kId);
            while (code == code.toLower());
            // Codes are compared as issued, upper case included, so a lower-case copy counts as a
            // wrong code.
            code = code.toLower();
        }
        auto r = submit(s, code, QStringLiteral("kw"));
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        // Each reason gets the same complete answer, with no new code and no hint of why. The
        // client has to ask for a code again.
        QCOMPARE(text_of(r), QStringLiteral("[*]login_err[*]"));
        QCOMPARE(s.count("orders"), 0);
    }

    void a_code_just_before_expiry_still_counts()
    {
        TestServer s(60'000);
        const QString code = ask_code(s, kId);
        // One millisecond short of the lifetime the code is good; at exactly 60 000 ms, in the
        // "expired" row, it is not.
        s.now += 59'999;
        auto r = submit(s, code, QStringLiteral("kw"));
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 1);
    }

    void usage_reports_are_counted()
    {
        TestServer s;
        for (int i = 0; i < 3; ++i) {
            // A usage report's payload is the bare install id, without separators or a mode.
            auto r = s.client().Post("/m/gjc2/ip.asp", form_body(kId),
                                     "application/x-www-form-urlencoded");
            QVERIFY(r);
            QCOMPARE(r->status, 200);
            // The clock moves after each report, so the three arrive at 0, 1000 and 2000 ms from
            // the start. That is why last_seen below ends in 2 000 and not 3 000.
            s.now += 1000;
        }
        auto r = s.client().Post("/m/gjc2/ip.asp", form_body(QStringLiteral("other")),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r && r->status == 200);
        sqlite3* db = nullptr;
        // The row is read straight from the database file over a connection of the test's own,
        // while the server still has the file open.
        sqlite3_open(s.db_path().toUtf8().constData(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT first_seen, last_seen, count, peer FROM installs WHERE "
                           "install_id = ?1",
                           -1, &st, nullptr);
        const QByteArray id = kId.toUtf8();
        // SQLITE_TRANSIENT has SQLite take its own copy of the bytes, so the statement does not
        // depend on how long `id` lives.
        sqlite3_bind_text(st, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        // The text SQLite returns belongs to the statement and is gone after sqlite3_finalize(),
        // so the lambda copies it into a QString at once.
        auto col = [st](int i) {
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        };
        QCOMPARE(col(0), velmora::server::iso_time(1'700'000'000'000));
        QCOMPARE(col(1), velmora::server::iso_time(1'700'000'002'000));
        QCOMPARE(sqlite3_column_int64(st, 2), 3);
        QCOMPARE(col(3), QStringLiteral("127.0.0.1"));
        // The statement has to go before its connection: sqlite3_close() refuses to close while
        // one is left.
        sqlite3_finalize(st);
        sqlite3_close(db);
        QCOMPARE(s.count("installs"), 2);
        // The log names the install, and nothing else of a payload.
        std::lock_guard l(s.log_mutex);
        QVERIFY(!s.log.empty());
        QVERIFY(QString::fromStdString(s.log.front()).contains(u"POST /m/gjc2/ip.asp 200"));
        QVERIFY(QString::fromUtf8(s.log.front()).contains(u"install=\""_qs + kId + u'"'));
    }

    void nothing_else_is_logged_of_an_order()
    {
        TestServer s;
        const QString code = ask_code(s, kId);
        auto r = submit(s, code, QStringLiteral("secretkeyword"));
        QVERIFY(r && text_of(r).contains(u"login_ok"));
        // The log is shared with the running server, so it is read under its mutex, which is held
        // to the end of the test.
        std::lock_guard l(s.log_mutex);
        // One line for the code request and one for the order. The exact number also makes sure
        // that the loop below has something to check.
        QCOMPARE(s.log.size(), size_t(2));
        for (const std::string& line : s.log) {
            const QString q = QString::fromUtf8(line);
            QVERIFY2(!q.contains(u"secretkeyword") && !q.contains(code) &&
                         !q.contains(u"12345@qq.com") && !q.contains(u"www.abc.cn"),
                     line.c_str());
        }
    }

    void rejected_requests_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray tj = "/m/gjc2/tijiao.asp";
        const QByteArray ip = "/m/gjc2/ip.asp";
        // form_body() does the escaping here, so these rows are refused for what the payload says.
        // Rows about the encoding itself give their bytes raw instead.
        auto body = [](const QString& p) { return QByteArray::fromStdString(form_body(p)); };
        const QString code = QStringLiteral("ABCDEF");
        QTest::newRow("short escape cut off") << ip << QByteArray("id=ab%2") << 400;
        QTest::newRow("long escape cut off") << ip << QByteArray("id=ab%u4E2") << 400;
        QTest::newRow("not hex") << ip << QByteArray("id=%G0") << 400;
        QTest::newRow("long escape not hex") << ip << QByteArray("id=%u4EZZ") << 400;
        QTest::newRow("lone percent") << ip << QByteArray("id=%") << 400;
        // These are the UTF-8 bytes of one Chinese character. The client's form is "%u4E2D", so a
        // body is ASCII throughout and a byte above that is an error, not a guess at an encoding.
        QTest::newRow("raw byte above ASCII") << ip << QByteArray("id=\xe4\xb8\xad") << 400;
        QTest::newRow("raw control byte") << ip << QByteArray("id=a\nb") << 400;
        // The escape ends after "D83D", and the "b" is a plain letter, so the high surrogate has
        // no low one after it.
        QTest::newRow("lone high surrogate") << ip << QByteArray("id=a%uD83Db") << 400;
        QTest::newRow("lone low surrogate") << ip << QByteArray("id=%uDE00") << 400;
        QTest::newRow("no id field") << ip << QByteArray("name=x") << 400;
        QTest::newRow("two id fields") << ip << QByteArray("id=a&id=b") << 400;
        QTest::newRow("empty install id") << ip << QByteArray("id=") << 400;
        QTest::newRow("install id too long") << ip << body(QString(257, u'x')) << 422;
        // The three bytes of "id=" carry the body over the limit: 65 536 + 3 = 65 539.
        QTest::newRow("body over 64 KiB")
            << tj << QByteArray("id=") + QByteArray(64 * 1024, 'a') << 413;
        QTest::newRow("empty payload") << tj << QByteArray("id=") << 400;
        // A complete submission ends with a separator and so splits into eight pieces, the first
        // and the last empty. Without the final separator there are seven.
        QTest::newRow("seven pieces")
            << tj << body(QStringLiteral("[*]2[*]A[*]k[*]s[*]m[*]id")) << 400;
        // The separator cannot be escaped inside a field: "a[*]b" makes nine pieces of the
        // payload, and it is refused instead of being stored with its fields shifted.
        QTest::newRow("keyword holding the separator")
            << tj << body(submission(code, QStringLiteral("a[*]b"), u"s"_qs, u"m"_qs, kId)) << 400;
        QTest::newRow("text before the first separator")
            << tj << body(u"x"_qs + submission(code, u"k"_qs, u"s"_qs, u"m"_qs, kId)) << 400;
        QTest::newRow("mode 3") << tj
                                << body(QStringLiteral("[*]3[*]A[*]k[*]s[*]m[*]") + kId + u"[*]"_qs)
                                << 400;
        // In mode 1 the four middle pieces must be the fixed field names seen in
        // code_request_as_the_client_sends_it(); other texts there are not taken for a code
        // request.
        QTest::newRow("mode 1 without the field names")
            << tj << body(QStringLiteral("[*]1[*]A[*]k[*]s[*]m[*]") + kId + u"[*]"_qs) << 400;
        QTest::newRow("empty install id in payload")
            << tj << body(submission(code, u"k"_qs, u"s"_qs, u"m"_qs, QString())) << 400;
        QTest::newRow("empty keyword")
            << tj << body(submission(code, QString(), u"s"_qs, u"m"_qs, kId)) << 422;
        // Length is counted in characters, not bytes: 100 of these pass in limits_are_inclusive(),
        // although they take 200 bytes in GBK, and 101 are refused.
        QTest::newRow("keyword too long")
            << tj << body(submission(code, QString(101, u'词'), u"s"_qs, u"m"_qs, kId)) << 422;
        QTest::newRow("site too long")
            << tj << body(submission(code, u"k"_qs, QString(301, u's'), u"m"_qs, kId)) << 422;
        QTest::newRow("mail too long")
            << tj << body(submission(code, u"k"_qs, u"s"_qs, QString(101, u'm'), kId)) << 422;
        QTest::newRow("code too long")
            << tj << body(submission(QString(17, u'A'), u"k"_qs, u"s"_qs, u"m"_qs, kId)) << 422;
    }
    void rejected_requests()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        TestServer s;
        // A live code, so that only the shape can be the reason for a refusal.
        test_store::set_code(*s.store, kId, QStringLiteral("ABCDEF"), s.now, s.now + 60'000);
        auto r = s.client().Post(path.toStdString(), body.toStdString(),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r);
        QCOMPARE(r->status, status);
        QVERIFY(!r->body.empty());
        QVERIFY(!text_of(r).contains(u"login_ok"));
        QCOMPARE(s.count("orders"), 0);
        QCOMPARE(s.count("installs"), 0);
        // A refused request must not spend or replace the code: the customer can correct the field
        // and send the order again with the same one.
        QCOMPARE(test_store::live_code(*s.store, kId, s.now), QStringLiteral("ABCDEF"));
    }

    void limits_are_inclusive()
    {
        TestServer s;
        // The lengths in this test, 256 for the id, 100 for the keyword, 300 for the site and 100
        // for the mail, are each one below those refused in rejected_requests(). A changed limit
        // has to be changed in both.
        const QString id(256, u'i');
        const QString code = ask_code(s, id);
        QVERIFY(is_code(code));
        auto r = s.client().Post("/m/gjc2/tijiao.asp",
                                 form_body(submission(code, QString(100, u'词'), QString(300, u's'),
                                                      QString(100, u'm'), id)),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QVERIFY(text_of(r).contains(u"login_ok"));
        QCOMPARE(s.store->orders().at(0).keyword, QString(100, u'词'));
    }

    void texts_are_stored_as_sent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("quote and drop") << u"x'); DROP TABLE orders; --"_qs;
        QTest::newRow("or true") << u"\" OR 1=1 --"_qs;
        QTest::newRow("statement break") << u"a; DELETE FROM codes WHERE 1=1;"_qs;
        QTest::newRow("question marks") << u"?1 ?2 ? :name @x $y"_qs;
        // The text must be unescaped exactly once: a second pass would turn "%u4E2D%41" into two
        // characters, and a form decoder's rule for "+" would make it a blank.
        QTest::newRow("escape look-alike") << u"%u4E2D%41 +"_qs;
        QTest::newRow("markup") << u"<script>alert('x')</script>&amp;"_qs;
        // Control characters are accepted as part of a text once unescaped. Only as raw bytes in
        // the body are they refused, as the "raw control byte" row has it.
        QTest::newRow("tab and line feed") << u"a\tb\nc\r"_qs;
        QTest::newRow("outside the BMP") << u"排名😀𠀀"_qs;
        QTest::newRow("outside the code page") << u"Ā€ÿ"_qs;
        QTest::newRow("blanks at the ends") << u"  spaced  "_qs;
    }
    void texts_are_stored_as_sent()
    {
        QFETCH(QString, text);
        TestServer s;
        // The prefix makes the id differ from the other three fields, which all hold the same
        // text, so an id stored in the wrong column would be noticed.
        const QString id = u"id "_qs + text;
        const QString code = ask_code(s, id);
        QVERIFY(is_code(code));
        auto r =
            s.client().Post("/m/gjc2/tijiao.asp", form_body(submission(code, text, text, text, id)),
                            "application/x-www-form-urlencoded");
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        QVERIFY(text_of(r).contains(u"login_ok"));
        const auto orders = s.store->orders();
        QCOMPARE(orders.size(), size_t(1));
        QCOMPARE(orders[0].keyword, text);
        QCOMPARE(orders[0].site, text);
        QCOMPARE(orders[0].mail, text);
        QCOMPARE(orders[0].install_id, id);
        // The code that was asked for is spent, and the one left is the next code from the order's
        // answer. The table is still there and whole after texts that look like statements against
        // it.
        QCOMPARE(s.count("codes WHERE order_id = 0"), 1);
    }

    // The client's fields cannot hold a NUL and a text column cannot keep one: such a
    // request is refused whole, whichever field holds it, and nothing is stored.
    void a_nul_in_any_field_is_refused_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("field"); // of the submission; -1: a code request's install id
        QTest::newRow("usage report") << u"ip.asp"_qs << 0;
        QTest::newRow("code request install id") << u"tijiao.asp"_qs << -1;
        QTest::newRow("code") << u"tijiao.asp"_qs << 1;
        QTest::newRow("keyword") << u"tijiao.asp"_qs << 2;
        QTest::newRow("site") << u"tijiao.asp"_qs << 3;
        QTest::newRow("mail") << u"tijiao.asp"_qs << 4;
        QTest::newRow("install id") << u"tijiao.asp"_qs << 5;
    }
    void a_nul_in_any_field_is_refused()
    {
        QFETCH(QString, resource);
        QFETCH(int, field);
        TestServer s;
        // The length is given because a plain literal would end at the NUL and leave only "a".
        const QString nul = QString::fromUtf16(u"a\0b", 3);
        QString body;
        if (resource == u"ip.asp") {
            body = nul;
        } else if (field < 0) {
            body = code_request(nul);
        } else {
            // Fields are numbered from 1, the list from 0. A valid code is asked for in each of
            // these rows, even in the one that then overwrites it, so that the NUL is the only
            // thing wrong with the order.
            QStringList f = {ask_code(s, kId), u"关键词"_qs, u"www.abc.cn"_qs, u"a@qq.com"_qs, kId};
            f[field - 1] = nul;
            body = submission(f[0], f[1], f[2], f[3], f[4]);
        }
        auto r = s.client().Post(("/m/gjc2/" + resource).toStdString(), form_body(body),
                                 "application/x-www-form-urlencoded");
        QVERIFY(r);
        QCOMPARE(r->status, 422);
        QVERIFY(!text_of(r).contains(u"login_ok"));
        QCOMPARE(s.store->orders().size(), size_t(0));
        QCOMPARE(s.store->stats(s.now).installs, 0);
        // The single code is the one asked for while building the submission. It is still the only
        // one, so the refused order issued no next code; the two other kinds of request store none
        // at all.
        QCOMPARE(s.count("codes"), field > 0 ? 1 : 0);
    }

    void unknown_addresses_are_not_found_data()
    {
        QTest::addColumn<QByteArray>("path");
        // list.txt is served below /m/gjc2/, so the same name at the root must not be found.
        QTest::newRow("outside the base") << QByteArray("/list.txt");
        QTest::newRow("other file") << QByteArray("/m/gjc2/../../etc/passwd");
        QTest::newRow("base itself") << QByteArray("/m/gjc2/");
    }
    void unknown_addresses_are_not_found()
    {
        QFETCH(QByteArray, path);
        TestServer s;
        auto r = s.client().Get(path.toStdString());
        QVERIFY(r);
        QCOMPARE(r->status, 404);
    }

    void missing_content_is_not_found()
    {
        // The directory is declared before the server that reads from it, so it is removed only
        // after the server has stopped.
        QTemporaryDir empty;
        TestServer s(60'000, empty.path());
        auto r = s.client().Get("/m/gjc2/list.txt");
        QVERIFY(r);
        // Without the file the client must get a plain failure, not a 200 with an empty list that
        // it might take for its configuration.
        QCOMPARE(r->status, 404);
        QVERIFY(!text_of(r).contains(u"[ok]"));
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
