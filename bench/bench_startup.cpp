// Start-up of the real client against plain Qt programs, all in one run, as a customer meets
// it: the test server answers every request after a fixed delay, a round trip (--delays,
// default 0,30,80 ms). For each delay:
//   code request  start of the process to the code request (the mode 1 POST of tijiao.asp),
//        against an engine-ready plain Qt window of the same size showing the same Chinese
//        texts in the same faces, which posts one form body (bench/baseline/cjk_window.cpp),
//        plus the two round trips the client waits for first (list.txt, ip.asp);
//        goal <= 1.05, at 0 ms <= 1.25
//   showcase request  start to the showcase request (GET pic_show.html), against a bare
//        browser-engine window that loads the page at once (bench/baseline/engine_window.cpp)
//        plus three round trips (list.txt, ip.asp, tijiao.asp); no goal, it tells where the
//        time of the next line goes
//   first paint  start to the showcase's first contentful paint, as the engine itself times
//        it (the page reports it back), against the bare engine window's plus three round
//        trips; goal <= 1.05 at 30 and 80 ms
//   I1   instructions (callgrind, every thread) from the start to the code request, against
//        the same engine-ready window, on no delay; goal <= 1.35 (--callgrind; valgrind must be
//        installed)
// The programs run one after the other, interleaved over the programs and the delays, on the
// display in $DISPLAY (or offscreen); medians are compared. A loopback server on server A's
// address answers the client (a list without a notice, so no box waits), so run it where that
// address is free, for example in a network namespace of its own under a fresh X server:
//   unshare -rn bash -c 'ip link set lo up; QT_QPA_PLATFORM=xcb
//       bash tests/support/real_x.sh run build/bench/bench_startup --runs 15 --callgrind'
// or offscreen:
//   unshare -rn bash -c 'ip link set lo up; QT_QPA_PLATFORM=offscreen
//       build/bench/bench_startup --runs 15'
// --keep DIR keeps the callgrind files. With --order it also prints the client's requests in
// order, byte for byte.
#include "support/loopback_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <vector>

using velmora::test::HttpRequest;
using velmora::test::LoopbackServer;
using velmora::test::Reply;

namespace {

const QString kDir = QStringLiteral(VELMORA_BENCH_BINARY_DIR);

struct Run {
    qint64 codeMs = -1;     // the code request (tijiao.asp) complete at the server
    qint64 showcaseMs = -1; // the showcase request (pic_show.html)
    qint64 paintMs = -1;    // the showcase's first contentful paint, as the engine timed it
};

// The showcase page: once the engine has painted its text it reports the time of that paint
// (the engine's own clock, since the epoch) to kPainted, a request of this page alone.
const QByteArray kPainted = "painted";
const QByteArray kShowcase = "<html><body><p>效果展示</p><script>"
                             "new PerformanceObserver(function (list) {"
                             "  for (const e of list.getEntries())"
                             "    if (e.name === 'first-contentful-paint')"
                             "      fetch('" +
                             kPainted +
                             "?t=' + (performance.timeOrigin + e.startTime).toFixed(1));"
                             "}).observe({type: 'paint', buffered: true});"
                             "</script></body></html>";

// The server of one run: answers as server A, each request after the round trip, notes when
// the requests arrived and the page was painted, and ends the program once what it waits
// for has come.
class Server {
public:
    explicit Server(LoopbackServer& srv, const QByteArray& path) : m_srv(srv), m_path(path)
    {
        m_srv.setHandler([this](const HttpRequest& r) { return answer(r); });
    }
    // Runs the program until the request for waitFor has come, then ends it. With hang,
    // that request is never answered, so that the program does nothing more before it ends.
    Run measure(const QString& program, const QStringList& args, const QString& waitFor,
                const QProcessEnvironment& env, bool hang = false, int roundTripMs = 0)
    {
        m_run = Run{};
        m_waitFor = waitFor.toUtf8();
        m_hang = hang;
        m_roundTripMs = roundTripMs;
        m_seen = false;
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.setStandardOutputFile(QProcess::nullDevice());
        m_startEpochMs = QDateTime::currentMSecsSinceEpoch();
        m_clock.start();
        p.start(program, args);
        if (!p.waitForStarted(10000))
            return m_run;
        m_pid = p.processId();
        QElapsedTimer limit;
        limit.start();
        while (!m_seen.load() && limit.elapsed() < m_limitMs && p.state() == QProcess::Running)
            p.waitForFinished(20);
        // SIGTERM: valgrind writes its counts when the program ends by a signal.
        ::kill(pid_t(m_pid.load()), SIGTERM);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        m_pid = 0;
        // The program ended by a signal leaves its running-copy lock behind; a customer's
        // window closed normally does not, so neither does the next start here meet one.
        if (!m_runDir.isEmpty()) {
            QDir run(m_runDir);
            for (const QString& lock : run.entryList({QStringLiteral("*.lock")}, QDir::Files))
                run.remove(lock);
        }
        if (!m_seen.load())
            std::fprintf(stderr, "bench_startup: %s never asked for %s\n", qPrintable(program),
                         m_waitFor.constData());
        return m_run;
    }
    QList<HttpRequest> requests() const { return m_srv.requests(); }
    void clear() { m_srv.clearRequests(); }

private:
    Reply answer(const HttpRequest& r)
    {
        const qint64 now = m_clock.elapsed();
        if (r.path.endsWith("/tijiao.asp") && m_run.codeMs < 0)
            m_run.codeMs = now;
        if (r.path.endsWith("/pic_show.html") && m_run.showcaseMs < 0)
            m_run.showcaseMs = now;
        if (r.path == m_path + kPainted && m_run.paintMs < 0) {
            const QByteArray t = QUrl::fromEncoded(r.target).query().toUtf8();
            if (t.startsWith("t="))
                m_run.paintMs = qint64(t.mid(2).toDouble()) - m_startEpochMs;
        }
        if (r.path.endsWith(m_waitFor)) {
            m_seen = true;
            if (m_hang) {
                // Ended at once: in the wait the client would go on to start its engine.
                if (const qint64 pid = m_pid.load(); pid > 0)
                    ::kill(pid_t(pid), SIGTERM);
                return Reply::hang();
            }
        }
        return reply(r).after(m_roundTripMs);
    }
    Reply reply(const HttpRequest& r) const
    {
        if (r.path == m_path + "list.txt")
            return Reply::ok("[ok][biaoti]百度关键词排名优化[biaoti][banben]20170826[banben]"
                             "[wz1]★ 百度首页排名[wz1][n1]在线客服[*]https://example.com/[*][n1]",
                             "text/plain");
        if (r.path == m_path + "tijiao.asp")
            return Reply::ok("login_ok[*]123456[*]");
        if (r.path == m_path + "pic_show.html")
            return Reply::ok(kShowcase, "text/html; charset=utf-8");
        return Reply::ok("ok");
    }

