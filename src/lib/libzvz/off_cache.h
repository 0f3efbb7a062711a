// In-memory offset index of a zvz container: the file offsets of the records
// that start at every multiple of step.  Slot 0 is implicit (logical 0 is the
// record at file offset 64); a file offset of 0 marks a slot not known yet.
#pragma once

#include <cstdint>

struct off_cache_entry {
    uint64_t off;   // logical offset, slot index x step
    uint64_t foff;  // file offset of its record, 0 when unknown
};

struct off_cache_ctx {
    off_cache_entry *entries;
    uint32_t max_idx;   // number of slots; 0: the index is empty
    uint32_t last_idx;  // slots filled so far, counted from slot 0
    uint64_t step;
};

// Most slots an index holds: one more than the checkpoints a trailer can carry.
#define OFF_CACHE_MAX_SLOTS (0x6400000u / 8u + 1u)

// step = block_len x floor(off_blksize / block_len); 0 when that is 0.
uint64_t off_cache_step(uint32_t off_blksize, uint32_t block_len);
int off_cache_init(off_cache_ctx *idx, uint64_t file_len, uint32_t off_blksize, uint32_t block_len);
int off_cache_free(off_cache_ctx *idx);
// The nearest known checkpoint at or below off, or {0, 0}.
off_cache_entry off_cache_find(const off_cache_ctx *idx, uint64_t off);
void off_cache_note(off_cache_ctx *idx, uint64_t off, uint64_t foff);
// buf: len/8 u64 file offsets of slots 1, 2, ... in byte order bo (0 little,
// 1 big).  Mode 1 loads, 2 verifies, 3 stores the slots into buf.  0 or -2.
int off_cache_set_buf(off_cache_ctx *idx, int mode, int bo, uint8_t *buf, uint32_t len);
