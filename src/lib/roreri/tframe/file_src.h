// Reading a block of a source through a positional read callback, as the
// digest engine and the byte counter do.
#pragma once

#include <cstdint>

#include "roreri/comm/verr.h"
#include "roreri/tframe/read_ahead.h"

// Fills the error record with the cause of the last failed read.
typedef void (*file_src_perror_fn)(void *user, pl_err *errp);

// The default positional read: user is an os_file_ctx.
int32_t file_src_pread_default(void *user, void *buf, uint32_t len, uint64_t offset);

// Reads until len bytes are in buf or a read returns 0 (only a 0-byte read is
// the end of the data, so pipes and short-reading devices fill whole blocks
// too).  The bytes read, or -1 at the first failing read.
int64_t file_src_read_full(read_ahead_pread_fn rd, void *rd_user, void *buf, uint32_t len, uint64_t offset);
// As file_src_read_full, keeping what came before a failing read: *got
// receives the bytes placed in buf either way.  0, or -1 when a read failed.
int file_src_read_part(read_ahead_pread_fn rd, void *rd_user, void *buf, uint32_t len, uint64_t offset,
                       uint32_t *got);

// Fills errp after a failed read: from errno for the default read, else from
// vperror(user) (a missing vperror is a hard assertion).
void file_src_error(read_ahead_pread_fn pread, file_src_perror_fn vperror, void *user, pl_err *errp);

// Slots of the ring between the reader and the consumer: 4 MiB of blocks,
// at least 4, at most the blocks of one call.  The reader runs that far
// ahead; the blocks it reads are still in the cache when they are hashed.
inline uint32_t file_src_ring_slots(uint32_t block_size, uint32_t blocks_per_call) {
    uint32_t n = (4u << 20) / block_size;
    if (n < 4) n = 4;
    if (blocks_per_call != 0 && n > blocks_per_call) n = blocks_per_call;
    return n;
}

// Walks [offset, offset + len) block by block: next() gives the buffer of the
// next block (NULL ends the walk with -1; it reports why itself), the block
// is filled with file_src_read_full and handed to put(buf, bytes, index),
// which may refuse it (false: -1).  A short block is the end of the data and
// ends the walk; a first block that brings nothing is -110 in errp.  A failed
// read calls on_read_error() and ends with -1.  *walked gets the bytes handed
// over.  0 or -1.  A walk that goes on after first_block blocks the caller
// already handed over numbers its blocks from there, and no data at its
// start is the plain end of the data.
template <typename Next, typename Put, typename OnReadError>
int file_src_walk(read_ahead_pread_fn rd, void *rd_user, uint32_t block_size, uint64_t offset, uint32_t len,
                  pl_err *errp, uint64_t *walked, Next next, Put put, OnReadError on_read_error,
                  uint64_t first_block = 0) {
    const uint64_t end = offset + len;
    uint64_t p = offset, k = first_block;
    int ret = 0;
    while (p < end) {
        const uint32_t n = end - p < block_size ? uint32_t(end - p) : block_size;
        char *dst = next();
        if (dst == nullptr) {
            ret = -1;
            break;
        }
        const int64_t r = file_src_read_full(rd, rd_user, dst, n, p);
        if (r < 0) {
            on_read_error();
            ret = -1;
            break;
        }
        if (r == 0) {
            if (p == offset && first_block == 0) {
                ERRP_SET(errp, -110, NULL);
                ret = -1;
            }
            break;
        }
        if (!put(dst, size_t(r), k)) {
            ret = -1;
            break;
        }
        p += uint64_t(r);
        k++;
        if (uint32_t(r) < n) break;
    }
    *walked = p - offset;
    return ret;
}
