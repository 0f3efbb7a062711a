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
