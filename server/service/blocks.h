#pragma once
// The blacklist as the service checks it: kept in memory and read again from the store about
// once a second on a thread of its own, so that a request costs no statement and the order
// path's statements stay as they are, while a block made by another server on the same
// PostgreSQL holds here within about a second.
#include "store/blocks.h"

#include <QHash>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::server {

// What the operator names: an install id, or an address (IPv4, IPv6, or an IPv6 /64 as the
// limits write it). An address is blocked as its group (peer_group): a whole /64 for IPv6.
struct BlockTarget {
    QString kind; // kBlockInstall or kBlockAddress
    QString target;
    QString error; // set when the text looks like an address but is none
};
// Text made of digits and dots, or of hexadecimal digits and colons (and a "/64"), is meant
// as an address; anything else is an install id.
BlockTarget block_target(const QString& text);
// The group of a client's address, as a block of kind address names it.
BlockTarget address_target(const QString& address);

// Every change of the blacklist once it is stored, from the console and the command line
// alike ("added", "ended"): one line to `log`, naming the block, its target and who changed
// it. The one place that tells others of a change.
void block_changed(const char* change, const Block& b,
                   const std::function<void(const std::string&)>& log);

class BlockList {
public:
    // Reads `store` at once and then every `refresh_ms`; a failed read keeps what was read
    // before and is told to `log` once, until a read works again (stderr when unset).
    BlockList(BlockStore& store, qint64 refresh_ms = 1000,
              std::function<void(const std::string&)> log = {});
    ~BlockList();
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;

    // Reads the store now: after a change made by this server, so that it holds at once.
    void refresh();
    // The block in force at `now_ms` on the install id or the address group, if any.
    std::optional<Block> blocking(const QString& install_id, const QString& group,
                                  qint64 now_ms) const;

private:
    using Index = QHash<QString, Block>; // kind + '\n' + target -> its block
    void read();
    void run();

    BlockStore& m_store;
    const qint64 m_refresh_ms;
    std::function<void(const std::string&)> m_log;
    mutable std::mutex m_mutex;
    std::shared_ptr<const Index> m_index;
    bool m_failing = false;
    std::mutex m_read_mutex; // one read at a time: the newest read is the one kept
    std::mutex m_stop_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace velmora::server
