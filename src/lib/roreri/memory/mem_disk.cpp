/*
 * Keeps a fixed-size byte range as a table of pages allocated on first write. Both transfers clip
 * their range to the disk and walk it page by page; a write creates missing pages, a read supplies
 * zeros for them. A slot goes from NULL to a page once and keeps it until mem_disk_free, so a
 * loaded pointer stays usable without a lock. The bytes inside a page have no lock: callers must
 * order overlapping transfers and finish all of them before freeing the disk.
 */
#include "roreri/memory/mem_disk.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"

namespace {

constexpr int64_t max_slots = int64_t{1} << 28;
constexpr int32_t max_page = int32_t{1} << 30;

// Rounds up without adding to size, which could overflow near INT64_MAX: 65537 bytes in 64 KiB
// pages give 1 + 1 = 2.
int64_t slots_for(int64_t size, int32_t page_size) { return size / page_size + (size % page_size != 0); }

char *load_page(const mem_disk *disk, int64_t idx)
{
    // Acquire pairs with the release in get_page, so a thread that sees the pointer also sees the
    // zero fill done before it was published.
    return std::atomic_ref<char *>(disk->pages[idx]).load(std::memory_order_acquire);
}

// The page at idx, allocated zero-filled when absent.  When two writers
// allocate it at once, one page wins the slot and the other is freed.
char *get_page(mem_disk *disk, int64_t idx)
{
    char *page = load_page(disk, idx);
    if (page) return page;
    page = static_cast<char *>(os_calloc(1, static_cast<size_t>(disk->page_size)));
    if (!page) return nullptr;
    char *expected = nullptr;
    // On failure the exchange puts the winner's pointer in expected, and the loser writes into
    // that page. The strong form matters: a weak one may fail with the slot still NULL, which
    // would look like lack of memory.
    if (std::atomic_ref<char *>(disk->pages[idx])
            .compare_exchange_strong(expected, page, std::memory_order_acq_rel, std::memory_order_acquire))
        return page;
    os_free(page);
    return expected;
}

// Bytes of the range [off, off + len) inside the disk; -1 when off is not.
int64_t clip(const mem_disk *disk, size_t len, int64_t off)
{
    if (off < 0 || off >= disk->size) return -1;
    // Comparing len with the room left avoids off + len, which could overflow. On a 100-byte disk,
    // offset 90 and len 20 give 10.
    const uint64_t room = static_cast<uint64_t>(disk->size - off);
    return static_cast<int64_t>(len < room ? len : room);
}

}  // namespace

int mem_disk_geometry(int64_t size, int32_t *page_size, int64_t *page_count)
{
    if (size < 0) return -1;
    int32_t ps;
    if (size < (int64_t{1} << 30))
        ps = 64 * 1024;
    else if (size < (int64_t{1} << 40))
        ps = 256 * 1024;
    else if (size < (int64_t{1} << 50))
        ps = 1024 * 1024;
    else
        ps = 16 * 1024 * 1024;
    int64_t n = slots_for(size, ps);
    while (n > max_slots) {
        // Tested before doubling, so ps cannot overflow. A size of 2^53 starts with 2^29 slots of
        // 16 MiB and settles at 2^28 slots of 32 MiB.
        if (ps == max_page) return -1;
        ps *= 2;
        n = slots_for(size, ps);
    }
    *page_size = ps;
    *page_count = n;
    return 0;
}

mem_disk *mem_disk_alloc(int64_t size)
{
    if (size < 0) return nullptr;
    auto *disk = static_cast<mem_disk *>(os_malloc0(sizeof(mem_disk)));
    if (!disk) return nullptr;
    if (mem_disk_geometry(size, &disk->page_size, &disk->page_count) != 0) {
        PAL_DBG("size=%lld page_size overflow", static_cast<long long>(size));
        os_free(disk);
        return nullptr;
    }
    PAL_DBG("size=%lld disk->page_size=%d", static_cast<long long>(size), disk->page_size);
    // An empty disk still gets one slot, so a NULL table can be taken as a failed allocation.
    disk->pages = static_cast<char **>(os_calloc(static_cast<size_t>(disk->page_count ? disk->page_count : 1),
                                                 sizeof(char *)));
    if (!disk->pages) {
        os_free(disk);
        return nullptr;
    }
    disk->size = size;
    return disk;
}

int64_t mem_disk_pwrite(mem_disk *disk, const void *buf, size_t len, int64_t off)
{
    const int64_t n = clip(disk, len, off);
    if (n < 0) return -1;
    const char *src = static_cast<const char *>(buf);
    const int64_t end = off + n;
    for (int64_t pos = off; pos < end;) {
        const int64_t idx = pos / disk->page_size;
        const int64_t in = pos % disk->page_size;
        // Ends at the page or the range, whichever is nearer: with 64 KiB pages, 10 bytes at 65530
        // go as 6 into page 0 and 4 into page 1.
        const int64_t piece = std::min<int64_t>(disk->page_size - in, end - pos);
        char *page = get_page(disk, idx);
        if (!page) return -1;
        memcpy(page + in, src + (pos - off), static_cast<size_t>(piece));
        pos += piece;
    }
    return n;
}

int64_t mem_disk_pread(mem_disk *disk, void *buf, size_t len, int64_t off)
{
    const int64_t n = clip(disk, len, off);
    if (n < 0) return -1;
    char *dst = static_cast<char *>(buf);
    const int64_t end = off + n;
    for (int64_t pos = off; pos < end;) {
        const int64_t idx = pos / disk->page_size;
        const int64_t in = pos % disk->page_size;
        const int64_t piece = std::min<int64_t>(disk->page_size - in, end - pos);
        const char *page = load_page(disk, idx);
        if (page)
            memcpy(dst + (pos - off), page + in, static_cast<size_t>(piece));
        else
            memset(dst + (pos - off), 0, static_cast<size_t>(piece));
        pos += piece;
    }
    return n;
}

void mem_disk_free(mem_disk *disk)
{
    if (!disk) return;
    if (disk->pages) {
        for (int64_t i = 0; i < disk->page_count; i++) os_free(disk->pages[i]);
        os_free(disk->pages);
        disk->pages = nullptr;
    }
    os_free(disk);
}
