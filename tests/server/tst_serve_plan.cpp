// What serve listens on and loads, from the settings alone; and every usage error refused by
// the executable before the store is made.
#include "ops/serve_plan.h"
#include "server_process.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using velmora::server::ServePlan;
using velmora::server::ServerSettings;

namespace {

// The bar keeps host and port apart where a colon would blur them: [::1]:0 becomes "::1|0". No
// endpoint gives a null string, which compares equal to the rows' QString().
QString at(const std::optional<velmora::server::Endpoint>& e)
{
    if (!e)
        return {};
    return QString::fromStdString(e->host) + u'|' + QString::number(e->port);
}

// The scheme in front lets one column check both the console's address and whether it speaks TLS.
QString console(const ServePlan& p)
{
    if (!p.console)
        return {};
    return (p.console->tls ? u"https "_qs : u"http "_qs) + at(p.console->at);
}

QString pair(const ServePlan& p)
{
    return p.pair ? p.pair->cert + u' ' + p.pair->key : QString();
}

// One set of settings in a form that can be turned both into ServerSettings for plan_serve() and
// into a command line for the executable, so the same rows can test either. A new field has to be
// added to settings_of() and arguments_of() alike.
struct Given {
    // A marker of its own for "none", so that an empty operand could still be told from a missing
    // one.
    QString operand = u"-"_qs;          // "-": none
    QString listen = u"127.0.0.1:0"_qs; // a port of its own, were it ever opened
    QString tls_listen, cert, key, admin_listen;
    bool admin_tls = false;
    QString proxies;
    QString forwarded_header; // empty: the default
};

ServerSettings settings_of(const Given& g)
{
    ServerSettings s;
    s.listen = g.listen;
    s.tls = {g.tls_listen, g.cert, g.key};
    s.admin_listen = g.admin_listen;
    s.admin_tls = g.admin_tls;
    s.trusted_proxies = g.proxies;
    // Assigned only when given, so that otherwise the default in ServerSettings stays in force.
    if (!g.forwarded_header.isEmpty())
        s.forwarded_header = g.forwarded_header;
    return s;
}

ServePlan plan_of(const Given& g)
{
    return velmora::server::plan_serve(
        settings_of(g), g.operand == u"-" ? std::nullopt : std::optional<QString>(g.operand));
}

// The same settings as serve's command line.
QStringList arguments_of(const Given& g)
{
    QStringList args{u"serve"_qs};
    if (g.operand != u"-")
        args << g.operand;
    // Passed even when empty, unlike the options below: the row without any listener depends on an
    // empty --listen reaching the executable instead of its default.
    args << u"--listen"_qs << g.listen;
    const std::pair<const char*, QString> options[] = {{"tls-listen", g.tls_listen},
                                                       {"tls-cert", g.cert},
                                                       {"tls-key", g.key},
                                                       {"admin-listen", g.admin_listen},
                                                       {"trusted-proxies", g.proxies},
                                                       {"forwarded-header", g.forwarded_header}};
    // An empty value stands for an option not given, so it is left off the command line
    // altogether.
    for (const auto& [name, value] : options)
        if (!value.isEmpty())
            args << u"--"_qs + QLatin1String(name) << value;
    if (g.admin_tls)
        args << u"--admin-tls"_qs;
    return args;
}

// The rows compare whole messages, so these must match the plan's wording to the letter.
const QString kTlsNeedsPair = u"--tls-listen needs --tls-cert and --tls-key"_qs;
const QString kConsoleNeedsPair = u"--admin-tls needs --tls-cert and --tls-key"_qs;
const QString kNothing = u"nothing to listen on: --listen is empty and there is no --tls-listen"_qs;

} // namespace

// Lets a Given travel as a test column. The macro has to stand outside any namespace, hence its
// place after the unnamed one.
Q_DECLARE_METATYPE(Given)

class TestServePlan : public QObject {
    Q_OBJECT

