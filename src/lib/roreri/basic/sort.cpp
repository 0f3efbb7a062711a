/*
 * Sorts, checks and searches arrays of equal-sized elements through the caller's comparator,
 * moving elements only as raw bytes. pl_qsort_r picks one of four routines by type; pl_qsort, the
 * ready-made sorts and the uniqueness check all go through it to the three-way quicksort. The
 * plain-comparator variants hand their comparator as ctx to the context variants. Binary search
 * needs ordered input and pl_unique needs equal elements side by side, while the linear find and
 * count take any order.
 */
#include "roreri/basic/sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "roreri/basic/sort_swap.h"
#include "roreri/os/os_qsort.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

using pl_sort_detail::swap_bytes;

namespace {

struct arr {
  char* b;
  size_t sz;
  char* at(size_t i) const { return b + i * sz; }
};

// Swaps neighbours until the left one is not greater, so equal elements are not exchanged and no
// scratch element is needed. qsort3 finishes with it once fewer than ten elements remain.
void insertion3(const arr& a, size_t n, pl_cmp_r_fn cmp, void* ctx) {
  for (size_t k = 1; k < n; k++) {
    for (size_t m = k; m > 0 && cmp(a.at(m - 1), a.at(m), ctx) > 0; m--) swap_bytes(a.at(m - 1), a.at(m), a.sz);
  }
}

// Three-way quicksort.  The smaller side is sorted by recursion and the larger
// one by the loop, so the recursion depth stays within log2 n.
void qsort3(char* base, size_t n, size_t sz, pl_cmp_r_fn cmp, void* ctx) {
  while (n >= 10) {
    arr a{base, sz};
    char* x = a.at(1);
    char* y = a.at(n / 2);
    char* z = a.at(n - 2);
    char *hi, *lo;
    if (cmp(x, y, ctx) > 0) {
      hi = x;
      lo = y;
    } else {
      hi = y;
      lo = x;
    }
    // The median of the three becomes the pivot: for x = 7, y = 3 and z = 5, hi is 7 and lo is 3,
    // so the second test picks z.
    char* piv;
    if (cmp(hi, z, ctx) <= 0)
      piv = hi;
    else if (cmp(lo, z, ctx) <= 0)
      piv = z;
    else
      piv = lo;
    // The pivot waits in the last slot, which the partition loop never swaps, so P stays valid. It
    // already counts as the right equal block, hence eqR = n - 1.
    char* P = a.at(n - 1);
    if (piv != P) swap_bytes(piv, P, sz);

    // During the scan [0,eqL) is equal, [eqL,i) less, [i,j) undecided, [j,eqR) greater and [eqR,n)
    // equal.
    size_t eqL = 0, i = 0, j = n - 1, eqR = n - 1;
    while (i < j) {
      int c = cmp(a.at(i), P, ctx);
      if (c < 0) {
        i++;
      } else if (c == 0) {
        if (eqL < i) swap_bytes(a.at(eqL), a.at(i), sz);
        eqL++;
        i++;
      } else {
        // The element at i is too large and waits for a smaller one from the right; equal ones met
        // on the way join the right block.
        while (i < j) {
          j--;
          int d = cmp(a.at(j), P, ctx);
          if (d == 0) {
            eqR--;
            if (j < eqR) swap_bytes(a.at(j), a.at(eqR), sz);
          } else if (d < 0) {
            if (i < j) swap_bytes(a.at(i), a.at(j), sz);
            i++;
            break;
          }
        }
      }
    }
    // [0,eqL) equal, [eqL,i) less, [i,eqR) greater, [eqR,n) equal
    size_t nless = i - eqL, ngreater = eqR - i;
    // The equal blocks move from the ends to the middle. With eqL = 2, i = 5, eqR = 8 and n = 10,
    // slots 0-1 trade with 3-4 and 5-6 with 8-9, leaving less in 0-2, equal in 3-6 and greater in
    // 7-9.
    size_t s = std::min(eqL, nless);
    if (s) swap_bytes(a.at(0), a.at(i - s), s * sz);
    s = std::min(ngreater, n - eqR);
    if (s) swap_bytes(a.at(i), a.at(n - s), s * sz);
    char* gbase = a.at(n - ngreater);
    // The equal block holds at least the pivot and is final, so the two sides together are shorter
    // than n and the loop ends.
    if (nless <= ngreater) {
      qsort3(base, nless, sz, cmp, ctx);
      base = gbase;
      n = ngreater;
    } else {
      qsort3(gbase, ngreater, sz, cmp, ctx);
      n = nless;
    }
  }
  insertion3(arr{base, sz}, n, cmp, ctx);
}

} // namespace

