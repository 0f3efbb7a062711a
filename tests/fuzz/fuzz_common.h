// Shared by the fuzz targets: the process set-up and the input as a
// NUL-terminated text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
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
