// Durable orders per second through the real protocol (HTTP to the real velmora_server),
// against floors measured in the same run on the same disk: a bare SQLite program doing
// single-row durable transactions with the server's PRAGMAs, and pgbench doing single-row
// inserts on the same PostgreSQL cluster (1 and 64 connections, synchronous_commit on).
// Each row prints its ratio to its floor: the one with as many connections as it has clients.
//
// Each client asks for a code once, then orders with the next code of every reply, as the
// client program does; "cycle" has every client ask for a fresh code before every order.
// Every exchange is on a fresh connection ("Connection: close"), as the client program's
// are, except in the rows that say "kept-alive". On PostgreSQL, 64 clients come from 64
// addresses (127.0.0.2 and on), as customers do, and from one, as behind one address.
//
// Run: build/bench/bench_orders [--seconds S] [--dir DIR] [--server PATH] [--threads N]
//                               [--only sqlite|postgresql] [--clients 1|8|64]
//                               [--pg-setting name=value]...
// (--threads: the server's worker threads; its own default unless given. --pg-setting: one
// more setting of the PostgreSQL cluster, e.g. to log plans with auto_explain)
#include "pg_cluster.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

double g_seconds = 3.0;
int g_threads = 0; // the server's default
QString g_only;    // "sqlite" or "postgresql": that engine alone
int g_clients = 0; // the SQLite rows of this many clients alone (0: all)
QStringList g_pg_settings;

// One exchange and the reply body, or "" on any failure. A fresh connection per exchange
// ("Connection: close"), as the client program makes them; or, kept alive, the same
// connection again and again, to show what the connection set-up costs.
class Http {
public:
    // `from`: the client's own address (127.0.0.x), or 0 for the kernel's choice.
    Http(int port, bool keep_alive, uint32_t from = 0)
        : m_port(port), m_keep(keep_alive), m_from(from)
    {}
    ~Http() { drop(); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends the whole request, then reads until the announced length is there, the peer closes or
    // a read fails. A reply whose body is empty also gives "", so callers cannot tell it from a
    // failure.
    std::string exchange(const char* method, const std::string& path, const std::string& body)
    {
        // HTTP/1.1 keeps connections open by default, so the kept-alive form just leaves the
        // header out. An empty body sends no length or type, which suits the GET.
        const std::string req =
            std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
            (m_keep ? "" : "Connection: close\r\n") +
            (body.empty() ? std::string()
                          : "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                                std::to_string(body.size()) + "\r\n") +
            "\r\n" + body;
        // The socket survives from an earlier exchange only when kept alive; after a drop the next
        // exchange connects anew.
        if (m_fd < 0 && !open())
            return {};
        // A partial send counts as a failure too. The connection is dropped then, since the server
        // may hold half a request.
        if (::send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
            drop();
            return {};
        }
        std::string in;
        // head is the offset of the blank line, want the size of the whole reply, headers
        // included. With head at 100 and "Content-Length: 21", want is 100 + 4 + 21 = 125. Zero
        // means that no length was announced.
        size_t head = std::string::npos, want = 0;
        char buf[4096];
        for (;;) {
            if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
                // find gives npos when the header is missing, which is never below head, so one
                // comparison rules out both that case and a match inside the body.
                const size_t at = in.find("Content-Length: ");
                want = at < head ? head + 4 + std::stoul(in.substr(at + 16)) : 0;
            }
            // Without a length this never ends the loop; the reply then lasts until the peer
            // closes.
            if (head != std::string::npos && want && in.size() >= want)
                break;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
        }
        // Without a known length the end of the reply is the end of the connection, so there is
        // nothing to reuse even when keeping alive.
        if (!m_keep || head == std::string::npos || !want)
            drop();
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (in.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos)
            return {};
        // want - head - 4 is the announced length again, so bytes beyond it are cut off; with no
        // length the rest of the input is the body.
        return in.substr(head + 4, want ? want - head - 4 : std::string::npos);
    }

private:
    bool open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (m_from) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            own.sin_addr.s_addr = htonl(m_from);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
                drop();
                return false;
            }
        }
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            drop();
            return false;
        }
        return true;
    }
    void drop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_port;
    bool m_keep;
    uint32_t m_from;
    int m_fd = -1;
};