    // Each usage error serve gives, as the plan has it.
    static void usage_error_rows()
    {
        QTest::addColumn<Given>("given");
        QTest::addColumn<QString>("error");
        // Each row stores a copy of g, so g can be changed afterwards. `g = {}` brings back the
        // defaults; where it is missing, the row builds on the one before it, and moving such a
        // row changes what it tests.
        Given g;
        g.listen = u"127.0.0.1"_qs;
        QTest::newRow("listen without a port") << g << u"bad address \"127.0.0.1\""_qs;
        g = {};
        // The operand takes the place of the valid default --listen, so its own text is what the
        // message quotes; 70000 is above the highest port, 65535.
        g.operand = u"127.0.0.1:70000"_qs;
        QTest::newRow("operand's port too big") << g << u"bad address \"127.0.0.1:70000\""_qs;
        g = {};
        g.listen.clear();
        QTest::newRow("no listener at all") << g << kNothing;
        g = {};
        g.tls_listen = u"[::1]"_qs;
        g.cert = u"c.pem"_qs;
        g.key = u"k.pem"_qs;
        QTest::newRow("tls address without a port") << g << u"bad address \"[::1]\""_qs;
        g = {};
        g.tls_listen = u"127.0.0.1:0"_qs;
        g.cert = u"c.pem"_qs;
        QTest::newRow("tls without a key") << g << kTlsNeedsPair;
        // tls_listen is still set from the row above, so this is the opposite half of the pair
        // missing.
        g.cert.clear();
        g.key = u"k.pem"_qs;
        QTest::newRow("tls without a certificate") << g << kTlsNeedsPair;
        // The plain address is checked first, as it always was.
        g = {};
        g.listen = u"nowhere"_qs;
        g.tls_listen = u"127.0.0.1:0"_qs;
        QTest::newRow("bad listen before a tls without a pair")
            << g << u"bad address \"nowhere\""_qs;
        g = {};
        // The first network is fine and the second asks for 33 bits of a 32-bit address; the
        // message names only the entry at fault.
        g.proxies = u"10.0.0.0/8,10.0.0.0/33"_qs;
        QTest::newRow("bad trusted proxy")
            << g
            << u"--trusted-proxies: \"10.0.0.0/33\" is no network (as 10.0.0.0/8 or "
               "2001:db8::/32)"_qs;
        g = {};
        g.forwarded_header = u"x-real-ip"_qs;
        QTest::newRow("unknown forwarded header")
            << g
            << u"--forwarded-header: \"x-real-ip\" is none of x-forwarded-for, forwarded and "
               "proxy-protocol"_qs;
        g = {};
        g.admin_listen = u"127.0.0.1:0"_qs;
        g.admin_tls = true;
        g.cert = u"c.pem"_qs;
        QTest::newRow("console over tls without a key") << g << kConsoleNeedsPair;
        g = {};
        g.admin_listen = u"nowhere"_qs;
        QTest::newRow("bad console address") << g << u"bad address \"nowhere\""_qs;
        // admin_listen is still "nowhere", so two things are wrong at once. For the console the
        // missing pair is reported first, the other way round from the plain address and the
        // service's TLS.
        g.admin_tls = true;
        QTest::newRow("console tls without a pair before its address") << g << kConsoleNeedsPair;
    }

private slots:
    void listeners_data()
    {
        QTest::addColumn<Given>("given");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("tls");
        QTest::addColumn<QString>("loaded"); // the pair read, once
        QTest::addColumn<QString>("console_at");
        QTest::addColumn<QString>("name");
        Given g;
        QTest::newRow("defaults") << g << u"127.0.0.1|0"_qs << QString() << QString() << QString()
                                  << u"127.0.0.1:0"_qs;
        // listen still holds its default here, and the operand wins both as address and as name.
        g.operand = u"[::1]:0"_qs;
        QTest::newRow("the operand stands for --listen")
            << g << u"::1|0"_qs << QString() << QString() << QString() << u"[::1]:0"_qs;
        g = {};
        g.listen.clear();
        // With no plain listener the name falls back to the TLS address; the next row, which adds
        // --listen to the same settings, shows the plain one taking over.
        g.tls_listen = u"0.0.0.0:443"_qs;
        g.cert = u"c.pem"_qs;
        g.key = u"k.pem"_qs;
        QTest::newRow("https only, named by its address")
            << g << QString() << u"0.0.0.0|443"_qs << u"c.pem k.pem"_qs << QString()
            << u"0.0.0.0:443"_qs;
        g.listen = u"127.0.0.1:80"_qs;
        QTest::newRow("http and https") << g << u"127.0.0.1|80"_qs << u"0.0.0.0|443"_qs
                                        << u"c.pem k.pem"_qs << QString() << u"127.0.0.1:80"_qs;
        g = {};
        // A missing key is an error only when something asks for TLS; here nothing does, so the
        // plan has neither a pair nor an error.
        g.cert = u"c.pem"_qs;
        QTest::newRow("a certificate alone loads nothing")
            << g << u"127.0.0.1|0"_qs << QString() << QString() << QString() << u"127.0.0.1:0"_qs;
        g = {};
        g.admin_listen = u"127.0.0.1:18090"_qs;
        QTest::newRow("console") << g << u"127.0.0.1|0"_qs << QString() << QString()
                                 << u"http 127.0.0.1|18090"_qs << u"127.0.0.1:0"_qs;
        // The console alone is reason enough to load the pair: the tls column stays empty while
        // the loaded one is filled.
        g.admin_tls = true;
        g.cert = u"c.pem"_qs;
        g.key = u"k.pem"_qs;
        QTest::newRow("console over tls, no https for the service")
            << g << u"127.0.0.1|0"_qs << QString() << u"c.pem k.pem"_qs
            << u"https 127.0.0.1|18090"_qs << u"127.0.0.1:0"_qs;
        g.tls_listen = u"127.0.0.1:8443"_qs;
        QTest::newRow("console and service share the pair")
            << g << u"127.0.0.1|0"_qs << u"127.0.0.1|8443"_qs << u"c.pem k.pem"_qs
            << u"https 127.0.0.1|18090"_qs << u"127.0.0.1:0"_qs;
        g = {};
        // Without admin_listen the flag has no effect, so it does not call for a certificate
        // either.
        g.admin_tls = true;
        QTest::newRow("console tls without a console is nothing")
            << g << u"127.0.0.1|0"_qs << QString() << QString() << QString() << u"127.0.0.1:0"_qs;
    }
    void listeners()
    {
        QFETCH(Given, given);
        const ServePlan p = plan_of(given);
        // Ends the row with the plan's own message when there is one, instead of a string of
        // mismatched columns.
        QVERIFY2(!p.usage_error, qPrintable(p.usage_error.value_or(QString())));
        // QTEST compares with the named column of the current row, which is why only `given` is
        // fetched.
        QTEST(at(p.plain), "plain");
        QTEST(at(p.tls), "tls");
        QTEST(pair(p), "loaded");
        QTEST(console(p), "console_at");
        QTEST(p.name, "name");
    }

