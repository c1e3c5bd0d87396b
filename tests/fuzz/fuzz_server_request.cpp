// The service's request handling in process (request in, reply out, no sockets), on a
// store in a temporary folder: any body to any of its four resources gets one of the answers the
// service gives, and a submission whose code field is "@" carries the live code of its
// install id, so that valid orders must be taken and the same code must be refused when
// it comes again with another order, while the same order sent again is answered alike.
#include "core/codepage.h"
#include "core/escape.h"
#include "core/text_rules.h"
#include "fuzz_support.h"
#include "service/form_decode.h"
#include "service/service.h"
#include "store/store.h"

#include <QTemporaryDir>

#include <memory>

using namespace velmora;
using namespace velmora::server;

namespace {

const QString kSep = QStringLiteral("[*]");

struct World {
    QTemporaryDir dir;
    std::unique_ptr<Store> store =
        std::make_unique<Store>(dir.filePath(QStringLiteral("f.sqlite")));
    std::unique_ptr<Service> service;
    qint64 clock = 1'700'000'000'000;
    int runs = 0;
    World()
    {
        ServiceConfig cfg;
        cfg.content_dir = QStringLiteral(VELMORA_FUZZ_CONTENT_DIR);
        cfg.server_name = QStringLiteral("F");
        cfg.now_ms = [this] { return clock; };
        cfg.log = [](const std::string&) {};
        // The counters would refuse a long run's requests; their rules have tests of their own.
        cfg.abuse.code_requests_per_install = cfg.abuse.code_requests_per_peer = 1LL << 40;
        cfg.abuse.wrong_codes_per_install = cfg.abuse.wrong_codes_per_peer = 1LL << 40;
        cfg.abuse.orders_per_install = cfg.abuse.orders_per_peer = 1LL << 40;
        cfg.abuse.new_installs_per_peer = 1LL << 40;
        service = std::make_unique<Service>(*store, cfg);
    }
};

World& world()
{
    static std::unique_ptr<World> w;
    // A fresh store now and then, so that a long run does not grow it without end.
    if (!w || ++w->runs > 5000)
        w = std::make_unique<World>();
    return *w;
}

struct Answer {
    int status;
    QString text;
};

// The four resources, then one of them with the wrong method.
Answer call(World& w, int route, const std::string& body)
{
    static const char* const kRoutes[][2] = {{"GET", "list.txt"},
                                             {"GET", "pic_show.html"},
                                             {"POST", "ip.asp"},
                                             {"POST", "tijiao.asp"},
                                             {"GET", "tijiao.asp"}};
    HttpRequest req;
    req.method = kRoutes[route][0];
    req.path = std::string(kBasePath) + kRoutes[route][1];
    req.body = QByteArray::fromStdString(body);
    req.peer = QStringLiteral("127.0.0.1");
    const HttpReply res = w.service->handle(req);
    return {res.status, mycode::from_codepage(res.body)};
}

std::string form(const QString& payload)
{
    return "id=" + mycode::Escape(payload).toStdString();
}

bool is_code(const QString& s)
{
    if (s.size() != 6)
        return false;
    for (const QChar c : s)
        if (!QByteArrayView(kCodeAlphabet).contains(char(c.unicode())))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const int route = in.byte() % 5;
    std::string body(reinterpret_cast<const char*>(in.data()), in.size());
    World& w = world();
    w.clock += 1000;

    // "@" for the code: the live code of the install id, issued here when it has none.
    QStringList p;
    bool with_live_code = false;
    if (route == 3) {
        const DecodedField f = decode_id_field(body);
        if (f.value)
            p = mycode::split_text(*f.value, kSep);
        // An install id with a NUL is refused (no store keeps one as text): no code for it.
        if (p.size() == 8 && p[0].isEmpty() && p[7].isEmpty() && p[1] == u"2" && p[2] == u"@" &&
            !p[6].isEmpty() && p[6].size() <= 64 && !p[6].contains(QChar(0))) {
            const Answer issued = call(
                w, 3,
                form(QStringLiteral("[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]") + p[6] + kSep));
            FUZZ_CHECK(issued.status == 200);
            const QStringList r = mycode::split_text(issued.text, kSep);
            FUZZ_CHECK(r.size() == 4 && r[1] == u"login_ok" && is_code(r[2]));
            p[2] = r[2];
            body = form(p.join(kSep));
            with_live_code = true;
        }
    }

    const Answer a = call(w, route, body);
    if (route == 4) {
        FUZZ_CHECK(a.status == 405); // a known path, another method
        return 0;
    }
    FUZZ_CHECK(a.status == 200 || a.status == 400 || a.status == 422);
    if (route < 2)
        FUZZ_CHECK(a.status == 200 && !a.text.isEmpty());
    if (route == 2 && a.status == 200)
        FUZZ_CHECK(a.text == u"ok");
    if (route == 3 && a.status == 200) {
        const QStringList r = mycode::split_text(a.text, kSep);
        const bool ok = r.size() == 4 && r[0].isEmpty() && r[1] == u"login_ok" && is_code(r[2]) &&
                        r[3].isEmpty();
        const bool refused = r.size() == 3 && r[1] == u"login_err";
        FUZZ_CHECK(ok || refused);
    }
    if (with_live_code) {
        const Limits lim;
        const bool valid = !p[3].isEmpty() && !p[4].isEmpty() && !p[5].isEmpty() &&
                           p[3].size() <= lim.keyword && p[4].size() <= lim.site &&
                           p[5].size() <= lim.mail && p[2].size() <= lim.code &&
                           !p.join(kSep).contains(QChar(0));
        FUZZ_CHECK(valid == (a.status == 200));
        if (valid) {
            FUZZ_CHECK(a.text.contains(QLatin1String("login_ok")));
            // The same order again (its reply lost on the way) gets the same answer; another
            // order on that code is refused: a code serves one order.
            const Answer again = call(w, 3, body);
            FUZZ_CHECK(again.status == 200 && again.text == a.text);
            QStringList other = p;
            other[3] = p[3] == u"k" ? QStringLiteral("j") : QStringLiteral("k");
            const Answer reuse = call(w, 3, form(other.join(kSep)));
            FUZZ_CHECK(reuse.status == 200 && reuse.text.contains(QLatin1String("login_err")));
        }
    }
    return 0;
}
