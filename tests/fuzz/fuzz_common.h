// Shared by the fuzz targets: the input as a NUL-terminated text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"

namespace fuzz {

// Only critical lines are logged: the parsers log every syntax error, which
// would slow a fuzzing run down to a crawl.
inline void quiet_logs()
{
    static const bool done = [] {
        log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, "crit", 0);
        log2_ioctl(nullptr, LOG2_SET_SHELL_LEVEL_STR, "crit", 0);
        return true;
    }();
    (void)done;
}

// The input up to its first NUL byte and at most max bytes.
inline std::string text_of(const uint8_t *data, size_t size, size_t max)
{
    quiet_logs();
    std::string s(reinterpret_cast<const char *>(data), size < max ? size : max);
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace fuzz