    void usage_errors_data() { usage_error_rows(); }
    void usage_errors()
    {
        QFETCH(Given, given);
        const ServePlan p = plan_of(given);
        // A plan without an error yields an empty string here, which matches none of the rows and
        // so fails.
        QTEST(p.usage_error.value_or(QString()), "error");
    }

    // The executable says so, exits with 2 and has made no store, whatever the setting.
    void refused_before_the_store_data() { usage_error_rows(); }
    void refused_before_the_store()
    {
        QFETCH(Given, given);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString db = dir.filePath(u"server.sqlite"_qs);
        const QString conf = dir.filePath(u"none.conf"_qs);
        // An empty configuration file, named with --config below, keeps the machine's own settings
        // out of the run, so that only the arguments count.
        QFile(conf).open(QIODevice::WriteOnly);
        // Neither success nor the expected 2, so a code that was never filled in cannot pass.
        int code = -1;
        const QString out = run_server(
            arguments_of(given) + QStringList{u"--db"_qs, db, u"--config"_qs, conf}, &code);
        QCOMPARE(code, 2);
        QVERIFY2(out.contains(u"velmora_server: "_qs + error + u" (see --help)"_qs),
                 qPrintable(out));
        // These two checks show when the refusal came: no listener was announced and no database
        // file was left behind.
        QVERIFY2(!out.contains(u"listening"_qs), qPrintable(out));
        QVERIFY(!QFile::exists(db));
    }