    LoopbackServer& m_srv;
    QByteArray m_path;
    QByteArray m_waitFor;
    QElapsedTimer m_clock;
    qint64 m_startEpochMs = 0;
    Run m_run;
    std::atomic<bool> m_seen{false};
    bool m_hang = false;
    int m_roundTripMs = 0;

public:
    qint64 m_limitMs = 30000;
    QString m_runDir;
    std::atomic<qint64> m_pid{0};
};

double median(std::vector<qint64> v)
{
    v.erase(std::remove(v.begin(), v.end(), -1), v.end());
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? double(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The total of a callgrind output file ("summary:" or "totals:" line), -1 when none.
double callgrindTotal(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(f.readAll());
    const QRegularExpression re(QStringLiteral("^(?:summary|totals): (\\d+)"),
                                QRegularExpression::MultilineOption);
    const auto m = re.match(text);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int runs = 11;
    if (const qsizetype i = args.indexOf(QStringLiteral("--runs")); i > 0 && i + 1 < args.size())
        runs = args.at(i + 1).toInt();
    const bool callgrind = args.contains(QStringLiteral("--callgrind"));
    const bool order = args.contains(QStringLiteral("--order"));
    // --delays 0,30,80: the server's wait before each answer, one table each.
    std::vector<int> delays{0, 30, 80};
    if (const qsizetype i = args.indexOf(QStringLiteral("--delays"));
        i > 0 && i + 1 < args.size()) {
        delays.clear();
        for (const QString& d : args.at(i + 1).split(u','))
            delays.push_back(d.toInt());
    }

    if (callgrind && QStandardPaths::findExecutable(QStringLiteral("valgrind")).isEmpty()) {
        std::fprintf(stderr,
                     "bench_startup: --callgrind needs valgrind (apt-get install valgrind)\n");
        return 1;
    }
    const QUrl base(QStringLiteral(VELMORA_SERVER_A));
    LoopbackServer srv(quint16(base.port(80)));
    if (!srv.isListening()) {
        std::fprintf(stderr,
                     "bench_startup: cannot listen on %s: %s (run it in a network "
                     "namespace of its own)\n",
                     VELMORA_SERVER_A, qPrintable(srv.errorString()));
        return 1;
    }
    Server server(srv, base.path().toUtf8());

    // A home of its own, kept over the runs: a returning customer's start (the installation
    // identifier is read, not made), after one warm-up run of each program.
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    QDir().mkpath(home.filePath(QStringLiteral("run")));
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    server.m_runDir = home.filePath(QStringLiteral("run"));
    if (!env.contains(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")))
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));

    // --tool PATH measures another build of the client (an older one, say) against the same
    // baselines.
    QString tool = kDir + QStringLiteral("/../src/velmora_tool");
    if (const qsizetype i = args.indexOf(QStringLiteral("--tool")); i > 0 && i + 1 < args.size())
        tool = args.at(i + 1);
    const QString cjk = kDir + QStringLiteral("/baseline_cjk_window");
    const QString engine = kDir + QStringLiteral("/baseline_engine_window");
    const QString url = base.toString();

    const QString painted = QString::fromLatin1(kPainted);
    server.measure(tool, {}, painted, env);
    if (order) {
        std::printf("The client's requests, in order:\n");
        for (const HttpRequest& r : server.requests()) {
            std::printf("--- %s %s %s\n", r.method.constData(), r.target.constData(),
                        r.version.constData());
            for (const auto& [name, value] : r.headers)
                std::printf("%s: %s\n", name.constData(),
                            name.compare("Host", Qt::CaseInsensitive) ? value.constData()
                                                                      : "<host>");
            std::printf("\n%s\n", r.body.constData());
        }
    }
    server.measure(cjk, {url}, QStringLiteral("tijiao.asp"), env);
    server.measure(engine, {url}, painted, env);

    struct Figures {
        std::vector<qint64> toolCode, toolShowcase, toolPaint, cjkCode, engineShowcase, enginePaint;
    };
    std::map<int, Figures> byDelay;
    for (int i = 0; i < runs; ++i) {
        for (const int d : delays) {
            Figures& f = byDelay[d];
            const Run t = server.measure(tool, {}, painted, env, false, d);
            f.toolCode.push_back(t.codeMs);
            f.toolShowcase.push_back(t.showcaseMs);
            f.toolPaint.push_back(t.paintMs);
            f.cjkCode.push_back(
                server.measure(cjk, {url}, QStringLiteral("tijiao.asp"), env, false, d).codeMs);
            const Run e = server.measure(engine, {url}, painted, env, false, d);
            f.engineShowcase.push_back(e.showcaseMs);
            f.enginePaint.push_back(e.paintMs);
        }
    }
    std::printf("platform: %s, %d runs each, interleaved, medians in ms; RT: a round trip, the "
                "server's delay\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"))),
                runs);
    for (const int d : delays) {
        const Figures& f = byDelay[d];
        const double tc = median(f.toolCode), ts = median(f.toolShowcase), tp = median(f.toolPaint),
                     bc = median(f.cjkCode) + 2 * d, bs = median(f.engineShowcase) + 3 * d,
                     bp = median(f.enginePaint) + 3 * d;
        std::printf("delay %d ms\n", d);
        std::printf("  code request      client %7.1f  CJK window + 2 RT    %7.1f  ratio %.3f "
                    "(goal <= %.2f)\n",
                    tc, bc, tc / bc, d == 0 ? 1.25 : 1.05);
        std::printf("  showcase request  client %7.1f  engine window + 3 RT %7.1f  ratio %.3f\n",
                    ts, bs, ts / bs);
        std::printf("  first paint       client %7.1f  engine window + 3 RT %7.1f  ratio %.3f", tp,
                    bp, tp / bp);
        std::printf(d == 0 ? "\n" : " (goal <= 1.05)\n");
    }

