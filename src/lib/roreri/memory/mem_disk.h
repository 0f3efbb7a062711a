// Memory disk: a sparse, fixed-size byte store addressed by 64-bit offsets.
// Only pages that are written take memory; a page never written reads as
// zeros.  Transfers at different offsets may run in parallel: a new page is
// published with a compare-and-swap, so two writers of the same absent page
// keep each other's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk {
    char **pages;        // one slot per page; NULL: never written
    int64_t page_count;  // slots in pages
    int64_t size;        // bytes, fixed at creation
    int32_t page_size;   // a power of two from 64 KiB to 1 GiB
};

// Page size and slot count for a disk of size bytes (below 2^30: 64 KiB,
// below 2^40: 256 KiB, below 2^50: 1 MiB, else 16 MiB, doubled while there
// would be more than 2^28 slots); 0, or -1 when size is negative or above
// 2^58.
int mem_disk_geometry(int64_t size, int32_t *page_size, int64_t *page_count);
// A new disk, or NULL (negative or too large a size, no memory).
mem_disk *mem_disk_alloc(int64_t size);
// Transfer len bytes at off, cut at the end of the disk: the bytes
// transferred, or -1 for an offset that is negative or at or past the end,
// or (write) when memory for a page runs out; the bytes written before that
// stay.
int64_t mem_disk_pwrite(mem_disk *disk, const void *buf, size_t len, int64_t off);
int64_t mem_disk_pread(mem_disk *disk, void *buf, size_t len, int64_t off);
void mem_disk_free(mem_disk *disk);