// Only letters, digits and "-" in the values, so the escaped form is the text itself.
const std::string kSep = "%5B*%5D";
// kSep is "[*]" with its brackets percent-escaped; replies carry the same mark unescaped, which is
// what next_code searches for. The id must be the one the following order sends.
std::string code_request(const std::string& id)
{
    return "id=" + kSep + "1" + kSep + "%u9A8C%u8BC1%u78016%u4F4D" + kSep + "%u5173%u952E%u8BCD" +
           kSep + "%u7F51%u5740" + kSep + "%u90AE%u7BB1" + kSep + id + kSep;
}
// Same framing as code_request, with "2" as the first piece and the code right after it. kw and id
// go in unescaped, so they must stay within plain characters.
std::string order(const std::string& code, const std::string& kw, const std::string& id)
{
    return "id=" + kSep + "2" + kSep + code + kSep + kw + kSep + "www.example.cn" + kSep +
           "12345%40qq.com" + kSep + id + kSep;
}
// Piece 2 of a "login_ok" reply, or "".
std::string next_code(const std::string& reply)
{
    // Pieces count from 0. In "[*]login_ok[*]123456[*]" the second mark is at 11 and the third at
    // 20, so the piece starts at 14 and has 20 - 11 - 3 = 6 characters.
    if (reply.find("login_ok") == std::string::npos)
        return {};
    // With no mark at all, npos + 3 wraps round to 2, and the search from there finds nothing
    // either, so a is npos.
    const size_t a = reply.find("[*]", reply.find("[*]") + 3);
    const size_t b = a == std::string::npos ? a : reply.find("[*]", a + 3);
    return b == std::string::npos ? std::string() : reply.substr(a + 3, b - a - 3);
}

struct Server {
    QProcess p;
    int port = -1;
    bool start(const QString& exe, const QString& db, const QString& name)
    {
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        port = PgCluster::free_port();
        QStringList args{u"--listen"_qs, u"127.0.0.1:"_qs + QString::number(port), u"--quiet"_qs,
                         u"--db"_qs, db, u"--name"_qs, name, u"--code-requests"_qs,
                         u"1000000000"_qs, u"--code-requests-per-peer"_qs, u"1000000000"_qs,
                         u"--wrong-codes"_qs, u"1000000000"_qs, u"--wrong-codes-per-peer"_qs,
                         u"1000000000"_qs, u"--orders-per-install"_qs, u"1000000000"_qs,
                         u"--orders-per-peer"_qs, u"1000000000"_qs, u"--new-installs-per-peer"_qs,
                         u"1000000000"_qs,
                         // Many clients of the benchmark come from one address.
                         u"--max-connections-per-peer"_qs, u"10000"_qs};
        if (g_threads > 0)
            args << u"--threads"_qs << QString::number(g_threads);
        p.start(exe, args);
        QByteArray out;
        const QByteArray ready = "listening on http://127.0.0.1:" + QByteArray::number(port) + '/';
        for (int i = 0; i < 100 && p.state() != QProcess::NotRunning; ++i) {
            p.waitForReadyRead(100);
            out += p.readAllStandardOutput();
            if (out.contains(ready))
                return true;
        }
        return false;
    }
    ~Server()
    {
        p.terminate();
        if (!p.waitForFinished(5000))
            p.kill();
    }
};

// Acknowledged orders per second of `clients` threads spread over `ports`.
// `addresses`: each client from an address of its own (127.0.0.2, .3, ...), as customers
// come; otherwise all from 127.0.0.1, as behind one address.
double run_clients(const std::vector<int>& ports, int clients, bool cycle, const char* tag,
                   bool keep_alive = false, bool addresses = false)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    clock.start();
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            Http http(ports[size_t(t) % ports.size()], keep_alive,
                      addresses ? INADDR_LOOPBACK + 1 + uint32_t(t) : 0);
            const std::string id = std::string("bench-") + tag + "-" + std::to_string(t);
            const std::string base = "/m/gjc2/tijiao.asp";
            std::string code;
            long n = 0;
            while (!stop) {
                if (code.empty() || cycle)
                    code = next_code(http.exchange("POST", base, code_request(id)));
                if (code.empty()) {
                    ++failed;
                    continue;
                }
                code = next_code(
                    http.exchange("POST", base, order(code, "kw" + std::to_string(++n), id)));
                if (code.empty())
                    ++failed;
                else
                    ++done;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    stop = true;
    for (auto& th : threads)
        th.join();
    if (failed)
        std::printf("  (%ld failed exchanges)\n", failed.load());
    return double(done) * 1000.0 / double(clock.elapsed());
}

// Exchanges per second of one client that touch no store (the configuration list).
double http_alone(int port, bool keep_alive)
{
    Http http(port, keep_alive);
    QElapsedTimer clock;
    clock.start();
    long n = 0;
    // Failed exchanges are not counted, but their time is, so they lower the rate.
    while (clock.elapsed() < qint64(g_seconds * 1000))
        if (!http.exchange("GET", "/m/gjc2/list.txt", {}).empty())
            ++n;
    return double(n) * 1000.0 / double(clock.elapsed());
}

