#pragma once
// The console's data in memory, for the tests of its pages: what the pages ask and change
// is recorded, so that a test sees the query a filter made.
#include "admin/console_data.h"

#include <QDateTime>

#include <algorithm>
#include <map>
#include <mutex>

struct MemoryConsoleStore : velmora::server::admin::ConsoleStore {
    using WorkedOrder = velmora::server::admin::WorkedOrder;
    std::mutex mutex;
    std::map<qint64, WorkedOrder> orders;
    std::map<qint64, std::vector<velmora::server::admin::HistoryEntry>> histories;
    std::vector<velmora::server::admin::DayCounts> days;
    QString hash;
    velmora::server::admin::OrderQuery last_query;

    qint64 add(const QString& keyword, const QString& site, const QString& mail, qint64 created_ms,
               const QString& server = QStringLiteral("test-A"))
    {
        std::lock_guard l(mutex);
        WorkedOrder o;
        o.order.id = qint64(orders.size()) + 1;
        o.order.created_at = velmora::server::iso_time(created_ms);
        o.order.keyword = keyword;
        o.order.site = site;
        o.order.mail = mail;
        o.order.server_name = server;
        o.order.peer = QStringLiteral("192.0.2.1");
        orders[o.order.id] = o;
        return o.order.id;
    }

    velmora::server::admin::OrderPage
    find_orders(const velmora::server::admin::OrderQuery& q) override
    {
        std::lock_guard l(mutex);
        last_query = q;
        std::vector<WorkedOrder> hits;
        for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
            const WorkedOrder& o = it->second;
            const qint64 t =
                QDateTime::fromString(o.order.created_at, Qt::ISODateWithMs).toMSecsSinceEpoch();
            if (!q.text.isEmpty() && !o.order.keyword.contains(q.text) &&
                !o.order.site.contains(q.text) && !o.order.mail.contains(q.text))
                continue;
            if (!q.status.isEmpty() && o.status != q.status)
                continue;
            if (!q.server.isEmpty() && o.order.server_name != q.server)
                continue;
            if ((q.from_ms >= 0 && t < q.from_ms) || (q.until_ms >= 0 && t >= q.until_ms))
                continue;
            hits.push_back(o);
        }
        velmora::server::admin::OrderPage page;
        page.total = qint64(hits.size());
        for (qint64 i = q.offset; i < qint64(hits.size()) && i < q.offset + q.limit; ++i)
            page.rows.push_back(hits[size_t(i)]);
        return page;
    }
    std::optional<WorkedOrder> order(qint64 id) override
    {
        std::lock_guard l(mutex);
        auto it = orders.find(id);
        if (it == orders.end())
            return std::nullopt;
        return it->second;
    }
    bool change_order(const velmora::server::admin::OrderChange& c) override
    {
        std::lock_guard l(mutex);
        auto it = orders.find(c.id);
        if (it == orders.end())
            return false;
        it->second.status = c.status;
        it->second.note = c.note;
        it->second.changed_by = c.changed_by;
        it->second.changed_at = velmora::server::iso_time(c.now_ms);
        histories[c.id].push_back({it->second.changed_at, c.changed_by, c.status, c.note});
        return true;
    }
    std::vector<velmora::server::admin::HistoryEntry> history(qint64 id) override
    {
        std::lock_guard l(mutex);
        return histories[id];
    }
    std::vector<velmora::server::admin::DayCounts> daily(QDate first, QDate last,
                                                         const QTimeZone&) override
    {
        std::vector<velmora::server::admin::DayCounts> out;
        for (QDate d = first; d <= last; d = d.addDays(1)) {
            velmora::server::admin::DayCounts c;
            c.day = d;
            for (const auto& x : days)
                if (x.day == d)
                    c = x;
            out.push_back(c);
        }
        return out;
    }
    std::vector<std::pair<QString, qint64>> orders_by_status() override
    {
        std::lock_guard l(mutex);
        std::map<QString, qint64> n;
        for (const auto& [id, o] : orders)
            ++n[o.status];
        return {n.begin(), n.end()};
    }
    std::vector<std::pair<QString, qint64>> orders_by_server() override
    {
        std::lock_guard l(mutex);
        std::map<QString, qint64> n;
        for (const auto& [id, o] : orders)
            ++n[o.order.server_name];
        return {n.begin(), n.end()};
    }
    qint64 replaced_nul_characters() override { return 0; }
    QString password_hash() override { return hash; }
    void set_password_hash(const QString& h, const QString&, qint64) override { hash = h; }
    // The content versions are tested on the real stores (tst_admin_store, tst_admin_store).
    bool add_version(const velmora::server::admin::ContentVersion&, qint64, int) override
    {
        return false;
    }
    std::vector<velmora::server::admin::ContentVersion> versions(const QString&,
                                                                 const QString&) override
    {
        return {};
    }
    std::optional<velmora::server::admin::ContentVersion> version(qint64) override
    {
        return std::nullopt;
    }
};
