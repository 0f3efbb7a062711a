// Shared by the fuzz targets of the image checks: the input as an image
// file behind their read callback, and the check of a fault's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

struct mem_file {
    const uint8_t *bytes;
    size_t size;
};

// The read callback over a mem_file: reads past its end fail like a cut
// file's.
inline int mem_read(void *ctx, uint64_t off, void *buf, size_t len)
{
    const auto *f = static_cast<const mem_file *>(ctx);
    if (off > f->size || len > f->size - off) return -1;
    memcpy(buf, f->bytes + off, len);
    return 0;
}

// A fault's text is there and ends within its buffer.
inline void check_why(const char *why, size_t size)
{
    if (memchr(why, 0, size) == nullptr || why[0] == '\0') abort();
}

}  // namespace fuzz