// Single-row durable transactions, one writer, the server's PRAGMAs.
double sqlite_floor(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // In WAL mode, FULL syncs the log at every commit; with NORMAL a commit could return before it
    // is durable, and the floor would be too high.
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, created_at TEXT, keyword TEXT,"
                 " site TEXT, mail TEXT, install_id TEXT)",
                 nullptr, nullptr, nullptr);
    // Prepared once, outside the timed loop; only the keyword is bound anew for each row.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO t (created_at, keyword, site, mail, install_id)"
                       " VALUES ('2026-01-01T00:00:00.000Z', ?1, 'www.example.cn',"
                       " '12345@qq.com', 'bench-floor')",
                       -1, &st, nullptr);
    QElapsedTimer clock;
    clock.start();
    long n = 0;
    while (clock.elapsed() < qint64(g_seconds * 1000)) {
        const std::string kw = "kw" + std::to_string(n);
        // Takes the write lock at the start of the transaction rather than at the insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(st, 1, kw.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        // A stepped statement must be reset before the next round can bind to it.
        sqlite3_reset(st);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            ++n;
    }
    // Taken before the clean-up, because closing the last connection can checkpoint the log and
    // would add to the time.
    const double rate = double(n) * 1000.0 / double(clock.elapsed());
    // Must come before the close, which refuses while a statement is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rate;
}

// pgbench's transactions per second of `script` (written to `path`) on `connections`
// connections, committed durably (synchronous_commit on), or 0.
double pgbench(const PgCluster& pg, const QString& db, int connections, const QString& path,
               const char* script, const QStringList& more = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script) < 0)
        return 0;
    file.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"PGOPTIONS"_qs, u"-c synchronous_commit=on"_qs);
    p.setProcessEnvironment(env);
    const int seconds = std::max(1, int(g_seconds + 0.5));
    p.start(QString::fromLatin1(PgCluster::kBin) + u"/pgbench"_qs,
            QStringList{u"-n"_qs, u"-h"_qs, u"127.0.0.1"_qs, u"-p"_qs, QString::number(pg.port),
                        u"-U"_qs, u"velmora"_qs, u"-c"_qs, QString::number(connections), u"-j"_qs,
                        QString::number(std::min(connections, 4)), u"-T"_qs,
                        QString::number(seconds)} +
                more + QStringList{u"-f"_qs, path, db});
    if (!p.waitForFinished(seconds * 1000 + 60'000)) {
        p.kill();
        return 0;
    }
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const auto m = QRegularExpression(u"tps = ([0-9.]+)"_qs).match(out);
    if (!m.hasMatch() || out.contains(u"aborted"_qs))
        std::fprintf(stderr, "pgbench: %s%s\n", qPrintable(out),
                     qPrintable(QString::fromLocal8Bit(p.readAllStandardError())));
    return m.hasMatch() ? m.captured(1).toDouble() : 0;
}

// pgbench's single-row inserts, each its own transaction committed durably
// (synchronous_commit on), on `connections` connections: transactions per second.
double pg_floor(const PgCluster& pg, const QString& db, const QString& dir, int connections)
{
    PgCluster::exec(pg.uri(db), "SET client_min_messages TO warning;"
                                " CREATE TABLE IF NOT EXISTS floor (id BIGSERIAL PRIMARY KEY,"
                                " created_at TEXT, keyword TEXT, site TEXT, mail TEXT,"
                                " install_id TEXT)");
    return pgbench(pg, db, connections, dir + u"/floor.sql"_qs,
                   "INSERT INTO floor (created_at, keyword, site, mail, install_id) VALUES"
                   " ('2026-01-01T00:00:00.000Z', 'kw' || :client_id, 'www.example.cn',"
                   " '12345@qq.com', 'bench-floor');\n");
}

