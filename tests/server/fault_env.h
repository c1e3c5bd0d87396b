#pragma once
// Faults under the store, made for real: a small file system of the test's own (tmpfs in a
// private mount namespace) that fills up, goes read-only or loses its files; and a network
// namespace across a veth pair whose packets nftables drops. Both need root (CI runs the
// tests as root); where the kernel refuses, the test is skipped (exit 77) with the reason.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fault_env {

// Ends the program as skipped: these tests cannot run without their own namespaces.
[[noreturn]] inline void skip(const QString& why)
{
    std::fprintf(stdout, "SKIP: %s\n", qPrintable(why));
    std::fflush(stdout);
    std::_Exit(77);
}

// A command's exit status; its output goes to `out` when given.
inline int sh(const QString& command, QString* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    const QString text = QString::fromLocal8Bit(p.readAll());
    if (out)
        *out = text;
    else if (p.exitCode() != 0)
        qWarning("%s: %s", qPrintable(command), qPrintable(text));
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Mounts made from here on are this program's own (and its children's): call it before any
// thread is started, so that every later thread and child shares the namespace. Where that
// is not allowed, the reason (the tests that mount skip with it).
inline QString private_mounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("no private mount namespace (%1)").arg(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("cannot make mounts private (%1)").arg(std::strerror(errno));
    return {};
}

// A tmpfs of `kib` KiB on a fresh folder.
struct SmallDisk {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/velmora-disk-XXXXXX")};
    bool mounted = false;

    explicit SmallDisk(int kib)
    {
        const QByteArray path = QFile::encodeName(dir.path());
        const std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("velmora-test", path.constData(), "tmpfs", 0, opts.c_str()) != 0)
            skip(QStringLiteral("cannot mount a tmpfs (%1)").arg(std::strerror(errno)));
        mounted = true;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    QString path() const { return dir.path(); }

    // Takes every free byte with a filler file; true when the disk is full.
    bool fill()
    {
        const QByteArray p = QFile::encodeName(filler());
        const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        bool full = false;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            // A short write takes the last bytes; the next one meets ENOSPC.
            if (n < 0) {
                full = errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return full;
    }
    // Space back.
    void free_space() { ::unlink(QFile::encodeName(filler()).constData()); }
    // Read-only and back, as an operator or a failing device does it.
    bool remount(bool read_only)
    {
        const QByteArray path = QFile::encodeName(dir.path());
        return ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                       nullptr) == 0;
    }

private:
    QString filler() const { return dir.path() + QStringLiteral("/filler"); }
};

// An ext4 file system on a loop device, mounted with errors=remount-ro: an error the kernel
// meets (here triggered through sysfs) turns it read-only under every open file, as a failing
// disk does. Only a check and a fresh mount bring it back. `why` is empty when it works.
struct LoopDisk {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/velmora-loop-XXXXXX")};
    QString why;
    QString device;

    explicit LoopDisk(int mib)
    {
        if (sh(QStringLiteral("truncate -s %1M %2 && mkfs.ext4 -q %2").arg(mib).arg(image())) != 0)
            why = QStringLiteral("cannot make an ext4 image");
        else if (!mount())
            why = QStringLiteral("cannot mount a loop device");
        else if (!QFile::exists(trigger()))
            why = QStringLiteral("this kernel has no %1").arg(trigger());
    }
    ~LoopDisk() { unmount(); }
    QString path() const { return dir.path() + QStringLiteral("/mnt"); }
    bool read_only_now()
    {
        QFile file(trigger());
        return file.open(QIODevice::WriteOnly) && file.write("velmora test\n") > 0;
    }
    // What the operator does: unmount, check, mount again.
    bool repair()
    {
        unmount();
        return sh(QStringLiteral("e2fsck -fy %1 >/dev/null 2>&1; test $? -lt 4").arg(image())) ==
                   0 &&
               mount();
    }

private:
    QString image() const { return dir.path() + QStringLiteral("/disk.img"); }
    QString trigger() const
    {
        return QStringLiteral("/sys/fs/ext4/%1/trigger_fs_error").arg(device.section(u'/', -1));
    }
    bool mount()
    {
        QDir().mkpath(path());
        QString out;
        if (sh(QStringLiteral("mount -o loop,errors=remount-ro %1 %2 && findmnt -n -o SOURCE %2")
                   .arg(image(), path()),
               &out) != 0)
            return false;
        device = out.trimmed();
        return true;
    }
    void unmount()
    {
        if (!device.isEmpty())
            sh(QStringLiteral("umount %1").arg(path()));
        device.clear();
    }
};

