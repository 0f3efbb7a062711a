// Element exchange shared by the sort routines (internal).
#pragma once
#include <cstddef>
#include <cstring>

namespace pl_sort_detail {

// Exchanges n bytes at a and b (distinct, non-overlapping).
inline void swap_bytes(void* a, void* b, size_t n) {
  auto* x = static_cast<unsigned char*>(a);
  auto* y = static_cast<unsigned char*>(b);
  unsigned char t[64];
  while (n >= sizeof t) {
    memcpy(t, x, sizeof t);
    memcpy(x, y, sizeof t);
    memcpy(y, t, sizeof t);
    x += sizeof t;
    y += sizeof t;
    n -= sizeof t;
  }
  if (n) {
    memcpy(t, x, n);
    memcpy(x, y, n);
    memcpy(y, t, n);
  }
}

// Exchanges the byte ranges [a, a + n) and [b, b + n).
inline void swap_range(void* a, void* b, size_t n) { swap_bytes(a, b, n); }

} // namespace pl_sort_detail