// Orders per second of one caller straight into the store (no HTTP), through the engine's
// own threads as the server's requests go: what the store costs beside the exchange.
double store_alone(const QString& db)
{
    using namespace velmora::server;
    Store store(db);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 hour = 3600 * 1000, many = 1'000'000'000;
    const std::vector<LimitRule> rules{{u"orders-peer:p"_qs, hour, many},
                                       {u"orders-id:i@p"_qs, hour, many}};
    CodeIssue issue;
    issue.limits = rules;
    issue.install_id = u"bench-store"_qs;
    issue.peer = u"p"_qs;
    issue.code = u"C0"_qs;
    issue.now_ms = now;
    issue.expires_ms = now + hour;
    if (!store.issue_code(issue))
        return 0;
    QString code = issue.code;
    QElapsedTimer clock;
    clock.start();
    long n = 0;
    while (clock.elapsed() < qint64(g_seconds * 1000)) {
        Redemption r;
        r.order_limits = rules;
        r.wrong_code_limits = {{u"wrong-peer:p"_qs, hour, many}, {u"wrong-id:i@p"_qs, hour, many}};
        r.code = code;
        r.next_code = u"C"_qs + QString::number(++n);
        r.now_ms = now;
        r.expires_ms = now + hour;
        r.peer = u"p"_qs;
        r.order = {0,
                   {},
                   u"kw"_qs,
                   u"www.example.cn"_qs,
                   u"12345@qq.com"_qs,
                   issue.install_id,
                   u"127.0.0.1"_qs,
                   u"A"_qs};
        std::promise<RedeemResult> answered;
        store.redeem_then(r, [&](RedeemResult got, std::exception_ptr e) {
            answered.set_value(e ? RedeemResult{Outcome::Limited, {}} : got);
        });
        const RedeemResult got = answered.get_future().get();
        if (got.outcome != Outcome::Accepted)
            return 0;
        code = got.next_code;
    }
    return double(n) * 1000.0 / double(clock.elapsed());
}

// The order function alone, as pgbench calls it (prepared, one install id per connection,
// each order with the code the one before gave): what the database costs beside the server.
double pg_function_alone(PgCluster& pg, const QString& dir, int connections)
{
    const QString uri = pg.fresh_database();
    velmora::server::Store::migrate(uri);
    // (No ':' in the keys: pgbench would take ":p" for one of its variables.)
    PgCluster::exec(uri, "SELECT velmora_issue_code(0, ARRAY['code-p' || g], ARRAY[3600000],"
                         " ARRAY[1000000000], 'i' || g, 'p' || g, 'C0', '', 9000000000000, 8, 64,"
                         " '2027-01-01', 'codes at 00') FROM generate_series(0, 63) g");
    return pgbench(pg, uri.section(u'/', -1), connections, dir + u"/function.sql"_qs,
                   "\\set n random(1, 2000000000)\n"
                   "SELECT outcome, answer FROM velmora_redeem(1, ARRAY['orders-p' ||"
                   " :client_id::text, 'orders-i' || :client_id::text], ARRAY[3600000,"
                   " 3600000]::bigint[], ARRAY[1000000000, 1000000000]::bigint[],"
                   " ARRAY['wrong-p' || :client_id::text, 'wrong-i' || :client_id::text],"
                   " ARRAY[3600000, 3600000]::bigint[], ARRAY[1000000000, 1000000000]::bigint[],"
                   " 'i' || :client_id::text, :answer::text, 'C' || :n::text,"
                   " 'p' || :client_id::text, 9000000000000, 8, 64, '2027-01-01T00:00:00.000Z',"
                   " '2027-01-01', 'orders at 00', 'kw', 'www.example.cn', '12345@qq.com',"
                   " '127.0.0.1', 'A') \\gset\n",
                   {u"-M"_qs, u"prepared"_qs, u"-D"_qs, u"answer=C0"_qs});
}