void pl_qsort3_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  if (count < 2 || size == 0) return;
  qsort3(static_cast<char*>(base), count, size, cmp, ctx);
}

void pl_qsort_stack_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  if (count == 0 || size == 0) return;
  const size_t sz = size;
  const size_t max_thresh = 4 * sz;
  char* const base_ptr = static_cast<char*>(base);
  if (count > 4) {
    struct pair {
      char* lo;
      char* hi;
    };
    // The larger side is pushed and the smaller one continued, so the range at least halves with
    // each entry held; for a 32-bit count, 32 entries are enough.
    pair stack[32];
    int top = 0;
    char* lo = base_ptr;
    char* hi = base_ptr + sz * (count - 1);
    // Popping this bottom entry brings top to 0 and ends the loop, so its null pointers are never
    // followed.
    stack[top++] = {nullptr, nullptr};
    while (top > 0) {
      char* mid = lo + sz * ((size_t)(hi - lo) / sz >> 1);
      if (cmp(mid, lo, ctx) < 0) swap_bytes(mid, lo, sz);
      if (cmp(hi, mid, ctx) < 0) {
        swap_bytes(mid, hi, sz);
        if (cmp(mid, lo, ctx) < 0) swap_bytes(mid, lo, sz);
      }
      char* left = lo + sz;
      char* right = hi - sz;
      do {
        // Bounded by the partition's ends: a comparator that contradicts
        // itself must not walk the scans out of the array.
        while (left < hi && cmp(left, mid, ctx) < 0) left += sz;
        while (right > lo && cmp(mid, right, ctx) < 0) right -= sz;
        if (left < right) {
          swap_bytes(left, right, sz);
          // The pivot is compared in place, so mid has to follow it when a swap moves it.
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left += sz;
          right -= sz;
        } else if (left == right) {
          left += sz;
          right -= sz;
          break;
        }
      } while (left <= right);

      if ((size_t)(right - lo) <= max_thresh) {
        if ((size_t)(hi - left) <= max_thresh) {
          --top;
          lo = stack[top].lo;
          hi = stack[top].hi;
        } else {
          lo = left;
        }
      } else if ((size_t)(hi - left) <= max_thresh) {
        hi = right;
      } else if ((right - lo) > (hi - left)) {
        stack[top++] = {lo, right};
        lo = left;
      } else {
        stack[top++] = {left, hi};
        hi = right;
      }
    }
  }

  // Insertion pass; the least of the first five elements is the sentinel.
  char* tmp = base_ptr;
  // The partitions left unsorted are in order among themselves and hold at most five elements, so
  // the least of the array is among the first five.
  const size_t thresh = std::min<size_t>(count - 1, 4);
  for (size_t r = 1; r <= thresh; r++)
    if (cmp(base_ptr + r * sz, tmp, ctx) < 0) tmp = base_ptr + r * sz;
  if (tmp != base_ptr) swap_bytes(tmp, base_ptr, sz);
  if (count < 3) return;
  for (size_t r = 2; r < count; r++) {
    char* run = base_ptr + r * sz;
    // Element 0 stops every walk; the bound only matters for a comparator
    // that contradicts itself.
    size_t t = r - 1;
    while (cmp(run, base_ptr + t * sz, ctx) < 0) {
      if (t == 0) {
        // Wraps to 0 at the increment below, which inserts the element at the front.
        t = SIZE_MAX;
        break;
      }
      t--;
    }
    t++;
    if (t != r) std::rotate(base_ptr + t * sz, run, run + sz);
  }
}

int pl_qsort_r(int type, void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  switch (type) {
    case PL_SORT_NATIVE:
      os_qsort_r(base, count, size, cmp, ctx);
      return 0;
    case PL_SORT_QSORT3:
      pl_qsort3_r(base, count, size, cmp, ctx);
      return 0;
    case PL_SORT_STACK:
      pl_qsort_stack_r(base, count, size, cmp, ctx);
      return 0;
    case PL_SORT_TIMSORT:
      return pl_timsort_r(base, count, size, cmp, ctx);
    default:
      PAL_CRIT("type=%d invalid type", type);
      return -1;
  }
}

int pl_qsort(void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  return pl_qsort_r(PL_SORT_QSORT3, base, count, size, pl_cmp_call, reinterpret_cast<void*>(cmp));
}

