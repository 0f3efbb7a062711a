// Read-ahead cache for a reader that walks a source in increasing order: many
// small sequential reads become few large reads of the source.
#pragma once

#include <cstddef>
#include <cstdint>

// Positional read of the source: bytes read, negative on failure.
typedef int32_t (*read_ahead_pread_fn)(void *user, void *buf, uint32_t len, uint64_t offset);

struct read_ahead_opt {
    uint32_t size;   // buffer size; 0: 2 MiB
    uint64_t limit;  // end of the source, no read goes beyond it; 0: none
    void *user;
    read_ahead_pread_fn pread;
};

struct read_ahead_cache {
    uint32_t size;
    uint8_t *data;
    uint32_t pos;    // bytes of the buffer already handed out
    uint32_t valid;  // bytes the buffer holds; 0: empty
    uint64_t limit;
    uint64_t base;   // source offset of data[0]
    void *user;
    read_ahead_pread_fn pread;
};

read_ahead_cache *read_ahead_new(const read_ahead_opt *opt);
// Bytes placed in buf (fewer than n only at the end of the data), or -1 when
// the source read failed (bytes served from the buffer before it are lost).
int32_t read_ahead_pread(read_ahead_cache *c, void *buf, uint32_t n, uint64_t offset);
int read_ahead_drop(read_ahead_cache *c);
int read_ahead_free(read_ahead_cache *c);
