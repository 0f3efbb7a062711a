/*
 * Supplies three-way comparators for sorting and searching, and picks one by value-type code or by
 * mode bits. The plain forms take the values themselves packed into pointer-sized words, the _p
 * forms follow their arguments to the values, and the descending forms reverse the sign of the
 * ascending ones. Selection by code scans one of two parallel tables, while a function supplied by
 * the caller overrides the mode bits. Nothing here keeps changing state.
 */
#include "roreri/basic/cmp.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Compares instead of subtracting, because a difference can overflow: INT_MIN - 1 has no valid int
// result, yet INT_MIN must sort before 1.
template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline uintptr_t word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Descending form: exactly -1, 0 or 1, reversed.
inline int rev(int c) { return c < 0 ? 1 : (c > 0 ? -1 : 0); }

// The functions are stored as untyped pointers and cast back by cmp_tab_lookup, so every entry
// needs exactly the pl_cmp_fn signature. The table length is written out as 10 in cmp_val_get_proc
// and has to follow when entries are added or removed; the same goes for the descending table.
const pl_idtab g_cmp_asc[] = {
    {VAL_TYPE_STR, reinterpret_cast<const void*>(&cmp_str)},
    {VAL_TYPE_STR_P, reinterpret_cast<const void*>(&cmp_str_p)},
    {VAL_TYPE_CHAR, reinterpret_cast<const void*>(&cmp_chr)},
    {VAL_TYPE_CHAR_P, reinterpret_cast<const void*>(&cmp_chr_p)},
    {VAL_TYPE_INT, reinterpret_cast<const void*>(&cmp_int)},
    {VAL_TYPE_INT_P, reinterpret_cast<const void*>(&cmp_int_p)},
    {VAL_TYPE_U64, reinterpret_cast<const void*>(&cmp_u64)},
    {VAL_TYPE_U64_P, reinterpret_cast<const void*>(&cmp_u64_p)},
    {VAL_TYPE_PTR, reinterpret_cast<const void*>(&cmp_ptr)},
    {VAL_TYPE_PTR_P, reinterpret_cast<const void*>(&cmp_ptr_p)},
};

const pl_idtab g_cmp_desc[] = {
    {VAL_TYPE_STR, reinterpret_cast<const void*>(&cmp_str_desc)},
    {VAL_TYPE_STR_P, reinterpret_cast<const void*>(&cmp_str_p_desc)},
    {VAL_TYPE_CHAR, reinterpret_cast<const void*>(&cmp_chr_desc)},
    {VAL_TYPE_CHAR_P, reinterpret_cast<const void*>(&cmp_chr_p_desc)},
    {VAL_TYPE_INT, reinterpret_cast<const void*>(&cmp_int_desc)},
    {VAL_TYPE_INT_P, reinterpret_cast<const void*>(&cmp_int_p_desc)},
    {VAL_TYPE_U64, reinterpret_cast<const void*>(&cmp_u64_desc)},
    {VAL_TYPE_U64_P, reinterpret_cast<const void*>(&cmp_u64_p_desc)},
    {VAL_TYPE_PTR, reinterpret_cast<const void*>(&cmp_ptr_desc)},
    {VAL_TYPE_PTR_P, reinterpret_cast<const void*>(&cmp_ptr_p_desc)},
};

} // namespace

// Looks a code up in a comparator table; the first entry holding it wins.
// Not built on the id-table lookup, whose miss answers with a text.
pl_cmp_fn cmp_tab_lookup(const pl_idtab* tab, int n, int val_type) {
  for (int i = 0; i < n; i++) {
    if (tab[i].id == val_type) return reinterpret_cast<pl_cmp_fn>(const_cast<void*>(tab[i].value));
  }
  // A miss ends in null, which callers must test for before calling through the result.
  PAL_ERR("val_type=%d not support\n", val_type);
  pl_dump_stack();
  return nullptr;
}

int cmp_sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int cmp_str(const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }
int cmp_str_p(const void* a, const void* b) {
  return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}
