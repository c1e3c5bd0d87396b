// The operator console's request handling in process, on a real store and a copy of the
// content folder: any request, with or without a live session and its token, gets a reply
// with the console's policies, and no page ever carries markup of its own beyond the one
// script file, whatever was stored or typed before.
#include "admin/console.h"
#include "fuzz_support.h"
#include "store/store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sodium.h>

#include <memory>

using namespace velmora;
using namespace velmora::server;

namespace {

const char* const kPassword = "fuzz password";

struct World {
    QTemporaryDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<admin::ConsoleStore> data;
    std::unique_ptr<admin::Console> console;
    QByteArray cookie, csrf;
    qint64 clock = 1'700'000'000'000;
    int runs = 0;
    World()
    {
        const QString db = dir.filePath(QStringLiteral("f.sqlite"));
        store = std::make_unique<Store>(db);
        data = admin::open_console_store(db);
        // The cheapest hash, so that a login costs the run little; its cost is no matter here.
        char hash[crypto_pwhash_STRBYTES];
        FUZZ_CHECK(sodium_init() >= 0);
        FUZZ_CHECK(crypto_pwhash_str(hash, kPassword, std::strlen(kPassword),
                                     crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) == 0);
        data->add_account({QStringLiteral("fuzz"),
                           QStringLiteral("admin"),
                           QString::fromLatin1(hash),
                           false,
                           {},
                           {},
                           {}},
                          clock);
        QDir().mkpath(dir.filePath(QStringLiteral("content")));
        for (const char* f : {"list.txt", "pic_show.html"})
            QFile::copy(QStringLiteral(VELMORA_FUZZ_CONTENT_DIR "/") + QLatin1String(f),
                        dir.filePath(QStringLiteral("content/")) + QLatin1String(f));
        admin::ConsoleConfig cfg;
        cfg.content_dir = dir.filePath(QStringLiteral("content"));
        cfg.now_ms = [this] { return clock; };
        cfg.login.wrong_per_window = 1 << 30;
        console = std::make_unique<admin::Console>(*data, cfg);
        Order o;
        o.keyword = QStringLiteral("<b>k</b>");
        o.site = o.mail = o.peer = o.server_name = QStringLiteral("x");
        o.install_id = QStringLiteral("id");
        test_code(o);
        // One session, for the requests that name it.
        HttpRequest login;
        login.method = "POST";
        login.path = "/login";
        login.body =
            QByteArray("username=fuzz&password=") + QByteArray(kPassword).toPercentEncoding();
        login.peer = QStringLiteral("127.0.0.1");
        const HttpReply r = console->respond(login);
        const QByteArray set = r.header("Set-Cookie");
        cookie = set.left(set.indexOf(';'));
        HttpRequest page;
        page.method = "GET";
        page.path = "/orders";
        page.cookie = cookie;
        page.peer = login.peer;
        const QByteArray body = console->respond(page).body;
        const qsizetype at = body.indexOf("name=\"csrf\" value=\"");
        FUZZ_CHECK(at > 0);
        csrf = body.mid(at + 19, 64);
    }
    void test_code(const Order& o)
    {
        CodeIssue issue;
        issue.install_id = o.install_id;
        issue.code = QStringLiteral("ABCDEF");
        issue.now_ms = clock;
        issue.expires_ms = clock + 1000;
        store->issue_code(issue);
        Redemption r;
        r.code = issue.code;
        r.next_code = QStringLiteral("GHJKMN");
        r.now_ms = clock;
        r.expires_ms = clock + 1000;
        r.order = o;
        store->redeem(r);
    }
};

World& world()
{
    static std::unique_ptr<World> w;
    if (!w || ++w->runs > 5000)
        w = std::make_unique<World>();
    return *w;
}

// Up to the first newline, then the rest.
QByteArray line(fuzz::Input& in)
{
    QByteArray out;
    while (in.size() > 0) {
        const char c = char(in.byte());
        if (c == '\n')
            break;
        out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    World& w = world();
    w.clock += 1000;
    const uint8_t shape = in.byte();
    HttpRequest req;
    static const char* const methods[] = {"GET", "POST", "HEAD", "PUT"};
    req.method = methods[shape & 3];
    req.path = line(in).toStdString();
    req.query = line(in);
    req.peer = QStringLiteral("127.0.0.1");
    if (shape & 4)
        req.cookie = w.cookie;
    else if (shape & 8)
        req.cookie = line(in);
    req.body = QByteArray(reinterpret_cast<const char*>(in.data()), qsizetype(in.size()));
    // "@" stands for the session's token, so that the changes behind it are reached.
    req.body.replace("csrf=@", "csrf=" + w.csrf);
    // Saves go to the copy of the content folder; keep it a valid one now and then.
    const HttpReply r = w.console->respond(req);

    FUZZ_CHECK(r.status >= 200 && r.status < 600);
    FUZZ_CHECK(!r.content_type.isEmpty());
    FUZZ_CHECK(r.header("X-Content-Type-Options") == "nosniff");
    const QByteArray csp = r.header("Content-Security-Policy");
    if (req.path == "/content/frame" && r.status == 200) {
        // The operator's own page, in a sandbox without script.
        FUZZ_CHECK(csp.startsWith("sandbox;"));
        FUZZ_CHECK(!csp.contains("script-src"));
        return 0;
    }
    FUZZ_CHECK(csp.contains("script-src 'self'") && !csp.contains("unsafe-inline"));
    if (r.content_type.startsWith("text/html")) {
        const QByteArray ours = "<script src=\"/assets/console.js\" defer></script>";
        FUZZ_CHECK(r.body.count("<script") == r.body.count(ours));
        FUZZ_CHECK(!r.body.contains("<b>k</b>"));
        FUZZ_CHECK(!r.body.contains("<img"));
    }
    return 0;
}
