// The replaceable allocator and everything built on it, and the monotonic
// clocks.
#include "roreri/env/os_malloc.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Set while this thread reports a failed allocation: the report itself may
// need memory, and a failure there must not be reported again.
thread_local bool t_in_alloc_report = false;

// Raises the thread's flag for its scope. It lowers the flag only if it raised it, so a nested
// guard, or one inside os_alloc_quiet(true), leaves the outer state alone.
struct alloc_report_guard {
    bool owner;
    alloc_report_guard() : owner(!t_in_alloc_report) { t_in_alloc_report = true; }
    ~alloc_report_guard() {
        if (owner) t_in_alloc_report = false;
    }
};

void *default_malloc(size_t size) {
    void *p = malloc(size);
    if (p == nullptr && !t_in_alloc_report) {
        alloc_report_guard guard;
        PAL_ERR("size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

// After a failure the old block is still valid and still belongs to the caller.
void *default_realloc(void *ptr, size_t size) {
    void *p = realloc(ptr, size);
    if (p == nullptr && !t_in_alloc_report) {
        alloc_report_guard guard;
        PAL_ERR("ptr=%p size=%zu realloc failed\n", ptr, size);
        pl_dump_stack();
    }
    return p;
}

void default_free(void *ptr) { free(ptr); }

// Zeroed memory from the C library: fresh pages of a large block come from
// the kernel already zero, so they are neither written nor touched here.
void *default_malloc0(size_t size) {
    void *p = calloc(1, size);
    if (p == nullptr && !t_in_alloc_report) {
        alloc_report_guard guard;
        PAL_ERR("size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

constexpr size_t k_strdup_warn_len = 33554431;  // 2^25 - 1

}  // namespace

pl_alloc_fns pl_alloc_table = {default_free, default_realloc, default_malloc};

// Replaces all three functions together. Call it before the first allocation: a block obtained
// from the old malloc would otherwise be released by the new free.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
    PAL_ASSERT(m!=NULL);
    PAL_ASSERT(r!=NULL);
    PAL_ASSERT(f!=NULL);
    pl_alloc_table.malloc = m;
    pl_alloc_table.realloc = r;
    pl_alloc_table.free = f;
}

void *os_malloc(size_t size) { return pl_alloc_table.malloc(size); }

void os_free(void *ptr) { pl_alloc_table.free(ptr); }

void *os_realloc(void *ptr, size_t size) { return pl_alloc_table.realloc(ptr, size); }

void *os_malloc0(size_t size) {
    // Only the built-in allocator can take the calloc path; with a replaced one the block must
    // come from that allocator, so that os_free matches, and is cleared by hand.
    if (pl_alloc_table.malloc == default_malloc) return default_malloc0(size);
    void *p = pl_alloc_table.malloc(size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void *os_zalloc(size_t size) { return os_malloc0(size); }

void *os_calloc(size_t count, size_t size) {
    size_t total;
    // A product that does not fit size_t yields null instead of a block that is too small: with
    // 64-bit sizes, 2^33 elements of 2^31 bytes would wrap to 0. This case writes no log line.
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    return os_malloc0(total);
}

void *os_realloc0(void *ptr, size_t size) {
    PAL_ERR("_realloc not support extend mem clear 0");
    return pl_alloc_table.realloc(ptr, size);
}

// The raw block's address is kept as a full pointer just before the block
// handed out.
void *os_malloc_align(size_t size, size_t align) {
    // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass as a power of two.
    if (align == 0 || (align & (align - 1)) != 0) {
        PAL_ERR("align=%zu is not a power of two\n", align);
        return nullptr;
    }
    size_t total;
    // Room for the saved pointer plus the worst-case shift to the next aligned address.
    if (__builtin_add_overflow(size, align - 1 + sizeof(void *), &total)) return nullptr;
    void *raw = pl_alloc_table.malloc(total);
    if (raw == nullptr) return nullptr;
    // Skips a pointer's width, then rounds up. With 8-byte pointers, align 64 and raw 0x1010, the
    // sum is 0x1057, the block starts at 0x1040 and the raw address is kept at 0x1038.
    uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + align - 1) & ~(uintptr_t)(align - 1);
    // Copied bytewise, since with a small align the slot may not be aligned for a pointer.
    memcpy(reinterpret_cast<void *>(addr - sizeof(void *)), &raw, sizeof(raw));
    return reinterpret_cast<void *>(addr);
}

void *os_malloc_align0(size_t size, size_t align) {
    void *p = os_malloc_align(size, align);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

// Turns failure reports off or on for this thread only and returns the previous setting, which the
// caller passes back to restore it. It uses the same flag as the report guard.
bool os_alloc_quiet(bool quiet) {
    const bool was = t_in_alloc_report;
    t_in_alloc_report = quiet;
    return was;
}

void *os_malloc_huge(size_t size) {
    constexpr size_t k_huge_page = size_t(2) << 20;
    // Aligned to 2 MiB, as the kernel can back only aligned 2 MiB stretches with a huge page.
    // Release the block with os_free_align.
    void *p = os_malloc_align(size, k_huge_page);
    // only a hint: where it is refused the block serves in small pages
    if (p != nullptr && size >= k_huge_page) madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void os_mem_prefault(void *p, size_t len) {
#ifdef MADV_POPULATE_WRITE
    if (p == nullptr || len == 0) return;
    const long sys_page = sysconf(_SC_PAGESIZE);
    const uintptr_t page = sys_page > 0 ? static_cast<uintptr_t>(sys_page) : 4096;
    // Start is rounded up and end down, so only pages wholly inside the block are populated. With
    // 4096-byte pages, p 0x1100 and len 0x3000 give 0x2000 to 0x4000, two pages. Contents stay as
    // they are.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(page - 1);
    // The result is ignored because this only saves later page faults; if the kernel refuses, the
    // pages are faulted in on first use.
    if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)len;
#endif
}

void os_free_align(void *ptr) {
    if (ptr == nullptr) return;
    void *raw;
    // Reads back the raw address stored by os_malloc_align, so only pointers from the aligned
    // functions may come here; a plain os_malloc block has no such slot.
    memcpy(&raw, static_cast<char *>(ptr) - sizeof(void *), sizeof(raw));
    pl_alloc_table.free(raw);
}

void *os_memdup(const void *src, size_t n) {
    void *p = pl_alloc_table.malloc(n);
    // The test on n lets src be null for an empty copy.
    if (p != nullptr && n > 0) memcpy(p, src, n);
    return p;
}

char *os_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    size_t len = strlen(text) + 1;
    // Only a warning; the copy is still attempted. len includes the terminator.
    if (len > k_strdup_warn_len) {
        PAL_ERR("len=%zu, str is too long, may invalid", len);
        pl_dump_stack();
    }
    return static_cast<char *>(os_memdup(text, len));
}

char *os_strdup_empty() { return os_strdup(""); }

size_t os_strnlen(const char *text, size_t n) {
    // Looks at no more than n bytes, so text needs no terminator when it is at least n bytes long.
    const void *z = memchr(text, 0, n);
    return z != nullptr ? static_cast<size_t>(static_cast<const char *>(z) - text) : n;
}

char *os_strndup(const char *text, size_t n) {
    if (text == nullptr) return nullptr;
    size_t len = os_strnlen(text, n);
    // Sized by the text found, not by n: "abc" with n 100 takes 4 bytes, and "abcdef" with n 3
    // gives "abc".
    char *p = static_cast<char *>(pl_alloc_table.malloc(len + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

// Formats twice, first to measure and then into a block of exactly that size. Each pass works on
// its own copy of ap, because vsnprintf uses its list up. Returns the length without terminator,
// or -1 with the output pointer left null.
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *(*alloc)(size_t),
                     void *(*alloc_ctx)(void *, size_t), void *ctx) {
    *out = nullptr;
    va_list ap1;
    va_copy(ap1, ap);
    int count = vsnprintf(nullptr, 0, fmt, ap1);
    va_end(ap1);
    if (count < 0) {
        PAL_ERR("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    size_t need = static_cast<size_t>(count) + 1;
    char *p;
    // The context allocator is used only when both it and its context are given; otherwise alloc
    // must be valid.
    if (ctx != nullptr && alloc_ctx != nullptr)
        p = static_cast<char *>(alloc_ctx(ctx, need));
    else
        p = static_cast<char *>(alloc(need));
    if (p == nullptr) return -1;
    va_list ap2;
    va_copy(ap2, ap);
    int r = vsnprintf(p, need, fmt, ap2);
    va_end(ap2);
    if (r < 0) {
        // The block came from the caller's allocator; only the default one
        // can be given back here.
        if (ctx == nullptr && alloc == os_malloc) os_free(p);
        PAL_ERR("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    *out = p;
    return r;
}

int os_vasprintf(char **out, const char *fmt, va_list ap) {
    return os_vasprintf_imp(out, fmt, ap, os_malloc, nullptr, nullptr);
}

int os_asprintf(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

// The crit line normally ends the process; when the logger does not (a
// forward callback, a level that filters crit, the re-entry guard, after
// shutdown) the safe forms end it themselves.
#define SAFE_BAIL_OUT(...)   \
    do {                     \
        PAL_CRIT(__VA_ARGS__); \
        exit(1);             \
    } while (0)

// The block comes back zeroed, and the caller never sees null: on failure the process ends.
void *safe_malloc(size_t size) {
    void *p = os_malloc(size);
    if (p == nullptr) SAFE_BAIL_OUT("Failed to malloc %zu bytes of memory: %s. Bailing out", size, strerror(errno));
    memset(p, 0, size);
    return p;
}

void *safe_calloc(size_t count, size_t size) {
    void *p = os_calloc(count, size);
    if (p == nullptr)
        SAFE_BAIL_OUT("Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", count, size, strerror(errno));
    return p;
}

// Unlike safe_malloc it clears nothing, so bytes gained by growing are indeterminate.
void *safe_realloc(void *ptr, size_t size) {
    void *p = os_realloc(ptr, size);
    if (p == nullptr)
        SAFE_BAIL_OUT("Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size, strerror(errno));
    return p;
}

char *safe_strdup(const char *text) {
    if (text == nullptr) SAFE_BAIL_OUT("safe_strdup called with NULL which would have crashed strdup. Bailing out");
    char *p = os_strdup(text);
    if (p == nullptr) SAFE_BAIL_OUT("Failed to duplicate a string: %s. Bailing out", strerror(errno));
    return p;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap) {
    int r = os_vasprintf(out, fmt, ap);
    if (r == -1) SAFE_BAIL_OUT("Failed to vasprintf: %s. Bailing out", strerror(errno));
    return r;
}

int safe_asprintf(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

uint64_t os_mono_ns() {
    os_timespec ts{};
    os_clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, so the product is computed in 64 bits.
    return static_cast<uint64_t>(ts.sec) * 1000000000ull + ts.nsec;
}

// Rounds down: 1999 ns is 1 us.
uint64_t os_mono_us() { return os_mono_ns() / 1000u; }

uint64_t os_mono_ms() { return os_mono_ns() / 1000000u; }

uint64_t os_uptime_ms() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return 0;
    // The uptime comes in whole seconds, so the result moves in steps of 1000. On Linux it also
    // counts time spent suspended, which CLOCK_MONOTONIC does not, so do not mix it with
    // os_mono_ms.
    return static_cast<uint64_t>(si.uptime) * 1000u;
}
