// Start-up of the real client against plain Qt programs, all in one run:
//   P1e  start of the process to the code request (the mode 1 POST of tijiao.asp), against
//        an engine-ready plain Qt window of the same size showing the same Chinese texts in
//        the same faces, which posts one form body (bench/baseline/cjk_window.cpp);
//        goal <= 1.15
//   P7   start of the process to the showcase request (GET pic_show.html), against a bare
//        browser-engine window that loads the page at once (bench/baseline/engine_window.cpp);
//        goal <= 1.08
//   I1   instructions (callgrind, every thread) from the start to the code request, against
//        the same engine-ready window; goal <= 1.35 (--callgrind; valgrind must be installed)
// The programs run one after the other, interleaved, on the display in $DISPLAY (or
// offscreen); medians are compared. A loopback server on server A's address answers the
// client (a list without a notice, so no box waits), so run it where that address is free,
// for example in a network namespace of its own under a fresh X server:
//   unshare -rn bash -c 'ip link set lo up; QT_QPA_PLATFORM=xcb
//       tests/support/real_x.sh run build/bench/bench_startup --runs 15 --callgrind'
// --keep DIR keeps the callgrind files. With --order it also prints the client's requests in order,
// byte for byte.
#include "support/loopback_server.h"

#include <QCoreApplication>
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
#include <vector>

using velmora::test::HttpRequest;
using velmora::test::LoopbackServer;
using velmora::test::Reply;

namespace {

const QString kDir = QStringLiteral(VELMORA_BENCH_BINARY_DIR);

struct Run {
    qint64 codeMs = -1;     // the code request (tijiao.asp) complete at the server
    qint64 showcaseMs = -1; // the showcase request (pic_show.html)
};

// The server of one run: answers as server A, notes when the two requests arrived, and
// ends the program once the one it waits for has come.
class Server {
public:
    explicit Server(LoopbackServer& srv, const QByteArray& path) : m_srv(srv), m_path(path)
    {
        m_srv.setHandler([this](const HttpRequest& r) { return answer(r); });
    }
    // Runs the program until the request for waitFor has come, then ends it. With hang,
    // that request is never answered, so that the program does nothing more before it ends.
    Run measure(const QString& program, const QStringList& args, const QString& waitFor,
                const QProcessEnvironment& env, bool hang = false)
    {
        m_run = Run{};
        m_waitFor = waitFor.toUtf8();
        m_hang = hang;
        m_seen = false;
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.setStandardOutputFile(QProcess::nullDevice());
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
        ::kill(pid_t(m_pid), SIGTERM);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        m_pid = 0;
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
        if (r.path.endsWith(m_waitFor)) {
            m_seen = true;
            if (m_hang)
                return Reply::hang();
        }
        if (r.path == m_path + "list.txt")
            return Reply::ok("[ok][biaoti]百度关键词排名优化[biaoti][banben]20170826[banben]"
                             "[wz1]★ 百度首页排名[wz1][n1]在线客服[*]https://example.com/[*][n1]",
                             "text/plain");
        if (r.path == m_path + "tijiao.asp")
            return Reply::ok("login_ok[*]123456[*]");
        if (r.path == m_path + "pic_show.html")
            return Reply::ok("<html><body><p>效果展示</p></body></html>", "text/html");
        return Reply::ok("ok");
    }

    LoopbackServer& m_srv;
    QByteArray m_path;
    QByteArray m_waitFor;
    QElapsedTimer m_clock;
    Run m_run;
    std::atomic<bool> m_seen{false};
    bool m_hang = false;

public:
    qint64 m_limitMs = 30000;
    qint64 m_pid = 0;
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

    server.measure(tool, {}, QStringLiteral("pic_show.html"), env);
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
    server.measure(engine, {url}, QStringLiteral("pic_show.html"), env);

    std::vector<qint64> toolCode, toolShowcase, cjkCode, engineShowcase;
    for (int i = 0; i < runs; ++i) {
        const Run t = server.measure(tool, {}, QStringLiteral("pic_show.html"), env);
        toolCode.push_back(t.codeMs);
        toolShowcase.push_back(t.showcaseMs);
        cjkCode.push_back(server.measure(cjk, {url}, QStringLiteral("tijiao.asp"), env).codeMs);
        engineShowcase.push_back(
            server.measure(engine, {url}, QStringLiteral("pic_show.html"), env).showcaseMs);
    }
    const double tc = median(toolCode), ts = median(toolShowcase), bc = median(cjkCode),
                 be = median(engineShowcase);
    std::printf("platform: %s, %d runs each, medians\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"))),
                runs);
    std::printf("P1e  code request      client %7.1f ms  CJK window    %7.1f ms  ratio %.3f "
                "(goal <= 1.15)\n",
                tc, bc, tc / bc);
    std::printf("P7   showcase request  client %7.1f ms  engine window %7.1f ms  ratio %.3f "
                "(goal <= 1.08)\n",
                ts, be, ts / be);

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