    if (callgrind) {
        // --keep DIR keeps the counts for callgrind_annotate.
        QTemporaryDir out;
        QString dir = out.path();
        if (const qsizetype i = args.indexOf(QStringLiteral("--keep"));
            i > 0 && i + 1 < args.size())
            dir = args.at(i + 1);
        QDir().mkpath(dir);
        const QString valgrind = QStringLiteral("valgrind");
        auto count = [&](const QString& name, const QString& program, const QStringList& a) {
            const QString file = dir + u'/' + name + QStringLiteral(".out");
            QStringList vargs{QStringLiteral("--tool=callgrind"),
                              QStringLiteral("--callgrind-out-file=") + file,
                              QStringLiteral("--log-file=") + file + QStringLiteral(".log")};
            server.measure(valgrind, vargs + QStringList{program} + a, QStringLiteral("tijiao.asp"),
                           env, true);
            return callgrindTotal(file);
        };
        const double ti = count(QStringLiteral("client"), tool, {});
        const double bi = count(QStringLiteral("cjk"), cjk, {url});
        std::printf("I1   instructions to the code request  client %.1f M  CJK window %.1f M  "
                    "ratio %.3f (goal <= 1.35)\n",
                    ti / 1e6, bi / 1e6, ti / bi);
    }
    return 0;
}
