/*
 * Implements the ConsoleStore interface on maps and vectors, so pages run against it without a
 * database. Orders are keyed by id, and changing one also appends to its history; the batch path
 * writes the audit log as well. Sessions are keyed by token hash and refer to accounts by name, so
 * the account decides at lookup whether a session still counts and which role it carries. Changing
 * a password or the disabled flag drops that account's sessions. Day counts are whatever a test
 * puts in, not computed from the orders, and content versions are only stubbed.
 */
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
    // Not recursive: a method that holds it must not call another that locks. This is why the
    // password and disabled setters take no lock themselves and leave it to change().
    std::mutex mutex;
    std::map<qint64, WorkedOrder> orders;
    std::map<qint64, std::vector<velmora::server::admin::HistoryEntry>> histories;
    // Filled by the test directly; daily() looks days up here, and adding orders does not alter
    // them.
    std::vector<velmora::server::admin::DayCounts> days;
    std::map<QString, velmora::server::admin::Account> accounts_by_name;
    std::map<QByteArray, velmora::server::admin::StoredSession> sessions_by_hash;
    std::vector<velmora::server::admin::AuditEntry> log;
    // Holds only the latest query, since each find_orders() call overwrites it.
    velmora::server::admin::OrderQuery last_query;

    // Replaces an account of the same name outright, clearing its disabled flag and login details,
    // whereas add_account() refuses a taken name. Sessions already stored are left alone.
    void set_account(const QString& name, const QString& role, const QString& hash)
    {
        std::lock_guard l(mutex);
        accounts_by_name[name] = {name, role, hash, false, {}, {}, {}};
    }

    qint64 add(const QString& keyword, const QString& site, const QString& mail, qint64 created_ms,
               const QString& server = QStringLiteral("test-A"))
    {
        std::lock_guard l(mutex);
        WorkedOrder o;
        // Ids run 1, 2, 3 and so on. The size works as a counter only because no method here
        // erases orders; with erasure, an id could be given twice and overwrite an order.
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
        // The map is sorted by ascending id, so walking it backwards lists the latest added order
        // first.
        for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
            const WorkedOrder& o = it->second;
            // Orders keep their time as text, so it is parsed back to milliseconds to compare with
            // the query's bounds.
            const qint64 t =
                QDateTime::fromString(o.order.created_at, Qt::ISODateWithMs).toMSecsSinceEpoch();
            // An empty filter matches everything. The text may occur in any one of the three
            // fields, and the comparison is case-sensitive.
            if (!q.text.isEmpty() && !o.order.keyword.contains(q.text) &&
                !o.order.site.contains(q.text) && !o.order.mail.contains(q.text))
                continue;
            if (!q.status.isEmpty() && o.status != q.status)
                continue;
            if (!q.server.isEmpty() && o.order.server_name != q.server)
                continue;
            // The window includes its start and excludes its end, so adjoining windows never share
            // an order; a negative bound means none. With from_ms 1000 and until_ms 2000, an order
            // at 1000 is kept and one at 2000 is not.
            if ((q.from_ms >= 0 && t < q.from_ms) || (q.until_ms >= 0 && t >= q.until_ms))
                continue;
            if ((!q.assigned.isEmpty() && o.assigned_to != q.assigned) ||
                (o.hidden && !q.with_hidden))
                continue;
            hits.push_back(o);
        }
        velmora::server::admin::OrderPage page;
        // Counted before paging, so the pager knows the full number of hits. With 25 hits, offset
        // 20 and limit 10, total is 25 and rows holds the last 5; an offset past the end gives no
        // rows but the same total.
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
    // Sets status and note together, replacing the old note, and records the result in the
    // history. Unlike change_orders(), it writes nothing to the audit log.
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
        histories[c.id].push_back({it->second.changed_at, c.changed_by, c.status, c.note, {}});
        return true;
    }
    // As the engines do it, without their SQL: the console's side of a batch.
    qint64 change_orders(const velmora::server::admin::OrderBatch& b) override
    {
        using velmora::server::admin::BatchAction;
        std::lock_guard l(mutex);
        qint64 changed = 0;
        // Unknown ids are skipped without failing the batch, so the result can be smaller than the
        // list. An id listed twice is changed and counted twice.
        for (const qint64 id : b.ids) {
            auto it = orders.find(id);
            if (it == orders.end())
                continue;
            WorkedOrder& o = it->second;
            // The 1 is the separator put between the old and new note. An old note of 2 characters
            // and an addition of 2 need 5; if that exceeds kMaxNote the order is skipped whole,
            // with no history or log entry. An empty note takes the value without this check.
            if (b.action == BatchAction::note && !o.note.isEmpty() &&
                o.note.size() + 1 + b.value.size() > velmora::server::admin::kMaxNote)
                continue;
            if (b.action == BatchAction::status)
                o.status = b.value;
            else if (b.action == BatchAction::note)
                o.note = o.note.isEmpty() ? b.value : o.note + QChar(u'；') + b.value;
            else if (b.action == BatchAction::assign)
                o.assigned_to = b.value;
            else
                o.hidden = b.action == BatchAction::hide;
            o.changed_by = b.changed_by;
            o.changed_at = velmora::server::iso_time(b.now_ms);
            // Pushed after the change, so the entry holds the new status and note. Assigning or
            // hiding also leaves an entry, with both as they were.
            histories[id].push_back({o.changed_at, b.changed_by, o.status, o.note, {}});
            log.push_back({qint64(log.size()) + 1,
                           o.changed_at,
                           b.account,
                           b.peer,
                           QStringLiteral("order"),
                           QString::number(id),
                           {}});
            ++changed;
        }
        return changed;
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
        // Both ends are included, and each day gets a row even when no counts were set for it. If
        // last is before first, the result is empty.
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
        // Sorted by status, because the map is; a status that no order has is absent rather than
        // listed with zero.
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
    bool add_account(const velmora::server::admin::Account& a, qint64) override
    {
        std::lock_guard l(mutex);
        return accounts_by_name.emplace(a.name, a).second;
    }
    std::optional<velmora::server::admin::Account> account(const QString& name) override
    {
        std::lock_guard l(mutex);
        auto it = accounts_by_name.find(name);
        if (it == accounts_by_name.end())
            return std::nullopt;
        return it->second;
    }
    std::vector<velmora::server::admin::Account> accounts() override
    {
        std::lock_guard l(mutex);
        std::vector<velmora::server::admin::Account> out;
        for (const auto& [n, a] : accounts_by_name)
            out.push_back(a);
        return out;
    }
    bool set_account_password(const QString& name, const QString& h) override
    {
        return change(name, [&h](velmora::server::admin::Account& a) { a.password_hash = h; });
    }
    bool set_account_disabled(const QString& name, bool disabled) override
    {
        return change(name,
                      [disabled](velmora::server::admin::Account& a) { a.disabled = disabled; });
    }
    void note_login(const QString& name, const QString& peer, qint64 now_ms) override
    {
        std::lock_guard l(mutex);
        accounts_by_name[name].last_login_at = velmora::server::iso_time(now_ms);
        accounts_by_name[name].last_login_peer = peer;
    }
    void add_session(const velmora::server::admin::StoredSession& s) override
    {
        std::lock_guard l(mutex);
        sessions_by_hash[s.token_hash] = s;
    }
    std::optional<velmora::server::admin::StoredSession> session(const QByteArray& h) override
    {
        std::lock_guard l(mutex);
        auto it = sessions_by_hash.find(h);
        // A disabled account's session is reported as absent, though its entry stays in the map.
        if (it == sessions_by_hash.end() || accounts_by_name[it->second.account].disabled)
            return std::nullopt;
        // The role is taken from the account at each lookup, so a changed role applies to sessions
        // already open.
        it->second.role = accounts_by_name[it->second.account].role;
        return it->second;
    }
    void touch_session(const QByteArray& h, qint64 now_ms) override
    {
        std::lock_guard l(mutex);
        // Taking the maximum keeps the time from moving backwards when touches arrive out of
        // order. An unknown hash is ignored, so a touch cannot revive an ended session.
        if (auto it = sessions_by_hash.find(h); it != sessions_by_hash.end())
            it->second.last_used_ms = std::max(it->second.last_used_ms, now_ms);
    }
    void end_session(const QByteArray& h) override
    {
        std::lock_guard l(mutex);
        sessions_by_hash.erase(h);
    }
    // Only the expired ones go here; the bound is tested on the real stores.
    void drop_sessions(qint64 idle_before, qint64 made_before, int) override
    {
        std::lock_guard l(mutex);
        std::erase_if(sessions_by_hash, [&](const auto& kv) {
            // Either limit is enough to drop a session: idle too long, or made too long ago even
            // if in constant use. A time equal to the limit is kept.
            return kv.second.last_used_ms < idle_before || kv.second.created_ms < made_before;
        });
    }
    std::vector<velmora::server::admin::StoredSession> sessions() override
    {
        std::lock_guard l(mutex);
        std::vector<velmora::server::admin::StoredSession> out;
        for (const auto& [h, s] : sessions_by_hash)
            out.push_back(s);
        return out;
    }
    void add_audit(const velmora::server::admin::AuditEntry& e, qint64 now_ms) override
    {
        std::lock_guard l(mutex);
        log.push_back(e);
        // The caller's id and time are overwritten. The size after the push gives the same
        // numbering as size plus one before it in change_orders(), so both share one sequence.
        log.back().id = qint64(log.size());
        log.back().at = velmora::server::iso_time(now_ms);
    }
    std::vector<velmora::server::admin::AuditEntry>
    audit(const velmora::server::admin::AuditQuery&) override
    {
        std::lock_guard l(mutex);
        // Newest first; the query is ignored, so filters and paging have no effect here.
        return {log.rbegin(), log.rend()};
    }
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

private:
    // Applies f to the named account and ends its sessions under a single lock, so no lookup can
    // fall between the two. An unknown name returns false and touches nothing. Sessions go on
    // every successful call, including one that enables an account again.
    template <typename F> bool change(const QString& name, F f)
    {
        std::lock_guard l(mutex);
        auto it = accounts_by_name.find(name);
        if (it == accounts_by_name.end())
            return false;
        f(it->second);
        std::erase_if(sessions_by_hash,
                      [&name](const auto& kv) { return kv.second.account == name; });
        return true;
    }
};
