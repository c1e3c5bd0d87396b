// IPv6 peers count by their /64, for the connection limit and for the service's counters:
// addresses of one /64 share one allowance, the next /64 has its own. The test runs in a
// network namespace of its own, with addresses of 2001:db8::/32 on its loopback interface;
// without the right to make one it is skipped.
#include "server_fixture.h"

#include "core/codepage.h"
#include "core/protocol.h"

#include <QProcess>

#include <sched.h>

namespace {

int connect6(int port, const char* from, const char* to = "2001:db8:1:2::1")
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 src{};
    src.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from, &src.sin6_addr);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, to, &dst.sin6_addr);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of one request on `fd`, 0 when the connection was closed without one.
int ask(int fd, const std::string& wire, QString* body = nullptr)
{
    if (!test_http::send_all(fd, wire))
        return 0;
    std::string buffer;
    auto r = test_http::read_reply(fd, buffer);
    if (r && body)
        *body = mycode::from_codepage(QByteArray::fromStdString(r->body));
    return r ? r->status : 0;
}

// The reply to one submission payload sent from `from`.
QString submit_from(int port, const char* from, const QString& payload)
{
    const int fd = connect6(port, from);
    const std::string body = form_body(payload);
    QString reply;
    ask(fd,
        "POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        &reply);
    ::close(fd);
    return reply;
}

const std::string kList = "GET /m/gjc2/list.txt HTTP/1.1\r\nHost: x\r\n\r\n";

} // namespace

class TestPeerGroups : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::unshare(CLONE_NEWNET) != 0)
            QSKIP("no network namespace of its own (needs CAP_SYS_ADMIN)");
        for (const QStringList& args :
             {QStringList{u"link"_qs, u"set"_qs, u"lo"_qs, u"up"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:2::1/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:2::2/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:2::3/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:3::1/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:4::1/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs},
              QStringList{u"-6"_qs, u"addr"_qs, u"add"_qs, u"2001:db8:1:5::1/64"_qs, u"dev"_qs,
                          u"lo"_qs, u"nodad"_qs}}) {
            QProcess ip;
            ip.start(u"ip"_qs, args);
            QVERIFY(ip.waitForFinished(5000));
            QCOMPARE(ip.exitCode(), 0);
        }
    }

    void connections_count_by_the_64()
    {
        velmora::server::FrontLimits limits;
        limits.connections_per_peer = 2;
        auto cfg = TestServer::unlimited();
        TestServer s(QString(), cfg, limits, "2001:db8:1:2::1");
        QVERIFY(s.port > 0);
        // Two addresses of one /64 take its two places (each answered, so that the server
        // holds them), a third address of it is refused, another /64 is served.
        std::vector<int> held;
        for (const char* from : {"2001:db8:1:2::1", "2001:db8:1:2::2"}) {
            held.push_back(connect6(s.port, from));
            QVERIFY(held.back() >= 0);
            QCOMPARE(ask(held.back(), kList), 200);
        }
        const int third = connect6(s.port, "2001:db8:1:2::3");
        QVERIFY(third >= 0);
        QCOMPARE(ask(third, kList), 0);
        ::close(third);
        const int other = connect6(s.port, "2001:db8:1:3::1");
        QVERIFY(other >= 0);
        QCOMPARE(ask(other, kList), 200);
        ::close(other);
        for (int fd : held)
            ::close(fd);
    }

    void counters_count_by_the_64()
    {
        auto cfg = TestServer::unlimited();
        cfg.abuse.new_installs_per_peer = 2;
        TestServer s(QString(), cfg, {}, "2001:db8:1:2::1");
        QVERIFY(s.port > 0);
        auto report = [&](const char* from, int n) {
            const int fd = connect6(s.port, from);
            const std::string body = "id=install" + std::to_string(n);
            const int status = ask(fd, "POST /m/gjc2/ip.asp HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
            ::close(fd);
            return status;
        };
        QCOMPARE(report("2001:db8:1:2::1", 1), 200);
        QCOMPARE(report("2001:db8:1:2::2", 2), 200);
        QCOMPARE(report("2001:db8:1:2::3", 3), 429); // one /64: one allowance
        QCOMPARE(report("2001:db8:1:3::1", 4), 200);
    }

    // A customer's code, then strangers of other /64s asking for the same install id: one
    // install id's live codes stay within their bound over all /64s, and the customer's code
    // is still good.
    void codes_of_one_id_are_bounded_over_the_64s_data()
    {
        QTest::addColumn<int>("bound");
        // Seven codes asked for in all.
        QTest::newRow("at the bound") << 7;
        QTest::newRow("one over") << 6;
    }
    void codes_of_one_id_are_bounded_over_the_64s()
    {
        QFETCH(int, bound);
        auto cfg = TestServer::unlimited();
        cfg.abuse.codes_per_install_all_groups = bound;
        TestServer s(QString(), cfg, {}, "2001:db8:1:2::1");
        QVERIFY(s.port > 0);
        const QString id = u"2017-8-26 10:11:12*48213"_qs;
        const QString mine =
            velmora::protocol::new_code(submit_from(s.port, "2001:db8:1:2::2", code_request(id)));
        QVERIFY(!mine.isEmpty());
        for (const char* stranger : {"2001:db8:1:3::1", "2001:db8:1:4::1", "2001:db8:1:5::1"})
            for (int i = 0; i < 2; ++i)
                QVERIFY(
                    velmora::protocol::is_success(submit_from(s.port, stranger, code_request(id))));
        QCOMPARE(int(s.store->live_codes(id, s.now).size()), bound);
        const QString order =
            submit_from(s.port, "2001:db8:1:2::3", submission(mine, u"k"_qs, u"s"_qs, u"m"_qs, id));
        QVERIFY2(velmora::protocol::is_success(order), qPrintable(order));
    }
};

QTEST_GUILESS_MAIN(TestPeerGroups)
#include "tst_peer_groups.moc"