    // The configuration read without --config is the one VELMORA_SERVER_CONFIG names (the
    // tests' way around the machine's own), and its mistakes are usage errors too.
    void default_configuration_is_movable()
    {
        QTemporaryDir dir;
        const QString conf = dir.filePath(u"server.conf"_qs);
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("listen=nowhere\n");
        // Closed before the server starts, so that the buffered line is on disk when the other
        // process reads it.
        f.close();
        QProcess p;
        // The variable is added to the inherited environment, since setting one with nothing else
        // in it would take away what the executable may need to start.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORA_SERVER_CONFIG"_qs, conf);
        p.setProcessEnvironment(env);
        // Neither --listen nor --config is given, so "nowhere" can only come from the file the
        // variable names.
        p.start(QStringLiteral(VELMORA_SERVER_EXE),
                {u"serve"_qs, u"--db"_qs, dir.filePath(u"server.sqlite"_qs)});
        // A server that missed the file would go on listening; the wait then runs out after ten
        // seconds and the test fails here.
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 2);
        const QString said = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(said.contains(u"bad address \"nowhere\""_qs), qPrintable(said));
    }

    // The rows fix how the console's limits follow from the service's: its body limit is the
    // largest of the service's own, the picture limit plus 64 KiB, and 1 MiB; its connections are
    // capped at 256 in all and 32 per peer.
    void console_limits_data()
    {
        QTest::addColumn<int>("body");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("per_peer");
        QTest::addColumn<int>("pictures"); // the largest picture upload
        QTest::addColumn<int>("console_body");
        QTest::addColumn<int>("console_connections");
        QTest::addColumn<int>("console_per_peer");
        // With the default pictures that is 2097152 + 65536 = 2162688 bytes. In the rows the
        // shifts need their parentheses, as << also appends a column, while + binds tighter and
        // needs none.
        const int form = 64 << 10; // room for the form around a picture
        QTest::newRow("defaults") << 64 * 1024 << 10'000 << 64 << (2 << 20) << (2 << 20) + form
                                  << 256 << 32;
        // 256 KiB + 64 KiB is only 320 KiB, so the lower bound of 1 MiB decides.
        QTest::newRow("small pictures: room for a content file")
            << 64 * 1024 << 10'000 << 64 << (256 << 10) << (1 << 20) << 256 << 32;
        // 4 MiB is already more than the 2 MiB + 64 KiB a picture needs, so the service's limit is
        // kept.
        QTest::newRow("a larger body stays")
            << (4 << 20) << 10'000 << 64 << (2 << 20) << (4 << 20) << 256 << 32;
        // 100 and 8 lie under the caps of 256 and 32 and are not raised to them, while the body
        // limit of 1024 bytes does go up to fit a picture.
        QTest::newRow("fewer connections stay")
            << 1024 << 100 << 8 << (2 << 20) << (2 << 20) + form << 100 << 8;
    }
    void console_limits()
    {
        QFETCH(int, body);
        QFETCH(int, connections);
        QFETCH(int, per_peer);
        QFETCH(int, pictures);
        ServerSettings s;
        s.front.body_bytes = size_t(body);
        s.front.connections = unsigned(connections);
        s.front.connections_per_peer = unsigned(per_peer);
        // Set apart from the 2 expected of the console below, so that a plain copy of the
        // service's limits would be noticed.
        s.front.threads = 8;
        s.service.max_picture_bytes = pictures;
        // Without this address the plan has no console and so no limits to look at.
        s.admin_listen = u"127.0.0.1:0"_qs;
        const ServePlan p = velmora::server::plan_serve(s);
        // Has to come before the reference below, which looks inside the optional console.
        QVERIFY(p.console);
        const velmora::server::FrontLimits& c = p.console->limits;
        QTEST(int(c.body_bytes), "console_body");
        QTEST(int(c.connections), "console_connections");
        QTEST(int(c.connections_per_peer), "console_per_peer");
        QCOMPARE(c.threads, 2u);
        // Time-outs and header bounds are the service's.
        QCOMPARE(c.request_timeout_ms, s.front.request_timeout_ms);
        QCOMPARE(c.header_bytes, s.front.header_bytes);
    }
};

QTEST_GUILESS_MAIN(TestServePlan)
#include "tst_serve_plan.moc"
