// Difference recorder: compares pairs of equal-length buffers taken from the
// same offset of two streams, records where they differ up to a limit and
// counts every difference.  Byte mode records each differing byte with both
// values; block mode records each differing buffer by its offset.  Calls
// come from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/memory/lbuf.h"

// Mode bits of mem_diff_ctx.flag.
#define MDIFF_STOP_AT_LIMIT 1u  // status -4 once the limit is reached
#define MDIFF_BS_MODE 4u        // block mode

// Statuses.
#define MDIFF_ST_NONE 0
#define MDIFF_ST_NOMEM (-1)
#define MDIFF_ST_LEN (-2)
#define MDIFF_ST_DIFF (-3)
#define MDIFF_ST_LIMIT (-4)

// An entry of byte mode.
struct mem_diff_entry {
    uint64_t off;
    uint8_t a;  // byte of the first buffer
    uint8_t b;  // byte of the second buffer
    uint8_t pad[6];
};
static_assert(sizeof(mem_diff_entry) == 16);

// An entry of block mode.
struct mem_diff_bs_entry {
    uint64_t off;
};
static_assert(sizeof(mem_diff_bs_entry) == 8);

struct mem_diff_ctx {
    uint32_t flag;
    int64_t limit;     // entries after which recording stops
    uint8_t full;      // limit reached: differences are only counted
    uint64_t count;    // differences seen (bytes, or blocks in block mode)
    int32_t status;    // MDIFF_ST_*
    uint64_t pos;      // end of the last range compared through
    lbuf *entries;     // mem_diff_entry or mem_diff_bs_entry items
};

// A new recorder, or NULL.  A limit of 0 or less records one entry.
mem_diff_ctx *mem_diff_new(uint32_t flag, int32_t limit);
int mem_diff_free(mem_diff_ctx *ctx);
// Compares a and b (taken at off): 0; -2 when the lengths differ (nothing
// compared); -1 when no memory for an entry; -4 when the limit is reached
// with MDIFF_STOP_AT_LIMIT (the rest is not examined, pos not moved).
int mem_diff_buf(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen);
// The same for buffers already known to differ: byte mode skips the
// whole-buffer compare.
int mem_diff_add_buf(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen);
int mem_diff_buf_imp(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen,
                     int known_diff);
// Records one differing block (block mode only; otherwise the process
// stops): 0, -1 or -4.  pos moves to off + len first.
int mem_diff_add_bs(mem_diff_ctx *ctx, uint64_t off, size_t len);
int mem_diff_set_status(mem_diff_ctx *ctx, int status);
int mem_diff_get_status(const mem_diff_ctx *ctx);
// The entries in the order found, for lbuf_iter_init / lbuf_iter_next.
lbuf *mem_diff_get_lbuf(mem_diff_ctx *ctx);
uint64_t mem_diff_get_entry_count(const mem_diff_ctx *ctx);
uint64_t mem_diff_get_count(const mem_diff_ctx *ctx);
uint64_t mem_diff_get_pos(const mem_diff_ctx *ctx);