// A process that holds a fresh network namespace for as long as it lives; commands run in
// there with `inside()`.
struct NetNamespace {
    pid_t holder = -1;

    NetNamespace()
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            skip(QStringLiteral("pipe: %1").arg(std::strerror(errno)));
        holder = ::fork();
        if (holder == 0) {
            char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            // Nothing to do when it fails: the parent then reads no 'y'.
            [[maybe_unused]] const ssize_t sent = ::write(ready[1], &c, 1);
            // Gone with the test: a holder outliving it would keep the namespace.
            for (;;) {
                if (::getppid() == 1)
                    ::_exit(0);
                ::sleep(1);
            }
        }
        ::close(ready[1]);
        char c = 'n';
        [[maybe_unused]] const ssize_t got = ::read(ready[0], &c, 1); // none: stays 'n'
        ::close(ready[0]);
        if (c != 'y') {
            stop();
            skip(QStringLiteral("no network namespace can be made here"));
        }
    }
    ~NetNamespace() { stop(); }
    void stop()
    {
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        holder = -1;
    }
    // A command line that runs `command` in the namespace.
    QString inside(const QString& command) const
    {
        return QStringLiteral("nsenter -t %1 -n %2").arg(holder).arg(command);
    }
};

// This side of a veth pair in the caller's namespace, the other side in `ns`: `near` here
// and `far` there (a /30 of the caller's choice). nftables on this side drops packets to
// `far` while partitioned, as a silent network between a server and its database does.
struct Link {
    const NetNamespace& ns;
    QString near, far;
    QString name;
    bool up = false;

    Link(const NetNamespace& n, QString near_address, QString far_address)
        : ns(n), near(std::move(near_address)), far(std::move(far_address))
    {
        name = QStringLiteral("vlm%1").arg(::getpid() % 100000);
        const QString table = nft_table();
        if (sh(QStringLiteral("ip link add %1a type veth peer name %1b netns %2")
                   .arg(name)
                   .arg(ns.holder)) != 0)
            skip(QStringLiteral("cannot make a veth pair"));
        up =
            sh(QStringLiteral("ip addr add %1/30 dev %2a && ip link set %2a up").arg(near, name)) ==
                0 &&
            sh(ns.inside(QStringLiteral("sh -c 'ip link set lo up && ip addr add %1/30 dev %2b"
                                        " && ip link set %2b up'")
                             .arg(far, name))) == 0 &&
            sh(QStringLiteral("nft add table inet %1 && nft add chain inet %1 out"
                              " '{ type filter hook output priority 0; }'")
                   .arg(table)) == 0;
        if (!up)
            skip(QStringLiteral("cannot set up the link or nftables"));
    }
    ~Link()
    {
        sh(QStringLiteral("nft delete table inet %1 2>/dev/null; ip link del %2a 2>/dev/null; true")
               .arg(nft_table(), name));
    }
    // Every packet to the far side dropped (true) or let through again (false). Only new
    // packets: nothing is reset, so the connections open now go silent.
    bool partition(bool on)
    {
        if (on)
            return sh(QStringLiteral("nft add rule inet %1 out ip daddr %2 drop")
                          .arg(nft_table(), far)) == 0;
        return sh(QStringLiteral("nft flush chain inet %1 out").arg(nft_table())) == 0;
    }

private:
    QString nft_table() const { return QStringLiteral("velmora_%1").arg(::getpid()); }
};

// Into a network namespace of this program's own, with its loopback up: the addresses of the
// link above are then nobody else's. Call it before any thread is started. Where that is not
// allowed, the reason (the tests that need it skip with it; the rest use the loopback as is).
inline QString private_network()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("no private network namespace (%1)").arg(std::strerror(errno));
    if (sh(QStringLiteral("ip link set lo up")) != 0)
        skip(QStringLiteral("cannot bring up the loopback interface of a new namespace"));
    return {};
}

} // namespace fault_env
