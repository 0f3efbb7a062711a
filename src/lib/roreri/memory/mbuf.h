// Block batches.
//
// mbuf_ctx: one batch of equal blocks passed from one writer thread to one
// reader thread.  The writer fills blocks in order and publishes each; the
// reader takes them in the same order.  A batch never wraps: it holds at
// most max_queue_size blocks and the writer resets the store before the
// next batch.  A ring (mbuf_init_ring) wraps instead: a batch may hold any
// number of blocks, max_queue_size of them in the store at a time; the
// writer finds no block while the store is full and waits on space_ev.  A
// reset of a ring keeps the slot the writer would fill next as the first
// one of the next batch, so a block filled ahead (not yet published) there
// can be published as the next batch's first.
//
// mbuf2_ctx: a plain array of blocks handed out by index, without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "roreri/env/cond.h"
#include "roreri/env/pl_proc.h"

struct mbuf_ctx {
    size_t all_size;
    size_t block_size;
    int32_t used;             // published and not yet released (under lock)
    uint32_t max_queue_size;  // blocks of one batch (ring: in the store at a time)
    uint8_t ring;             // block k of a batch lives in slot (base + k) % max_queue_size
    std::atomic<uint32_t> base;  // ring: slot of the batch's first block
    char *data;
    char *short_block;        // the block published shorter than block_size
    size_t short_size;
    std::atomic<int32_t> read_idx;   // released by the reader in this batch
    std::atomic<int32_t> write_idx;  // published by the writer in this batch
    pl_mutex lock;
    pcond *data_ev;   // set when a block is published
    pcond *space_ev;  // set when a block is released
};

// A new empty store, or NULL.
mbuf_ctx *mbuf_init(size_t all_size, size_t block_size);
// A ring of slots blocks, or NULL.
mbuf_ctx *mbuf_init_ring(uint32_t slots, size_t block_size);
// 0, or -1 for NULL.
int mbuf_exit(mbuf_ctx *h);
// Starts a new batch (no block may be in use).
void mbuf_reset(mbuf_ctx *ctx);

// Writer.
// The block to fill next, or NULL when the batch is complete (ring: while
// the store is full).
char *mbuf_get_write_block(mbuf_ctx *ctx);
// mbuf_get_write_block, waiting for releases while a ring is full; NULL
// when *stop is set (it is tested at least every 200 ms) or timeout_ms
// passed (-1: no limit).
char *mbuf_get_write_block_wait(mbuf_ctx *ctx, const std::atomic<uint8_t> *stop, int timeout_ms);
// Publishes the block from mbuf_get_write_block filled with size bytes; 0,
// or -1 for a bad size or a complete batch.
int mbuf_alloc_unref(mbuf_ctx *ctx, size_t size);
// Copies size bytes into the next block and publishes it; 0, or -1.
int mbuf_write(mbuf_ctx *ctx, const void *block, size_t size);
// mbuf_write after waiting at most twice for ms while the store is full.
int mbuf_write_wait(mbuf_ctx *ctx, const void *block, size_t size, int ms);
// 1 when used + 1 > max_queue_size.
int mbuf_is_full(mbuf_ctx *ctx);
// 1 when everything published was released.
int mbuf_read_done(mbuf_ctx *ctx);
// Waits once for ms for a release, then mbuf_read_done.
int mbuf_wait_read_done(mbuf_ctx *ctx, int ms);

// Reader.
// The next unreleased block and its length, or NULL when none is published.
char *mbuf_get_read_block(mbuf_ctx *ctx, size_t *len);
// The published block ahead blocks after the next unreleased one, or NULL.
char *mbuf_get_read_block_at(mbuf_ctx *ctx, uint32_t ahead, size_t *len);
// Releases the block just read; 0, or -1 when none was out.
int mbuf_read_release(mbuf_ctx *ctx);
// The next published block; when none is there, waits once for ms (-1: no
// limit) for one.  NULL when nothing came.
char *mbuf_read_block_wait(mbuf_ctx *ctx, size_t *len, int ms);
// Copies the next block into buf (len >= block_size) and releases it; its
// length, 0 when none came, -1 on bad arguments.
int64_t mbuf_read_wait(mbuf_ctx *h, void *buf, size_t len, int ms);

// One block of a block array and three words for its user (the per-block
// digest pool keeps the block's length, index and owner there).
struct mbuf2_item {
    char *block;
    size_t len;
    uint64_t block_idx;
    void *owner;
};

struct mbuf2_ctx {
    size_t block_size;
    uint32_t max_idx;    // blocks handed out per round: all_size / block_size
    uint32_t alloc_idx;  // next block to hand out
    char *data;          // block_size x ceil(all_size / block_size) bytes
    mbuf2_item *items;   // allocated with the record
};

mbuf2_ctx *mbuf2_init(size_t all_size, size_t block_size);
int mbuf2_exit(mbuf2_ctx *ctx);
// Hands out blocks from index 0 again.
void mbuf2_clear(mbuf2_ctx *ctx);
// The next item with its block set, or NULL when max_idx blocks are out.
mbuf2_item *mbuf2_get_block(mbuf2_ctx *ctx);
