// Shared by the fuzz targets: the process set-up and the input as a
// NUL-terminated text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "roreri/env/os_malloc.h"
#include "roreri/vfile/zvfile.h"

namespace fuzz {

// Once per process.  Only critical lines are logged: the parsers log every
// syntax error, which would slow a fuzzing run down to a crawl.  Streams
// get small buffers: every text parsed through one (settings, descriptors)
// would otherwise allocate and clear 256 KiB, which under the sanitizers
// costs more than the parse.
inline void setup()
{
    static const bool done = [] {
        log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, "crit", 0);
        log2_ioctl(nullptr, LOG2_SET_SHELL_LEVEL_STR, "crit", 0);
        zvfile_set_rw_bsize(4096);
        return true;
    }();
    (void)done;
}

namespace detail {

inline size_t &alloc_cap()
{
    static size_t cap = SIZE_MAX;
    return cap;
}

inline void *capped_malloc(size_t n) { return n > alloc_cap() ? nullptr : malloc(n); }
inline void *capped_realloc(void *p, size_t n) { return n > alloc_cap() ? nullptr : realloc(p, n); }
inline void plain_free(void *p) { free(p); }

}  // namespace detail

// From now on every allocation of the program's allocator above cap bytes
// fails, as it would on a machine without that memory.  Targets whose
// input sizes the library's buffers set it for each input, by the input's
// size: a header may ask for gigabytes, and even the megabytes a plausible
// one asks for are cleared and checked by the sanitizers at a cost far
// above the parse.  The failure paths of those allocations are tested too.
inline void cap_allocations(size_t cap)
{
    static const bool hooked = [] {
        pl_malloc_init(detail::capped_malloc, detail::capped_realloc, detail::plain_free);
        return true;
    }();
    (void)hooked;
    detail::alloc_cap() = cap;
}

// The cap for an input of size bytes: 256 KiB, and 16 bytes for each byte.
inline size_t input_cap(size_t size) { return (size_t(256) << 10) + 16 * size; }

// The input up to its first NUL byte and at most max bytes.
inline std::string text_of(const uint8_t *data, size_t size, size_t max)
{
    setup();
    std::string s(reinterpret_cast<const char *>(data), size < max ? size : max);
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace fuzz
