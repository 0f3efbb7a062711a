// Pattern writer: writes a byte range of a device with one fill byte or with
// fresh random data per block, through the device's positional write.
#pragma once

#include <cstdint>

struct pl_err;

// Positional write of the writer's target: bytes written, or negative.
typedef int32_t (*pwritex_write_fn)(void *user, const void *buf, uint32_t len, uint64_t offset);
// Fills errp with the cause of the target's last failure.
typedef int (*pwritex_error_fn)(void *user, pl_err *errp);

// One writer, embedded in its owner (one per open device).
struct pwritex_ctx {
    int32_t pattern;            // 0..255: the fill byte; 256: fresh random data for every block
    void *user;                 // handed to pwrite and vperror
    uint8_t *buf;               // block_size bytes of pattern (os_malloc)
    uint32_t block_size;        // size of each write
    pwritex_write_fn pwrite;    // NULL: the file object's positional write on user
    pwritex_error_fn vperror;   // required when pwrite is set
    pl_err *errp;               // the error record to fill
};

// Prepares the writer: a block_size buffer filled with the pattern byte
// (256: filled per block with fresh random data).  0, or -1 (errp: -8 out of
// memory, -2 a pattern above 256).
int pwritex_init(pwritex_ctx *ctx, void *user, int32_t pattern, uint32_t block_size);
// Writes len bytes of pattern from offset in block_size pieces: the bytes
// written (a short write ends the range), or -1 with errp filled.
int64_t pwritex_exec(pwritex_ctx *ctx, uint32_t len, uint64_t offset);
// Frees the buffer; 0.
int pwritex_exit(pwritex_ctx *ctx);

// State of pwritex_once: the last pattern, a buffer kept between calls and
// an optional write function (NULL: os_file_pwrit on user).
struct pwritex_once_state {
    int32_t pattern;
    uint8_t *buf;
    uint32_t size;
    pwritex_write_fn pwrite;
    pwritex_error_fn vperror;
    pl_err *errp;
};
// One pattern write of size bytes at offset; the write's result.
int64_t pwritex_once(pwritex_once_state *st, void *user, int32_t pattern, uint32_t size, uint64_t offset);
