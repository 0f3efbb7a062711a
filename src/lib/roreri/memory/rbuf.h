// Ring buffer: a bounded ring of variable-length blocks, each in a fixed-size
// slot behind a length prefix (2 bytes, or 4 when the largest payload is
// above 65,535; host byte order), between writers and one reader.  When the
// ring is full a write drops the oldest block and counts the loss, so a
// writer never blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "roreri/env/cond.h"
#include "roreri/env/pl_proc.h"

struct rbuf_ctx {
    size_t all_size;        // bytes of slot storage
    size_t BlockSize;       // slot size: largest payload plus bs_byte
    int32_t count;          // blocks stored
    uint32_t MaxQueueSize;  // slots, at least 2
    char *data;
    uint64_t read_idx;      // blocks taken out (read or dropped) since the last clear
    uint64_t write_idx;     // blocks stored since the last clear
    uint64_t write_bytes, write_count;
    uint64_t read_bytes, read_calls;
    uint64_t drop_bytes, drop_count;
    std::atomic<int64_t> unread;  // payload bytes of the blocks stored
    pl_mutex lock;                // guards indexes, count and statistics
    pcond *data_ev;               // set after every write
    pcond *space_ev;              // set after every read call
    uint8_t wide;                 // 1: 4-byte prefix
    uint32_t bs_byte;             // prefix width
};

struct rbuf_stat {
    uint64_t write_bytes;
    uint64_t read_bytes;
    uint64_t drop_bytes;
    uint64_t write_count;
    uint64_t read_calls;
    uint64_t drop_count;
};

// Walks a buffer filled by rbuf_read from a ring with 2-byte prefixes.
struct rbuf_cursor {
    const char *data;
    size_t len;  // filled length
    size_t pos;  // offset of the next block
};

// Receives each payload in mode 2.  It runs with the ring's lock held: it
// must not call back into the same ring.
typedef void (*rbuf_proc)(const void *payload, size_t len, void *user);

// A new empty ring for payloads of up to block_size bytes, or NULL.
rbuf_ctx *rbuf_init(size_t all_size, size_t block_size);
// 0, or -1 for NULL.
int rbuf_exit(rbuf_ctx *h);
// Empties the ring and zeroes its statistics; takes no lock (nobody else
// may use the ring meanwhile).  0, or -1 for NULL.
int rbuf_clear(rbuf_ctx *h);

// Takes the lock, reserves the next slot for a payload of size bytes and
// returns the payload's address with the lock held; NULL on a bad size.
// rbuf_alloc_unlock only releases the lock.
char *rbuf_alloc_lock(rbuf_ctx *ctx, size_t size);
void rbuf_alloc_unlock(rbuf_ctx *ctx);
// Stores one block (dropping the oldest when full); 0, or -1.
int rbuf_write(rbuf_ctx *ctx, const void *block, size_t size);
// rbuf_write after waiting at most twice for ms while the ring is full;
// -1 or the failing wait's result when still full.
int rbuf_write_wait(rbuf_ctx *ctx, const void *block, size_t size, int ms);

// The reads.  Modes: 0 whole blocks (prefix and payload) back to back while
// len >= BlockSize; 1 one payload; 2 every payload to proc, never waits;
// 3 payloads back to back while len + bs_byte >= BlockSize.  Modes 0, 1 and
// 3 wait at most twice for ms while nothing is stored.  The bytes copied (0
// for mode 2), or -1 on bad arguments.
int64_t rbuf_read_imp(rbuf_ctx *h, void *out, rbuf_proc proc, void *user, size_t len, int mode, int ms);
int64_t rbuf_read(rbuf_ctx *ctx, void *buf, size_t len);
int64_t rbuf_read_block(rbuf_ctx *ctx, void *buf, size_t len);
int64_t rbuf_read_block_wait(rbuf_ctx *ctx, void *buf, size_t len, int ms);
int64_t rbuf_read_proc(rbuf_ctx *ctx, rbuf_proc proc, void *user);
int64_t rbuf_read_data(rbuf_ctx *ctx, void *buf, size_t len);
int64_t rbuf_read_data_wait(rbuf_ctx *ctx, void *buf, size_t len, int ms);

int64_t rbuf_get_bytes(rbuf_ctx *ctx);
// 1 when count + 1 >= MaxQueueSize (one block before a write would drop).
int rbuf_is_full(rbuf_ctx *ctx);
int rbuf_is_empty(rbuf_ctx *ctx);
int rbuf_has_drop(rbuf_ctx *ctx);
// 0 for NULL.
uint64_t rbuf_get_drop_count(rbuf_ctx *h);
int rbuf_get_stat(rbuf_ctx *ctx, rbuf_stat *st);
// The payload of the next block and its length, or NULL at the end (or at a
// block that would run past the filled length).
const char *rbuf_block_next(rbuf_cursor *cur, size_t *len);
