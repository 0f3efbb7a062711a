// An in-memory source for the digest engine's tests: at most `chunk` bytes
// per read (a pipe-like device) and a failing read from one offset on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "roreri/comm/verr.h"

struct mem_src {
    std::vector<uint8_t> data;
    uint32_t chunk = 0;  // at most this many bytes per read (0: all)
    uint64_t fail_at = UINT64_MAX;
};

inline int32_t mem_pread(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *s = static_cast<mem_src *>(user);
    if (off + len > s->fail_at) return -1;
    if (off >= s->data.size()) return 0;
    uint32_t n = uint32_t(std::min<uint64_t>(len, s->data.size() - off));
    if (s->chunk != 0 && n > s->chunk) n = s->chunk;
    memcpy(buf, s->data.data() + off, n);
    return int32_t(n);
}

inline void mem_perror(void *, pl_err *errp) { ERRP_SET(errp, -5, "fake read error"); }
