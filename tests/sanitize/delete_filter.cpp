// Sanitizer builds only. Qt WebEngine deletes some of its own objects with a size that is
// not the size they were made with; AddressSanitizer reports that as a new/delete type
// mismatch and, in this version, offers no suppression for that kind of report. This
// sized operator delete (it takes the place of the sanitizer's) lets deletes called from
// the engine's library through without the size check, and makes the same check as the
// sanitizer for every other caller, so a mismatch in project code still ends the run.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// Where the engine's library lies in memory; found once, on the first sized delete.
std::atomic<bool> g_known{false};
Range g_engine;

int find_engine(dl_phdr_info* info, size_t, void* out)
{
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libQt6WebEngineCore.so"))
        return 0;
    Range r{UINTPTR_MAX, 0};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const std::uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        if (b < r.begin)
            r.begin = b;
        if (b + ph.p_memsz > r.end)
            r.end = b + ph.p_memsz;
    }
    *static_cast<Range*>(out) = r;
    return 1;
}

bool from_engine(const void* caller)
{
    if (!g_known.load(std::memory_order_acquire)) {
        Range r;
        dl_iterate_phdr(find_engine, &r);
        g_engine = r;
        g_known.store(true, std::memory_order_release);
    }
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= g_engine.begin && at < g_engine.end;
}

} // namespace

void operator delete(void* p, std::size_t size) noexcept
{
    if (p && !from_engine(__builtin_return_address(0)) && __sanitizer_get_ownership(p) &&
        __sanitizer_get_allocated_size(p) != size) {
        // Through the sanitizer's own output, so that the report lands in its log file too.
        char what[128];
        std::snprintf(what, sizeof what,
                      "SUMMARY: AddressSanitizer: new-delete-type-mismatch: %zu bytes allocated, "
                      "%zu deleted\n",
                      __sanitizer_get_allocated_size(p), size);
        __sanitizer_print_stack_trace();
        __sanitizer_report_error_summary(what);
        std::abort();
    }
    operator delete(p);
}
