/*
 * Turns what an operator names into the target of a block, and keeps the blacklist in memory for
 * the checks of the service. A thread of BlockList reads the store at a steady interval and
 * refresh() does so at once; both build a new index aside and then swap it in whole. blocking()
 * takes hold of the current index under a short lock and searches it unlocked, so a slow store
 * holds up no check.
 */
#include "service/blocks.h"

#include "log/journal.h"
#include "log/operator_text.h"
#include "service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace velmora::server {

namespace {

bool only(const QString& text, const char* chars)
{
    // An empty text passes, which is why block_target() asks for isEmpty() separately.
    for (QChar c : text)
        if (c.unicode() > 127 || !std::strchr(chars, char(c.unicode())))
            return false;
    return true;
}

QString key_of(const QString& kind, const QString& target)
{
    return kind + u'\n' + target;
}

} // namespace

BlockTarget address_target(const QString& address)
{
    const QByteArray text = address.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.constData(), &v4) != 1 &&
        ::inet_pton(AF_INET6, text.constData(), &v6) != 1)
        return {QLatin1String(kBlockAddress),
                {},
                QStringLiteral("\"%1\" is no IPv4 or IPv6 address").arg(address)};
    return {QLatin1String(kBlockAddress), peer_group(address), {}};
}

BlockTarget block_target(const QString& text)
{
    // Holds all letters, not just the hexadecimal ones: "20o1:db8::1" still counts as an address
    // and is refused by inet_pton(), where a narrower set would make it an install id.
    static const char* const kAlnum =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:./";
    // A client's install id holds a blank and a "*" (its date and time, "*", a number); an
    // address never does, and a mistyped one must not become an install id.
    const bool meant_as_address =
        !text.isEmpty() && only(text, kAlnum) &&
        (text.contains(u':') || (only(text, "0123456789./") && text.contains(u'.')));
    if (!meant_as_address)
        return {QLatin1String(kBlockInstall), text, {}};
    QString address = text;
    const bool group = text.endsWith(u"/64");
    if (group)
        address.chop(3);
    BlockTarget t;
    if (address.contains(u'/'))
        t = {QLatin1String(kBlockAddress),
             {},
             QStringLiteral("\"%1\": only a single IPv4 address or an IPv6 /64 can be blocked")
                 .arg(text)};
    else
        t = address_target(address);
    // "2001:db8::/64" names a group; an IPv4 address has none.
    if (t.error.isEmpty() && group && !t.target.endsWith(u"/64"))
        t.error = QStringLiteral("\"%1\": only an IPv6 address has a /64").arg(text);
    if (!t.error.isEmpty())
        t.target.clear();
    return t;
}

void block_changed(const char* change, const Block& b,
                   const std::function<void(const std::string&)>& log)
{
    const bool ended = !b.ended_at.isEmpty();
    std::string line = "block " + std::to_string(b.id) + " " + change + ": " +
                       b.kind.toStdString() + " \"" + log_escape(b.target.toStdString()) +
                       "\" by " + log_escape((ended ? b.ended_by : b.created_by).toStdString());
    // An ends_ms of 0 is a block without a time limit. The line of an ended block names no end.
    if (!ended)
        line += b.ends_ms ? " until " + iso_time(b.ends_ms).toStdString() : " until ended";
    line += ", reason \"" + log_escape(b.reason.toStdString()) + "\"";
    log(line);
}

BlockList::BlockList(BlockStore& store, qint64 refresh_ms,
                     std::function<void(const std::string&)> log)
    : m_store(store), m_refresh_ms(refresh_ms), m_log(std::move(log)),
      m_index(std::make_shared<const Index>())
{
    // Reads before the thread starts, so that the list is loaded when the constructor returns. If
    // this read fails, the empty index made above stays until one works.
    read();
    m_thread = std::thread([this] { run(); });
}

BlockList::~BlockList()
{
    {
        // Set under the mutex run() waits with, so that the wake-up cannot fall between its test
        // of m_stop and its sleep.
        std::lock_guard l(m_stop_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BlockList::refresh()
{
    read();
}

void BlockList::run()
{
    std::unique_lock l(m_stop_mutex);
    while (
        !m_wake.wait_for(l, std::chrono::milliseconds(m_refresh_ms), [this] { return m_stop; })) {
        // A stop set during the read is not lost: the next wait_for() tests m_stop before it
        // sleeps.
        l.unlock();
        read();
        l.lock();
    }
}

void BlockList::read()
{
    // Also guards m_failing, and is still held when m_log is called: a log function that called
    // refresh() would lock it twice.
    std::lock_guard reading(m_read_mutex);
    std::string problem;
    auto index = std::make_shared<Index>();
    try {
        for (Block& b : m_store.unended())
            index->insert(key_of(b.kind, b.target), std::move(b));
    } catch (const std::exception& e) {
        problem = e.what();
    }
    const bool was_failing = std::exchange(m_failing, !problem.empty());
    std::string line;
    if (!problem.empty() && !was_failing)
        line = "blocks: cannot read the blacklist, the last one read stays in force: " +
               log_escape(problem);
    else if (problem.empty() && was_failing)
        line = "blocks: the blacklist is read again";
    if (!line.empty()) {
        if (m_log)
            m_log(line);
        else
            std::fprintf(stderr, "%svelmora_server: %s\n",
                         journal::priority_prefix(problem.empty() ? journal::Priority::Info
                                                                  : journal::Priority::Warning)
                             .toStdString()
                             .c_str(),
                         line.c_str());
    }
    // The index may be half filled after a failure, so it is dropped and m_index stays untouched.
    if (!problem.empty())
        return;
    std::lock_guard l(m_mutex);
    m_index = std::move(index);
}

std::optional<Block> BlockList::blocking(const QString& install_id, const QString& group,
                                         qint64 now_ms) const
{
    // This copy keeps the index alive if read() swaps in another during the search.
    std::shared_ptr<const Index> index;
    {
        std::lock_guard l(m_mutex);
        index = m_index;
    }
    if (index->isEmpty())
        return std::nullopt;
    for (const QString& key : {key_of(QLatin1String(kBlockInstall), install_id),
                               key_of(QLatin1String(kBlockAddress), group)}) {
        // The time is tested on each call, since a block can run out between two reads of the
        // store.
        const auto it = index->constFind(key);
        if (it != index->cend() && it->in_force(now_ms))
            return *it;
    }
    return std::nullopt;
}

} // namespace velmora::server
