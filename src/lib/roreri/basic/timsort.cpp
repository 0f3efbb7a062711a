// Stable merge sort over natural runs with galloping merges.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "roreri/basic/sort.h"
#include "roreri/basic/sort_swap.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Arrays shorter than this are sorted by binary insertion alone; longer ones derive their minimum
// run length from it, between 16 and 32.
constexpr uint32_t MIN_MERGE = 32;
constexpr uint32_t MIN_GALLOP = 7;
// Largest starting merge buffer, in elements; ensure_capacity grows it when a merge needs more.
constexpr uint32_t INITIAL_TMP_STORAGE_LENGTH = 256;
constexpr uint32_t RUN_STACK = 85;
// Binary insertion of larger elements rotates in place instead of holding
// the element in a scratch area.
constexpr size_t SCRATCH = 128;

// Halves n until it drops below 32 and adds 1 if any bit shifted out was set, so n divided by the
// result is a power of two or slightly less. For 1000 the halving gives 500, 250, 125, 62, 31; the
// odd 125 sets r, and the result is 32.
uint32_t compute_minrun(uint32_t n) {
  uint32_t r = 0;
  while (n >= MIN_MERGE) {
    r |= n & 1;
    n >>= 1;
  }
  return n + r;
}

// S is the element size of a fixed build, 0 for the generic one.
template <size_t S>
struct sorter {
  // A sorted stretch, in element indexes. Neighbours on the stack are adjacent in the array, which
  // is what lets merge_at join two of them in place.
  struct run {
    size_t base;
    size_t len;
  };

  char* a = nullptr;
  size_t sz_rt = 0;
  size_t array_length = 0;
  pl_cmp_r_fn compare = nullptr;
  void* ctx = nullptr;
  // Wins in a row before a merge switches to galloping. It carries over from one merge to the
  // next, so the sort adapts to how clustered the data is.
  uint32_t min_gallop = MIN_GALLOP;
  char* tmp = nullptr;
  // Capacity of tmp in elements, not bytes; 0 after a failed allocation.
  size_t tmp_length = 0;
  uint32_t stack_size = 0;
  uint32_t stack_len = RUN_STACK;
  run runs[RUN_STACK] = {};

  // A fixed build returns a compile-time constant here, so the copies below have a known size;
  // only the generic build reads sz_rt.
  size_t sz() const {
    if constexpr (S != 0)
      return S;
    else
      return sz_rt;
  }
  char* at(size_t i) const { return a + i * sz(); }
  int cmp(const void* x, const void* y) const { return compare(x, y, ctx); }
  void copy(void* d, const void* s, size_t n) const { memcpy(d, s, n * sz()); }
  void move(void* d, const void* s, size_t n) const { memmove(d, s, n * sz()); }

  // Reverses elements [lo, hi) by exchanging the ends inward.
  void reverse(size_t lo, size_t hi) const {
    while (lo + 1 < hi) {
      hi--;
      pl_sort_detail::swap_bytes(at(lo), at(hi), sz());
      lo++;
    }
  }

  // Length of the run at lo (n >= 2 elements remain); a strictly descending
  // run is reversed.
  size_t count_run(size_t lo, size_t n) const {
    size_t r = lo + 1;
    const size_t hi = lo + n;
    // Only strictly descending elements count, because reversing equal ones would break stability.
    // In 5, 3, 3 the run is just 5, 3, which becomes 3, 5.
    if (cmp(at(r), at(lo)) < 0) {
      r++;
      while (r < hi && cmp(at(r), at(r - 1)) < 0) r++;
      reverse(lo, r);
    } else {
      r++;
      while (r < hi && cmp(at(r), at(r - 1)) >= 0) r++;
    }
    return r - lo;
  }