void row(const char* what, double rate, double floor, double target)
{
    std::printf("%-52s %10.0f %10.0f %7.2fx %s\n", what, rate, floor, rate / floor,
                target > 0 ? (rate / floor >= target ? "ok" : "BELOW TARGET") : "");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString dir_arg;
    QString exe = QCoreApplication::applicationDirPath() + u"/../server/velmora_server"_qs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == u"--seconds")
            g_seconds = std::atof(argv[i + 1]);
        else if (a == u"--dir")
            dir_arg = QString::fromLocal8Bit(argv[i + 1]);
        else if (a == u"--only")
            g_only = QString::fromLocal8Bit(argv[i + 1]);
        else if (a == u"--clients")
            g_clients = std::atoi(argv[i + 1]);
        else if (a == u"--threads")
            g_threads = std::atoi(argv[i + 1]);
        else if (a == u"--pg-setting")
            g_pg_settings << QString::fromLocal8Bit(argv[i + 1]);
        else if (a == u"--server")
            exe = QString::fromLocal8Bit(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir tmp(dir_arg.isEmpty() ? QDir::tempPath() + u"/velmora-p5-XXXXXX"_qs
                                        : dir_arg + u"/velmora-p5-XXXXXX"_qs);
    std::printf("P5: durable orders/s, %.1f s per row, server threads: %s, files in %s\n",
                g_seconds, g_threads > 0 ? qPrintable(QString::number(g_threads)) : "its default",
                qPrintable(tmp.path()));
    std::printf("%-52s %10s %10s %8s\n", "", "orders/s", "floor/s", "ratio");

    const double floor =
        g_only == u"postgresql" ? 1.0 : sqlite_floor(tmp.path() + u"/floor.sqlite"_qs);
    if (g_only != u"postgresql")
        row("sqlite floor (single-row transactions)", floor, floor, 0);
    for (int clients : {1, 8, 64}) {
        if (g_only == u"postgresql")
            break;
        if (g_clients > 0 && clients != g_clients)
            continue;
        for (bool cycle : {false, true}) {
            Server s;
            const QString db = tmp.path() + QStringLiteral("/server-%1-%2.sqlite")
                                                .arg(clients)
                                                .arg(cycle ? u"cycle"_qs : u"chain"_qs);
            if (!s.start(exe, db, u"A"_qs)) {
                std::fprintf(stderr, "cannot start %s\n", qPrintable(exe));
                return 1;
            }
            const double rate = run_clients({s.port}, clients, cycle, "sqlite");
            const std::string what = "sqlite, " + std::to_string(clients) + " client(s)" +
                                     (cycle ? ", code per order" : "");
            const double target = cycle ? 0 : clients == 1 ? 0.5 : clients == 64 ? 4.0 : 0;
            row(what.c_str(), rate, floor, target);
            if (clients == 1 && !cycle) {
                // What one client's rate is made of: the same orders on one kept-alive
                // connection, and exchanges that write nothing, fresh and kept alive.
                row("  the store alone (no HTTP), 1 caller",
                    store_alone(tmp.path() + u"/store-alone.sqlite"_qs), floor, 0);
                row("  same, one kept-alive connection",
                    run_clients({s.port}, 1, false, "sqlite-keep", true), floor, 0);
                row("  list.txt alone, fresh connections", http_alone(s.port, false), floor, 0);
                row("  list.txt alone, kept alive", http_alone(s.port, true), floor, 0);
            }
        }
    }

    if (g_only == u"sqlite")
        return 0;
    PgCluster::Options pg_options = PgCluster::durable_options(true);
    pg_options.settings = g_pg_settings;
    PgCluster pg(pg_options);
    if (!pg.running) {
        std::fprintf(stderr, "postgresql: %s\n", qPrintable(pg.error));
        return 1;
    }
    const QString floor_db = pg.fresh_database();
    const QString floor_name = floor_db.section(u'/', -1);
    const double pg_floor1 = pg_floor(pg, floor_name, tmp.path(), 1);
    const double pg_floor64 = pg_floor(pg, floor_name, tmp.path(), 64);
    if (pg_floor1 <= 0 || pg_floor64 <= 0)
        return 1;
    row("postgresql floor (pgbench, 1 connection)", pg_floor1, pg_floor1, 0);
    row("postgresql floor (pgbench, 64 connections)", pg_floor64, pg_floor64, 0);
    {
        Server a;
        if (!a.start(exe, pg.fresh_database(), u"A"_qs))
            return 1;
        row("postgresql, 1 client", run_clients({a.port}, 1, false, "pg1"), pg_floor1, 0.5);
    }
    // What the rows above are made of: the store without HTTP, and the database alone.
    row("  the store alone (no HTTP), 1 caller", store_alone(pg.fresh_database()), pg_floor1, 0);
    row("  the order function alone (pgbench), 1 connection", pg_function_alone(pg, tmp.path(), 1),
        pg_floor1, 0);
    row("  the order function alone (pgbench), 64 connections",
        pg_function_alone(pg, tmp.path(), 64), pg_floor64, 0);
    struct Case {
        const char* what;
        bool cycle;
        bool addresses;
        double target;
    };
    for (const Case& c :
         {Case{"postgresql, 64 clients, 2 servers, 64 addresses", false, true, 0.5},
          Case{"postgresql, 64 clients, 2 servers, 1 address", false, false, 0},
          Case{"postgresql, 64 clients, 2 servers, code per order", true, true, 0}}) {
        const QString db = pg.fresh_database();
        Server a, b;
        if (!a.start(exe, db, u"A"_qs) || !b.start(exe, db, u"B"_qs))
            return 1;
        row(c.what, run_clients({a.port, b.port}, 64, c.cycle, "pg", false, c.addresses),
            pg_floor64, c.target);
    }
    return 0;
}
