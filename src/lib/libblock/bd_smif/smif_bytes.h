// Byte helpers shared by the image checks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace smif {

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
inline uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// Whether len bytes at off lie wholly within a file of size bytes.
inline bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// The reason into why; returns code.
[[gnu::format(printf, 4, 5)]] inline int fail(int code, char *why, size_t why_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    return code;
}

}  // namespace smif