  // Elements [lo, lo + start) are in order; inserts the rest up to lo + len.
  void binary_insertion(size_t lo, size_t len, size_t start) const {
    if (start == 0) start = 1;
    unsigned char held[S != 0 ? S : SCRATCH];
    for (; start < len; start++) {
      char* pivot = at(lo + start);
      // The place lies in [left, left + n] throughout. An element equal to the pivot sends the
      // search right, so the pivot lands after its equals and the sort stays stable.
      size_t left = 0, n = start;
      while (n > 0) {
        size_t half = n / 2;
        if (cmp(pivot, at(lo + left + half)) < 0) {
          n = half;
        } else {
          left += half + 1;
          n = n - half - 1;
        }
      }
      // The pivot already stands behind everything sorted so far, so nothing moves.
      if (left == start) continue;
      char* dst = at(lo + left);
      if (sz() <= sizeof held) {
        memcpy(held, pivot, sz());
        // The shift overwrites the pivot's slot, which is why the pivot was saved first; source
        // and target overlap, hence move and not copy.
        move(at(lo + left + 1), dst, start - left);
        memcpy(dst, held, sz());
      } else {
        std::rotate(dst, pivot, pivot + sz());
      }
    }
  }

  // Returns a buffer for at least n elements, or null on failure. Old contents are dropped, so
  // merges call it before they save a run. The size goes up to a power of two, capped at half the
  // array: 300 becomes 512, but 350 when the array has 700 elements.
  char* ensure_capacity(size_t n) {
    if (tmp_length >= n) return tmp;
    uint32_t ns = static_cast<uint32_t>(n);
    ns |= ns >> 1;
    ns |= ns >> 2;
    ns |= ns >> 4;
    ns |= ns >> 8;
    ns |= ns >> 16;
    ns++;
    size_t new_size = ns;
    if (new_size == 0)
      new_size = n;
    else if (new_size > array_length / 2)
      new_size = array_length / 2;
    if (new_size < n) new_size = n;
    // Freed before the new allocation, so both blocks never exist at once; on failure tmp is null
    // and the final os_free gets that null.
    os_free(tmp);
    tmp = static_cast<char*>(os_malloc(new_size * sz()));
    tmp_length = tmp ? new_size : 0;
    return tmp;
  }

