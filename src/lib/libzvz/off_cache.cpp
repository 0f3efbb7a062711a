// In-memory offset index.
#include "libzvz/off_cache.h"

#include <cstring>

#include "libzvz/zvz_inter.h"
#include "roreri/env/os_malloc.h"

// Rounds off_blksize down to a whole number of blocks, so that each checkpoint falls on a block
// start: 100 with block_len 30 gives 30 x 3 = 90. A block_len above off_blksize gives 0, which
// callers take as "no index".
uint64_t off_cache_step(uint32_t off_blksize, uint32_t block_len) {
    if (block_len == 0) return 0;
    return (uint64_t)block_len * (off_blksize / block_len);
}

int off_cache_free(off_cache_ctx *idx) {
    os_free(idx->entries);
    idx->entries = nullptr;
    idx->max_idx = 0;
    idx->last_idx = 0;
    return 0;
}

int off_cache_init(off_cache_ctx *idx, uint64_t file_len, uint32_t off_blksize, uint32_t block_len) {
    off_cache_free(idx);
    idx->step = off_cache_step(off_blksize, block_len);
    if (idx->step == 0) return 0;
    // With file_len 250 and step 90 this gives 2 + 1 = 3 slots, for offsets 0, 90 and 180.
    uint64_t n = file_len / idx->step + 1;
    // Slots beyond what a trailer can carry are never indexed: reads past
    // them walk from the last slot.
    if (n > OFF_CACHE_MAX_SLOTS) n = OFF_CACHE_MAX_SLOTS;
    idx->entries = static_cast<off_cache_entry *>(os_malloc0(n * sizeof(off_cache_entry)));
    if (!idx->entries) return -1;
    for (uint64_t i = 0; i < n; ++i) idx->entries[i].off = i * idx->step;
    idx->max_idx = (uint32_t)n;
    // Slot 0 counts as filled although its foff stays 0, so the first slot off_cache_note can fill
    // is 1.
    idx->last_idx = 1;
    return 0;
}

off_cache_entry off_cache_find(const off_cache_ctx *idx, uint64_t off) {
    off_cache_entry none = {0, 0};
    if (idx->max_idx == 0 || off == 0 || idx->step == 0) return none;
    uint64_t k = off / idx->step;
    if (k == 0) return none;
    // last_idx may itself be an unfilled slot; the walk below skips it because its foff is 0. With
    // step 90, off 200 starts at slot 2 and falls back to slot 1 if slot 2 is unknown.
    uint64_t i = k < idx->last_idx ? k : idx->last_idx;
    if (i >= idx->max_idx) i = idx->max_idx - 1;
    for (;; --i) {
        if (idx->entries[i].foff != 0) return idx->entries[i];
        if (i == 0) break;
    }
    return none;
}

void off_cache_note(off_cache_ctx *idx, uint64_t off, uint64_t foff) {
    if (idx->max_idx == 0 || off == 0 || idx->last_idx >= idx->max_idx) return;
    // Only the next slot in order is accepted and other offsets are ignored.
    if (idx->entries[idx->last_idx].off != off) return;
    idx->entries[idx->last_idx].foff = foff;
    ++idx->last_idx;
}

int off_cache_set_buf(off_cache_ctx *idx, int mode, int bo, uint8_t *buf, uint32_t len) {
    if (idx->max_idx == 0) return 0;
    uint32_t cnt = len / 8;
    // Slot 0 is not in buf, hence the extra one: 16 bytes fill slots 1 and 2 and need max_idx of
    // at least 3.
    if ((uint64_t)cnt + 1 > idx->max_idx) {
        ZVZ_DBG("last_idx=%d max_idx=%d\n", (int)cnt + 1, (int)idx->max_idx);
        return -2;
    }
    for (uint32_t i = 0; i < cnt; ++i) {
        off_cache_entry &e = idx->entries[i + 1];
        uint8_t *p = buf + 8 * (size_t)i;
        if (mode == 1) {
            e.foff = zvz_get64(p, bo);
        } else if (mode == 2) {
            uint64_t v = zvz_get64(p, bo);
            if (v != e.foff) {
                ZVZ_DBG("foff=%llx != eoff=%llx error\n", (unsigned long long)v, (unsigned long long)e.foff);
                return -2;
            }
        } else if (mode == 3) {
            zvz_put64(p, e.foff, bo);
        }
    }
    idx->last_idx = cnt + 1;
    return 0;
}
