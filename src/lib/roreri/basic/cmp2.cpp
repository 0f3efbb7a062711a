// Find procedures: a search key held by value against a pointer to an element.
#include <cstring>

#include "roreri/basic/cmp.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

// Defined in cmp.cpp but not declared in cmp.h, so this declaration has to be kept in step by
// hand; differing parameter types show up only when linking.
pl_cmp_fn cmp_tab_lookup(const pl_idtab* tab, int n, int val_type);

namespace {

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline uintptr_t word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Holds only the codes for values reached through a pointer, since the element side is an address.
// Asking for VAL_TYPE_INT instead of VAL_TYPE_INT_P therefore ends in null.
const pl_idtab g_find[] = {
    {VAL_TYPE_STR_P, reinterpret_cast<const void*>(&cmp2_find_str)},
    {VAL_TYPE_CHAR_P, reinterpret_cast<const void*>(&cmp2_find_chr)},
    {VAL_TYPE_INT_P, reinterpret_cast<const void*>(&cmp2_find_int)},
    {VAL_TYPE_U64_P, reinterpret_cast<const void*>(&cmp2_find_u64)},
    {VAL_TYPE_PTR_P, reinterpret_cast<const void*>(&cmp2_find_ptr)},
};

} // namespace

// The arguments are not interchangeable: key is the text itself, elem the address of a text
// pointer. A sort, which passes two elements, needs cmp_str_p instead.
int cmp2_find_str(const void* key, const void* elem) {
  return strcmp(static_cast<const char*>(key), *static_cast<const char* const*>(elem));
}
int cmp2_find_str_pp(const void* key, const void* elem) {
  const char* const* rec = *static_cast<const char* const* const*>(elem);
  return strcmp(static_cast<const char*>(key), *rec);
}
int cmp2_find_chr(const void* key, const void* elem) {
  return three_way(static_cast<signed char>(word(key)), *static_cast<const signed char*>(elem));
}
int cmp2_find_int(const void* key, const void* elem) {
  return three_way(static_cast<int>(word(key)), *static_cast<const int*>(elem));
}
int cmp2_find_u64(const void* key, const void* elem) {
  uint64_t v;
  memcpy(&v, elem, sizeof v);
  return three_way(static_cast<uint64_t>(word(key)), v);
}
int cmp2_find_ptr(const void* key, const void* elem) { return three_way(word(key), *static_cast<const uintptr_t*>(elem)); }
int cmp2_find_i64(const void* key, const void* elem) {
  int64_t v;
  memcpy(&v, elem, sizeof v);
  return three_way(static_cast<int64_t>(word(key)), v);
}

// The 5 is the length of g_find and must change along with it.
pl_cmp_fn cmp2_val_get_find_proc(int val_type) { return cmp_tab_lookup(g_find, 5, val_type); }