  // Place of key in run [base, base + len): before all equal elements.
  size_t gallop_left(const void* key, const char* base, size_t len, size_t hint) const {
    auto el = [&](size_t i) { return base + i * sz(); };
    // Offsets grow 1, 3, 7, 15 away from hint until the key is bracketed, then a binary search
    // finishes. With hint 0 and a key above elements 1 and 3 but not 7, the range left is lo 4, hi
    // 7.
    size_t last_ofs = 0, ofs = 1, lo, hi;
    if (cmp(key, el(hint)) > 0) {
      size_t max_ofs = len - hint;
      while (ofs < max_ofs && cmp(key, el(hint + ofs)) > 0) {
        last_ofs = ofs;
        ofs = 2 * ofs + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      lo = hint + last_ofs + 1;
      hi = hint + ofs;
    } else {
      size_t max_ofs = hint + 1;
      while (ofs < max_ofs && cmp(key, el(hint - ofs)) <= 0) {
        last_ofs = ofs;
        ofs = 2 * ofs + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      lo = hint - ofs + 1;
      hi = hint - last_ofs;
    }
    while (lo < hi) {
      // Midpoint without forming lo + hi, which could overflow: for 4 and 7 it is 4 + (3 >> 1) =
      // 5.
      size_t m = (lo & hi) + ((lo ^ hi) >> 1);
      if (cmp(key, el(m)) <= 0)
        hi = m;
      else
        lo = m + 1;
    }
    return hi;
  }

  // Place of key in run [base, base + len): after all equal elements.
  size_t gallop_right(const void* key, const char* base, size_t len, size_t hint) const {
    auto el = [&](size_t i) { return base + i * sz(); };
    size_t last_ofs = 0, ofs = 1, lo, hi;
    // Mirror of gallop_left: here equality moves the search right, so the result is the index
    // after the last element equal to the key.
    if (cmp(key, el(hint)) < 0) {
      size_t max_ofs = hint + 1;
      while (ofs < max_ofs && cmp(key, el(hint - ofs)) < 0) {
        last_ofs = ofs;
        ofs = 2 * ofs + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      lo = hint - ofs + 1;
      hi = hint - last_ofs;
    } else {
      size_t max_ofs = len - hint;
      while (ofs < max_ofs && cmp(key, el(hint + ofs)) >= 0) {
        last_ofs = ofs;
        ofs = 2 * ofs + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      lo = hint + last_ofs + 1;
      hi = hint + ofs;
    }
    while (lo < hi) {
      size_t m = (lo & hi) + ((lo ^ hi) >> 1);
      if (cmp(key, el(m)) < 0)
        hi = m;
      else
        lo = m + 1;
    }
    return hi;
  }

  // Merges adjacent runs front to back with run 1 saved in tmp. merge_at must have trimmed them so
  // that run 2's first element precedes all of run 1 and run 1's last element follows all of run
  // 2.
  int merge_lo(size_t base1, size_t len1, size_t base2, size_t len2) {
    if (!ensure_capacity(len1)) return -1;
    copy(tmp, at(base1), len1);
    size_t c1 = 0;          // in tmp
    size_t c2 = base2;      // in the array
    size_t dest = base1;    // in the array
    auto t = [&](size_t i) { return tmp + i * sz(); };
    // That first element of run 2 is known to go first, so it moves without a comparison.
    copy(at(dest++), at(c2++), 1);
    if (--len2 == 0) {
      copy(at(dest), t(c1), len1);
      return 0;
    }
    if (len1 == 1) {
      move(at(dest), at(c2), len2);
      copy(at(dest + len2), t(c1), 1);
      return 0;
    }
    uint32_t mg = min_gallop;
    for (;;) {
      // At most one of the two counters is nonzero, so their OR below is the length of the current
      // winning streak.
      size_t count1 = 0, count2 = 0;
      do {
        if (cmp(at(c2), t(c1)) < 0) {
          copy(at(dest++), at(c2++), 1);
          count2++;
          count1 = 0;
          if (--len2 == 0) goto done;
        } else {
          copy(at(dest++), t(c1++), 1);
          count1++;
          count2 = 0;
          // Stops with one element left, because the last of run 1 is known to belong behind
          // everything that remains of run 2.
          if (--len1 == 1) goto done;
        }
      } while ((count1 | count2) < mg);
      do {
        count1 = gallop_right(at(c2), t(c1), len1, 0);
        if (count1 != 0) {
          copy(at(dest), t(c1), count1);
          dest += count1;
          c1 += count1;
          len1 -= count1;
          if (len1 <= 1) goto done;
        }
        copy(at(dest++), at(c2++), 1);
        if (--len2 == 0) goto done;
        count2 = gallop_left(t(c1), at(c2), len2, 0);
        if (count2 != 0) {
          // Both ranges lie in the array, dest trailing c2 by len1 elements, so they can overlap
          // and need move.
          move(at(dest), at(c2), count2);
          dest += count2;
          c2 += count2;
          len2 -= count2;
          if (len2 == 0) goto done;
        }
        copy(at(dest++), t(c1++), 1);
        if (--len1 == 1) goto done;
        // Each round that stays in galloping lowers the threshold; leaving the mode adds 2, so
        // data that gallops badly returns to it later.
        if (mg > 0) mg--;
      } while (count1 >= MIN_GALLOP || count2 >= MIN_GALLOP);
      mg += 2;
    }
  done:
    min_gallop = mg < 1 ? 1 : mg;
    if (len1 == 1) {
      move(at(dest), at(c2), len2);
      copy(at(dest + len2), t(c1), 1);
    } else if (len1 == 0) {
      // With a consistent comparison run 1 cannot run out first, so this reports a comparison
      // function that contradicts itself.
      errno = EINVAL;
      return -1;
    } else {
      copy(at(dest), t(c1), len1);
    }
    return 0;
  }

  // Counterpart of merge_lo for a shorter run 2: run 2 is saved in tmp and the merge fills the
  // array from the back, so unread elements of run 1 are not overwritten. The same trimming by
  // merge_at is required.
  int merge_hi(size_t base1, size_t len1, size_t base2, size_t len2) {
    if (!ensure_capacity(len2)) return -1;
    copy(tmp, at(base2), len2);
    auto t = [&](size_t i) { return tmp + i * sz(); };
    // Cursors count one past the element they stand on, so that none of
    // them steps before the start.
    size_t c1 = base1 + len1;  // array
    size_t c2 = len2;          // tmp
    size_t dest = base2 + len2;
    copy(at(--dest), at(--c1), 1);
    if (--len1 == 0) {
      copy(at(dest - len2), tmp, len2);
      return 0;
    }
    if (len2 == 1) {
      // One element of run 2 remains and it precedes all that is left of run 1, so run 1 shifts up
      // one place and the element goes in front.
      dest -= len1;
      c1 -= len1;
      move(at(dest), at(c1), len1);
      copy(at(dest - 1), t(c2 - 1), 1);
      return 0;
    }
    uint32_t mg = min_gallop;
    for (;;) {
      size_t count1 = 0, count2 = 0;
      do {
        if (cmp(t(c2 - 1), at(c1 - 1)) < 0) {
          copy(at(--dest), at(--c1), 1);
          count1++;
          count2 = 0;
          if (--len1 == 0) goto done;
        } else {
          copy(at(--dest), t(--c2), 1);
          count2++;
          count1 = 0;
          if (--len2 == 1) goto done;
        }
      } while ((count1 | count2) < mg);
      do {
        // gallop_right gives how many elements of run 1 stay in front of the key; the rest, len1
        // minus that, move as one block. The hint is the last element, since the merge works from
        // the back.
        count1 = len1 - gallop_right(t(c2 - 1), at(base1), len1, len1 - 1);
        if (count1 != 0) {
          dest -= count1;
          c1 -= count1;
          len1 -= count1;
          move(at(dest), at(c1), count1);
          if (len1 == 0) goto done;
        }
        copy(at(--dest), t(--c2), 1);
        if (--len2 == 1) goto done;
        count2 = len2 - gallop_left(at(c1 - 1), tmp, len2, len2 - 1);
        if (count2 != 0) {
          dest -= count2;
          c2 -= count2;
          len2 -= count2;
          copy(at(dest), t(c2), count2);
          if (len2 <= 1) goto done;
        }
        copy(at(--dest), at(--c1), 1);
        if (--len1 == 0) goto done;
        if (mg > 0) mg--;
      } while (count1 >= MIN_GALLOP || count2 >= MIN_GALLOP);
      mg += 2;
    }
  done:
    min_gallop = mg < 1 ? 1 : mg;
    if (len2 == 1) {
      dest -= len1;
      c1 -= len1;
      move(at(dest), at(c1), len1);
      copy(at(dest - 1), t(c2 - 1), 1);
    } else if (len2 == 0) {
      errno = EINVAL;
      return -1;
    } else {
      copy(at(dest - len2), tmp, len2);
    }
    return 0;
  }

  // Merges stack entries i and i + 1, which must be the top two or the two below the top.
  int merge_at(uint32_t i) {
    size_t base1 = runs[i].base, len1 = runs[i].len;
    size_t base2 = runs[i + 1].base, len2 = runs[i + 1].len;
    // The stack is updated first, so it describes the joined run even when a return below skips
    // the merge.
    runs[i].len = len1 + len2;
    if (i + 3 == stack_size) runs[i + 1] = runs[i + 2];
    stack_size--;
    // Elements already in their final place are cut off both ends. For 1, 2, 5, 9 and 3, 4, 10
    // this skips 1, 2, the next search drops 10, and only 5, 9 and 3, 4 are merged.
    size_t k = gallop_right(at(base2), at(base1), len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0) return 0;
    len2 = gallop_left(at(base1 + len1 - 1), at(base2), len2, len2 - 1);
    if (len2 == 0) return 0;
    // The shorter side goes to the buffer, so no merge needs room for more than half the array.
    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
  }

  // Restores the balance rule after a push: each run is longer than the two above it together, and
  // longer than the next. With lengths 30, 20, 10, 30 is not above 20 + 10, so the top two merge
  // to 30, and then 30 and 30 merge to 60.
  int collapse() {
    while (stack_size > 1) {
      uint32_t n = stack_size - 2;
      if ((n >= 1 && runs[n - 1].len <= runs[n].len + runs[n + 1].len) ||
          (n >= 2 && runs[n - 2].len <= runs[n].len + runs[n - 1].len)) {
        if (runs[n - 1].len < runs[n + 1].len) n--;
      } else if (runs[n].len > runs[n + 1].len) {
        break;
      }
      if (merge_at(n) < 0) return -1;
    }
    return 0;
  }

  // Joins everything left once the input is used up, whatever the balance; the middle run goes
  // with the smaller of its neighbours.
  int force_collapse() {
    while (stack_size > 1) {
      uint32_t n = stack_size - 2;
      if (n > 0 && runs[n - 1].len < runs[n + 1].len) n--;
      if (merge_at(n) < 0) return -1;
    }
    return 0;
  }

  // Returns 0, or -1 when memory runs out or a merge fails. Needs at least two elements, because
  // count_run reads the second one unchecked.
  int sort() {
    const size_t n = array_length;
    if (n < MIN_MERGE) {
      binary_insertion(0, n, count_run(0, n));
      return 0;
    }
    // Below 512 elements half the array is reserved at once, which is enough for any merge, so the
    // buffer never grows.
    tmp_length = n < 2 * INITIAL_TMP_STORAGE_LENGTH ? n / 2 : INITIAL_TMP_STORAGE_LENGTH;
    tmp = static_cast<char*>(os_malloc(tmp_length * sz()));
    if (!tmp) return -1;
    const size_t minrun = compute_minrun(static_cast<uint32_t>(n));
    size_t lo = 0, remaining = n;
    int rc = 0;
    do {
      size_t run_len = remaining == 1 ? 1 : count_run(lo, remaining);
      // A short natural run is extended to minrun, or to the end of the array, by inserting the
      // elements that follow it.
      if (run_len < minrun) {
        size_t force = std::min(minrun, remaining);
        binary_insertion(lo, force, run_len);
        run_len = force;
      }
      if (stack_size >= stack_len) {  // cannot happen under the balance rule
        rc = -1;
        break;
      }
      runs[stack_size++] = {lo, run_len};
      if (collapse() < 0) {
        rc = -1;
        break;
      }
      lo += run_len;
      remaining -= run_len;
    } while (remaining != 0);
    if (rc == 0) rc = force_collapse();
    os_free(tmp);
    tmp = nullptr;
    return rc;
  }
};

template <size_t S>
int run_sort(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  sorter<S> s;
  s.a = static_cast<char*>(base);
  s.sz_rt = size;
  s.array_length = count;
  s.compare = cmp;
  s.ctx = ctx;
  return s.sort();
}

} // namespace

uint32_t pl_timsort_minrun(uint32_t n) { return compute_minrun(n); }

int pl_timsort_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx) {
  if (count < 2 || size == 0) return 0;
  // Common element sizes get their own build with a constant size; other sizes share the generic
  // one.
  switch (size) {
    case 4:
      return run_sort<4>(base, count, size, cmp, ctx);
    case 8:
      return run_sort<8>(base, count, size, cmp, ctx);
    case 16:
      return run_sort<16>(base, count, size, cmp, ctx);
    default:
      return run_sort<0>(base, count, size, cmp, ctx);
  }
}