// Only the low byte counts, and it is read as signed on every platform: 0x80 becomes -128 and
// sorts before 0, whereas strcmp orders bytes as unsigned.
int cmp_chr(const void* a, const void* b) {
  return three_way(static_cast<signed char>(word(a)), static_cast<signed char>(word(b)));
}
int cmp_chr_p(const void* a, const void* b) {
  return three_way(*static_cast<const signed char*>(a), *static_cast<const signed char*>(b));
}
// Each word is cut to the width of int, so a negative value compares correctly whether the caller
// sign-extended or zero-extended it.
int cmp_int(const void* a, const void* b) { return three_way(static_cast<int>(word(a)), static_cast<int>(word(b))); }
int cmp_int_p(const void* a, const void* b) { return three_way(*static_cast<const int*>(a), *static_cast<const int*>(b)); }
int cmp_u64(const void* a, const void* b) {
  return three_way(static_cast<uint64_t>(word(a)), static_cast<uint64_t>(word(b)));
}
// Copying the bytes lets the values sit at unaligned addresses; cmp_int_p and cmp_ptr_p
// dereference directly and need aligned ones.
int cmp_u64_p(const void* a, const void* b) {
  uint64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return three_way(x, y);
}
int cmp_ptr(const void* a, const void* b) { return three_way(word(a), word(b)); }
int cmp_ptr_p(const void* a, const void* b) {
  return three_way(*static_cast<const uintptr_t*>(a), *static_cast<const uintptr_t*>(b));
}
// Takes three steps to reach the text: the argument is the address of an element, the element
// points to a record, and the record's first word points to the string.
int cmp_str_pp(const void* a, const void* b) {
  const char* const* ra = *static_cast<const char* const* const*>(a);
  const char* const* rb = *static_cast<const char* const* const*>(b);
  return strcmp(*ra, *rb);
}

int cmp_str_desc(const void* a, const void* b) { return rev(cmp_str(a, b)); }
int cmp_str_p_desc(const void* a, const void* b) { return rev(cmp_str_p(a, b)); }
int cmp_chr_desc(const void* a, const void* b) { return rev(cmp_chr(a, b)); }
int cmp_chr_p_desc(const void* a, const void* b) { return rev(cmp_chr_p(a, b)); }
int cmp_int_desc(const void* a, const void* b) { return rev(cmp_int(a, b)); }
int cmp_int_p_desc(const void* a, const void* b) { return rev(cmp_int_p(a, b)); }
int cmp_u64_desc(const void* a, const void* b) { return rev(cmp_u64(a, b)); }
int cmp_u64_p_desc(const void* a, const void* b) { return rev(cmp_u64_p(a, b)); }
int cmp_ptr_desc(const void* a, const void* b) { return rev(cmp_ptr(a, b)); }
int cmp_ptr_p_desc(const void* a, const void* b) { return rev(cmp_ptr_p(a, b)); }
int cmp_str_pp_desc(const void* a, const void* b) { return rev(cmp_str_pp(a, b)); }

// Differs from cmp_u64 in signedness alone: a word of all ones is -1 here and sorts before 0, but
// is the largest value there.
int cmp_i64(const void* a, const void* b) {
  return three_way(static_cast<int64_t>(word(a)), static_cast<int64_t>(word(b)));
}
int cmp_i64_p(const void* a, const void* b) {
  int64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return three_way(x, y);
}
int cmp_i64_desc(const void* a, const void* b) { return rev(cmp_i64(a, b)); }
int cmp_i64_p_desc(const void* a, const void* b) { return rev(cmp_i64_p(a, b)); }
int cmp_double(const void* a, const void* b) {
  double x, y;
  uintptr_t wa = word(a), wb = word(b);
  // The bit copy below needs a pointer-sized word exactly as wide as a double, which rules out
  // 32-bit builds.
  static_assert(sizeof(double) == sizeof(uintptr_t));
  memcpy(&x, &wa, sizeof x);
  memcpy(&y, &wb, sizeof y);
  // Compares the numbers, not the words, so 0.0 and -0.0 are equal although their bits differ.
  if (x == y) return 0;
  return x > y ? 1 : -1;
}

pl_cmp_fn cmp_val_get_proc(int val_type, int desc) {
  return desc ? cmp_tab_lookup(g_cmp_desc, 10, val_type) : cmp_tab_lookup(g_cmp_asc, 10, val_type);
}

// The string bits are tested first and win over the others. Array elements are themselves pointers
// and a sort passes their addresses, hence the _P codes. With fn given, desc has no effect, so fn
// must already have the wanted direction.
pl_cmp_fn cmp_array_get_proc(int mode, pl_cmp_fn fn, int desc) {
  if (fn) return fn;
  if (mode & (CMP_MODE_STR | CMP_MODE_STR_REF)) return cmp_val_get_proc(VAL_TYPE_STR_P, desc);
  if (mode & CMP_MODE_PTR) return cmp_val_get_proc(VAL_TYPE_PTR_P, desc);
  if (mode & CMP_MODE_STR_PP) return desc ? cmp_str_pp_desc : cmp_str_pp;
  PAL_ERR("mode=0x%x not support\n", static_cast<unsigned>(mode));
  pl_dump_stack();
  return nullptr;
}

// A tree passes the keys themselves, not their addresses, hence cmp_str and not cmp_str_p. Other
// mode bits are ignored: 0x8 alone still gives cmp_ptr.
pl_cmp_fn cmp_key_get_proc(int mode, pl_cmp_fn fn) {
  if (fn) return fn;
  if (mode & (CMP_MODE_STR | CMP_MODE_STR_REF)) return cmp_str;
  return cmp_ptr;
}
