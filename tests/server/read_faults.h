#pragma once
// Reads of the database file failing for real, under the SQLite library: this program's own
// pread64, which the library calls in place of the C library's (an executable's symbols come
// before a library's, as an LD_PRELOAD library's would), fails them with EIO or gives back
// half the bytes while switched on, and passes every other read through. Include it in one
// test program only.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace read_faults {

enum Mode { Off, Failing, Short };
inline std::atomic<int> g_mode{Off};
inline std::atomic<int> g_faults{0}; // reads made to fail since switched on
// The file whose reads fail, from this offset on: its path ends with this (set while
// switched off).
inline std::string g_file;
inline off_t g_from = 0;

inline bool is_the_file(int fd)
{
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0 || size_t(n) < g_file.size())
        return false;
    return std::memcmp(path + n - g_file.size(), g_file.data(), g_file.size()) == 0;
}

// Reads of the file ending with `file` fail as `mode` until switched Off, those of bytes
// from `from` on (the pages after the first: SQLite opens the file, the tables fail).
inline void set(Mode mode, const std::string& file = {}, off_t from = 0)
{
    if (mode != Off) {
        g_file = file;
        g_from = from;
    }
    g_faults = 0;
    g_mode = mode;
}

} // namespace read_faults

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t at)
{
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread64"));
    const int mode = read_faults::g_mode.load();
    if (mode == read_faults::Off || off_t(at + n) <= read_faults::g_from ||
        !read_faults::is_the_file(fd))
        return real(fd, buf, n, at);
    ++read_faults::g_faults;
    if (mode == read_faults::Failing) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n / 2, at);
}