int pl_qsort_ctx(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  return pl_qsort_r(PL_SORT_QSORT3, base, count, size, cmp, ctx);
}

int pl_is_sorted(const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  if (count < 2) return 1;
  const char* b = static_cast<const char*>(base);
  bool neg = false, pos = false;
  // Equal neighbours set neither flag: 1 1 2 gives 2, 3 3 3 gives 1 and 1 2 1 gives 0.
  for (uint32_t i = 1; i < count; i++) {
    int c = cmp(b + (size_t)(i - 1) * size, b + (size_t)i * size);
    if (c < 0) {
      if (pos) return 0;
      neg = true;
    } else if (c > 0) {
      if (neg) return 0;
      pos = true;
    }
  }
  if (!neg && !pos) return 1;
  return neg ? 2 : 3;
}

// Exchanges in place, so no scratch element is needed.
int pl_unique(void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  if (count < 2) return static_cast<int>(count);
  char* b = static_cast<char*>(base);
  size_t p = 0;
  // Each element is compared with the last one kept, so equal ones are dropped only when adjacent.
  // 1 1 2 2 3 becomes 1 2 3 2 1 and returns 3.
  for (size_t q = 1; q < count; q++) {
    if (cmp(b + p * size, b + q * size) != 0) {
      p++;
      if (p != q) swap_bytes(b + p * size, b + q * size, size);
    }
  }
  return static_cast<int>(p + 1);
}

int pl_is_unique(const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  if (count < 2) return 1;
  const char* b = static_cast<const char*>(base);
  size_t bytes = (size_t)count * size;
  char* copy = static_cast<char*>(os_malloc(bytes));
  if (!copy) {
    // No room for a sorted copy: compare every pair instead.
    for (size_t i = 0; i < count; i++)
      for (size_t j = i + 1; j < count; j++)
        if (cmp(b + i * size, b + j * size) == 0) return 0;
    return 1;
  }
  memcpy(copy, b, bytes);
  // Sorting brings equal elements together, so comparing neighbours is enough.
  pl_qsort(copy, count, size, cmp);
  int r = 1;
  for (size_t i = 1; i < count; i++) {
    if (cmp(copy + (i - 1) * size, copy + i * size) == 0) {
      r = 0;
      break;
    }
  }
  os_free(copy);
  return r;
}

int pl_bsearch_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  const char* b = static_cast<const char*>(base);
  size_t lo = 0, n = count;
  // The candidates are [lo, lo + n), in ascending order. With 7 elements and a key above element
  // 3, lo becomes 4 and n becomes 3. Among equal elements the first one probed is returned, not
  // necessarily the lowest index.
  while (n > 0) {
    size_t half = n / 2;
    int c = cmp(key, b + (lo + half) * size, ctx);
    if (c < 0) {
      n = half;
    } else if (c == 0) {
      return static_cast<int>(lo + half);
    } else {
      lo = lo + half + 1;
      n = n - half - 1;
    }
  }
  return -1;
}

int pl_bsearch(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  return pl_bsearch_r(key, base, count, size, pl_cmp_call, reinterpret_cast<void*>(cmp));
}

int pl_lfind_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  const char* b = static_cast<const char*>(base);
  for (size_t i = 0; i < count; i++)
    if (cmp(key, b + i * size, ctx) == 0) return static_cast<int>(i);
  return -1;
}

int pl_lfind(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  return pl_lfind_r(key, base, count, size, pl_cmp_call, reinterpret_cast<void*>(cmp));
}

int pl_count_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  const char* b = static_cast<const char*>(base);
  int n = 0;
  for (size_t i = 0; i < count; i++)
    if (cmp(key, b + i * size, ctx) == 0) n++;
  return n;
}

int pl_count(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp) {
  return pl_count_r(key, base, count, size, pl_cmp_call, reinterpret_cast<void*>(cmp));
}

int pl_sort_chars(char* base, uint32_t count) { return pl_qsort(base, count, 1, cmp_chr_p); }
// Only the pointers move; the strings stay where they are.
int pl_sort_strs(const char** base, uint32_t count) { return pl_qsort(base, count, sizeof(void*), cmp_str_p); }
int pl_sort_strs_pp(void** base, uint32_t count) { return pl_qsort(base, count, sizeof(void*), cmp_str_pp); }
int pl_sort_ptrs(void** base, uint32_t count) { return pl_qsort(base, count, sizeof(void*), cmp_ptr_p); }
