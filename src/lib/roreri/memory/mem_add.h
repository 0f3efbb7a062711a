// Digest slots: an order-independent sum of per-block digests of one kind,
// with an optional slot per block index.  Sum i is the total, modulo 2^32,
// of byte i of every digest added, so the result does not depend on the
// order in which a pool of workers delivers the blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/env/pl_proc.h"

struct mem_add_ctx {
    int32_t len;          // digest length in bytes
    int32_t r_count;      // record slots (0: none)
    uint32_t *sums;       // len sums
    uint8_t *records;     // r_count x len bytes: slot r holds the digest added at index r
    char *hex;            // work buffer for one slot's hex text (with slots)
    int32_t hex_size;
    int32_t sums_bytes;   // len x 4
    int32_t now_r_count;  // digests added since the last restart
    uint64_t total;       // digests added since creation
    pl_mutex lock;        // serialises mem_add_buf
};

// A new accumulator with zero sums, restored from saved (a mem_add_get_sum
// text) when that is not NULL or empty; a text that does not restore is
// logged and the sums stay zero.  NULL when memory runs out.
mem_add_ctx *mem_add_malloc(int len, int r_count, const char *saved);
int mem_add_free(mem_add_ctx *ctx);
// Adds a digest of len bytes and stores it in slot r_idx (a bad index
// stops the process); safe from several threads.  0.
int mem_add_buf(mem_add_ctx *ctx, const void *buf, int r_idx);
// All sums 0 and now_r_count 0.
int mem_add_reset(mem_add_ctx *ctx);
// now_r_count 0, sums kept.
int mem_add_restart(mem_add_ctx *ctx);
uint64_t mem_add_get_total(const mem_add_ctx *ctx);
// The sums as "%x" joined by ','.  When the text does not fit, out is left
// empty (and the overflow logged).  0.
int mem_add_get_sum(mem_add_ctx *ctx, char *out, size_t size);
// Restores the sums from a mem_add_get_sum text: exactly len items of 1 to
// 8 hex digits, else -1 with the sums unchanged.  now_r_count becomes 0
// either way.
int mem_add_set_sum(mem_add_ctx *ctx, const char *text);
// Slots 0 .. now_r_count - 1 as hex joined by '|'.  When the text does not
// fit, out is left empty (and the overflow logged).  0.
int mem_add_get_record(mem_add_ctx *ctx, char *out, size_t size);
// The result digest: byte i is the CRC-8 (polynomial 0x07, start 0) of sum
// i's four bytes, least significant first.  0, or -1 when size < len.
int mem_add_get_digest(mem_add_ctx *ctx, void *out, size_t size);
