#pragma once
// Customers ordering without pause while a fault comes and goes, as the real client does it:
// a code, then orders; a failed submission is sent again as it was (same code, same order),
// a refused code is replaced. Every exchange is timed against the client's 15 s phase, and
// every acknowledged order is remembered, to be looked for in the store afterwards. A
// prober fetches list.txt meanwhile.
#include "server_fixture.h"

#include "core/codepage.h"
#include "core/text_rules.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fault_load {

// The client gives up on a phase after this long.
inline constexpr int kPhaseMs = 15000;

enum class Outcome {
    Ok,       // login_ok
    Refused,  // an answer without login_ok: the failed-submission box, or login_err
    NoAnswer, // the connection closed, or nothing within the phase
};

struct Exchange {
    qint64 start_ms = 0, end_ms = 0;
    bool order = false; // a keyword order, not a code request
    bool list = false;  // list.txt
    Outcome outcome = Outcome::NoAnswer;
    int status = 0;
};

// Closed at once, without TIME_WAIT: thousands of exchanges a second would otherwise hold
// every ephemeral port of the namespace for a minute, and the tests beside this one (in the
// same namespace) could not connect.
inline void close_now(int fd)
{
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// One exchange as the client makes it, within the phase.
inline std::pair<Outcome, QString> exchange(int port, const std::string& body, int* status)
{
    const int fd = test_http::connect_to(port, nullptr, kPhaseMs);
    if (fd < 0)
        return {Outcome::NoAnswer, {}};
    const std::string wire = "POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    test_http::Result r;
    std::string buffer;
    if (test_http::send_all(fd, wire))
        r = test_http::read_reply(fd, buffer);
    close_now(fd);
    if (!r)
        return {Outcome::NoAnswer, {}};
    *status = r->status;
    const QString text = mycode::from_codepage(QByteArray::fromStdString(r->body));
    if (r->status == 200 && text.contains(u"login_ok"))
        return {Outcome::Ok, mycode::split_text(text, u"[*]"_qs).value(2)};
    return {Outcome::Refused, text};
}

struct Summary {
    int orders = 0, ok = 0, refused = 0, no_answer = 0, codes_ok = 0;
    qint64 longest_ms = 0; // of any exchange
    int lists = 0, lists_failed = 0;
    qint64 longest_list_ms = 0;
    std::map<int, int> refused_by_status; // 200: login_err
    int failures = 0;                     // 500s, to orders and code requests
    QString text() const
    {
        QStringList by;
        for (const auto& [status, n] : refused_by_status)
            by << QStringLiteral("%1 x %2").arg(n).arg(status);
        return QStringLiteral("orders %1: %2 ok, %3 refused (%10), %4 unanswered; %5 codes; "
                              "longest exchange %6 ms; list.txt %7 times, %8 failed, longest %9 ms")
            .arg(orders)
            .arg(ok)
            .arg(refused)
            .arg(no_answer)
            .arg(codes_ok)
            .arg(longest_ms)
            .arg(lists)
            .arg(lists_failed)
            .arg(longest_list_ms)
            .arg(by.join(u", "_qs));
    }
};

class Load {
public:
    // `clients` customers, each ordering on `ports` (the next one after a failure).
    Load(std::vector<int> ports, int clients) : m_ports(std::move(ports))
    {
        m_clock.start();
        for (int i = 0; i < clients; ++i)
            m_threads.emplace_back([this, i] { customer(i); });
        m_threads.emplace_back([this] { prober(); });
    }
    ~Load() { stop(); }
    void stop()
    {
        m_stop = true;
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
    }
    qint64 now() const { return m_clock.elapsed(); }

    // What was asked and answered in [from, to) (by the time each exchange began).
    Summary summary(qint64 from = 0, qint64 to = std::numeric_limits<qint64>::max()) const
    {
        std::lock_guard l(m_mutex);
        Summary s;
        for (const Exchange& e : m_exchanges) {
            if (e.start_ms < from || e.start_ms >= to)
                continue;
            s.longest_ms = std::max(s.longest_ms, e.end_ms - e.start_ms);
            s.failures += e.status == 500;
            if (!e.order) {
                s.codes_ok += e.outcome == Outcome::Ok;
                continue;
            }
            ++s.orders;
            s.ok += e.outcome == Outcome::Ok;
            s.refused += e.outcome == Outcome::Refused;
            if (e.outcome == Outcome::Refused)
                ++s.refused_by_status[e.status];
            s.no_answer += e.outcome == Outcome::NoAnswer;
        }
        for (const Exchange& e : m_lists) {
            if (e.start_ms < from || e.start_ms >= to)
                continue;
            ++s.lists;
            s.lists_failed += e.outcome != Outcome::Ok;
            s.longest_list_ms = std::max(s.longest_list_ms, e.end_ms - e.start_ms);
        }
        return s;
    }
    // The longest time without an acknowledged order, between `from` and the last one: the
    // outage as the customers saw it.
    qint64 longest_gap(qint64 from) const
    {
        std::lock_guard l(m_mutex);
        std::vector<qint64> ends;
        for (const Exchange& e : m_exchanges)
            if (e.order && e.outcome == Outcome::Ok && e.end_ms >= from)
                ends.push_back(e.end_ms);
        std::sort(ends.begin(), ends.end());
        qint64 gap = 0;
        for (size_t i = 1; i < ends.size(); ++i)
            gap = std::max(gap, ends[i] - ends[i - 1]);
        return gap;
    }
    // Orders acknowledged by exchanges that began in [from, to).
    QStringList acknowledged(qint64 from = 0, qint64 to = std::numeric_limits<qint64>::max()) const
    {
        std::lock_guard l(m_mutex);
        QStringList out;
        for (const Acked& a : m_acked)
            if (a.start_ms >= from && a.start_ms < to)
                out << a.keyword;
        return out;
    }
    // Orders whose acknowledgement came before `t`.
    QStringList acknowledged_before(qint64 t) const
    {
        std::lock_guard l(m_mutex);
        QStringList out;
        for (const Acked& a : m_acked)
            if (a.end_ms < t)
                out << a.keyword;
        return out;
    }
    // Waits (serving this thread's events) until an order begun after `after` is
    // acknowledged; the time from `after` to the first such acknowledgement, or -1 after
    // `limit_ms`.
    qint64 wait_for_order(qint64 after, int limit_ms)
    {
        while (now() < after + limit_ms) {
            {
                std::lock_guard l(m_mutex);
                qint64 first = -1;
                for (const Exchange& e : m_exchanges)
                    if (e.order && e.outcome == Outcome::Ok && e.start_ms >= after &&
                        (first < 0 || e.end_ms < first))
                        first = e.end_ms;
                if (first >= 0)
                    return first - after;
            }
            QTest::qWait(50);
        }
        return -1;
    }

private:
    void record(const Exchange& e, const QString& acked = {})
    {
        std::lock_guard l(m_mutex);
        (e.list ? m_lists : m_exchanges).push_back(e);
        if (!acked.isEmpty())
            m_acked.push_back({e.start_ms, e.end_ms, acked});
    }
    void customer(int n)
    {
        const QString id = QStringLiteral("2026-12-24 10:00:00*%1").arg(10000 + n);
        size_t at = size_t(n);
        QString code, keyword;
        int serial = 0;
        while (!m_stop) {
            const int port = m_ports[at % m_ports.size()];
            Exchange e;
            e.start_ms = now();
            e.order = !code.isEmpty();
            if (e.order && keyword.isEmpty())
                keyword = QStringLiteral("c%1 #%2").arg(n).arg(++serial);
            const std::string body =
                form_body(e.order ? submission(code, keyword, u"www.a.cn"_qs, u"1@qq.com"_qs, id)
                                  : code_request(id));
            auto [outcome, text] = exchange(port, body, &e.status);
            e.end_ms = now();
            e.outcome = outcome;
            if (outcome == Outcome::Ok) {
                code = text;
                record(e, e.order ? keyword : QString());
                keyword.clear();
                continue;
            }
            record(e);
            if (outcome == Outcome::Refused && text.contains(u"login_err")) {
                code.clear();
                keyword.clear();
            }
            // The customer reads the box and presses the button again: the same order.
            ++at;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void prober()
    {
        while (!m_stop) {
            Exchange e;
            e.list = true;
            e.start_ms = now();
            const int fd = test_http::connect_to(m_ports.front(), nullptr, kPhaseMs);
            if (fd >= 0) {
                std::string buffer;
                if (test_http::send_all(fd, "GET /m/gjc2/list.txt HTTP/1.1\r\nHost: "
                                            "127.0.0.1\r\nConnection: close\r\n\r\n")) {
                    auto r = test_http::read_reply(fd, buffer);
                    if (r && r->status == 200 && r->body.find("[ok]") != std::string::npos)
                        e.outcome = Outcome::Ok;
                }
                close_now(fd);
            }
            e.end_ms = now();
            record(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> m_ports;
    QElapsedTimer m_clock;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::vector<Exchange> m_exchanges, m_lists;
    struct Acked {
        qint64 start_ms, end_ms;
        QString keyword;
    };
    std::vector<Acked> m_acked;
};

// Acknowledged orders that are not among `rows`, and orders stored more than once.
struct Audit {
    QStringList missing;
    QStringList doubled;
    QString text() const
    {
        return QStringLiteral("%1 acknowledged and missing (%2), %3 stored twice (%4)")
            .arg(missing.size())
            .arg(missing.mid(0, 5).join(u", "_qs))
            .arg(doubled.size())
            .arg(doubled.mid(0, 5).join(u", "_qs));
    }
};
inline Audit audit(const QStringList& acknowledged, const QStringList& rows)
{
    Audit a;
    QSet<QString> seen;
    for (const QString& k : rows) {
        if (seen.contains(k))
            a.doubled << k;
        seen.insert(k);
    }
    for (const QString& k : acknowledged)
        if (!seen.contains(k))
            a.missing << k;
    return a;
}

} // namespace fault_load
