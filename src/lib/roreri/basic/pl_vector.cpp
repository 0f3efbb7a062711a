/*
 * Implements the typed arrays once as templates over the element type, then stamps out the public
 * functions of each family with a macro. Additions pass through one growth step, and removals
 * clear the slots they vacate, which together keep everything from count up to and including
 * capacity zero. Sorting and searching hand the raw storage to shared routines with a comparator
 * picked by element type. The struct does not record its element type, so an array must be used
 * with the family that created it.
 */
#include "roreri/basic/pl_vector.h"

#include <cstring>
#include <type_traits>

#include "roreri/basic/sort.h"
#include "roreri/env/os_malloc.h"

namespace {

template <typename T>
T* items(const pl_vector* v) {
  return static_cast<T*>(v->items);
}

// Comparators of the two families that the value-type tables leave out.
template <typename T>
int cmp_unsigned_p(const void* a, const void* b) {
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// Negation is enough to reverse the order, as the ascending comparator returns only -1, 0 or 1.
template <typename T>
int cmp_unsigned_p_desc(const void* a, const void* b) {
  return -cmp_unsigned_p<T>(a, b);
}
// The key arrives as a value packed into the pointer, not as an address; only elem is read
// through. The cast to T undoes the widening of key_word.
template <typename T>
int find_unsigned(const void* key, const void* elem) {
  T k = static_cast<T>(reinterpret_cast<uintptr_t>(key)), e;
  memcpy(&e, elem, sizeof e);
  return k < e ? -1 : (k > e ? 1 : 0);
}

// Maps an element type to the code by which the shared comparator tables know it. There is no
// general definition, so an unlisted type fails to compile.
template <typename T>
struct fam;
template <>
struct fam<char> {
  static constexpr int code = VAL_TYPE_CHAR_P;
};
template <>
struct fam<int> {
  static constexpr int code = VAL_TYPE_INT_P;
};
template <>
struct fam<uint16_t> {
  static constexpr int code = VAL_TYPE_U16_P;
};
template <>
struct fam<uint32_t> {
  static constexpr int code = VAL_TYPE_U32_P;
};
template <>
struct fam<uint64_t> {
  static constexpr int code = VAL_TYPE_U64_P;
};
template <>
struct fam<void*> {
  static constexpr int code = VAL_TYPE_PTR_P;
};

// The two unsigned types without a table entry get the local comparators; the branch is settled at
// compile time, so fam is not looked up for a code in vain.
template <typename T>
pl_cmp_fn sort_proc(int desc) {
  if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>)
    return desc ? cmp_unsigned_p_desc<T> : cmp_unsigned_p<T>;
  else
    return cmp_val_get_proc(fam<T>::code, desc);
}

template <typename T>
pl_cmp_fn find_proc() {
  if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>)
    return find_unsigned<T>;
  else
    return cmp2_val_get_find_proc(fam<T>::code);
}

// Packs a search key into a pointer-sized word. Signed types widen through intptr_t, so -1 stays
// -1 instead of becoming a large positive number.
template <typename T>
const void* key_word(T key) {
  if constexpr (std::is_pointer_v<T>)
    return key;
  else if constexpr (std::is_signed_v<T>)
    return reinterpret_cast<const void*>(static_cast<intptr_t>(key));
  else
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(key));
}

template <typename T>
pl_vector* vec_new(int capacity) {
  if (capacity < 0) return nullptr;
  uint32_t cap = capacity == 0 ? 8 : static_cast<uint32_t>(capacity);
  auto* v = static_cast<pl_vector*>(os_malloc0(sizeof(pl_vector)));
  if (!v) return nullptr;
  // One element beyond capacity is allocated for the zero terminator: the default of 8 takes 9
  // elements.
  v->items = os_malloc0((static_cast<size_t>(cap) + 1) * sizeof(T));
  if (!v->items) {
    os_free(v);
    return nullptr;
  }
  v->capacity = cap;
  return v;
}

// Makes room for one more element, doubling when full. It may move the storage, so callers must
// fetch the element pointer afterwards.
template <typename T>
int grow(pl_vector* v) {
  if (v->count < v->capacity) return 0;
  // Doubling a larger capacity would overflow its 32 bits.
  if (v->capacity > UINT32_MAX / 2) return -1;
  const size_t n = 2 * static_cast<size_t>(v->count) + 1;
  void* p = os_realloc(v->items, n * sizeof(T));
  if (!p) return -1;
  v->items = p;
  // The reallocated part is cleared together with the new terminator: growing from 8 gives 17
  // elements, of which slots 8 to 16 are zeroed.
  memset(static_cast<T*>(p) + v->count, 0, (static_cast<size_t>(v->count) + 1) * sizeof(T));
  v->capacity *= 2;
  return 0;
}

template <typename T>
int push_back(pl_vector* v, T value) {
  if (grow<T>(v) < 0) return -1;
  items<T>(v)[v->count++] = value;
  return 0;
}

template <typename T>
int insert(pl_vector* v, uint32_t index, T value) {
  // An index equal to count is allowed and appends.
  if (index > v->count) return -1;
  if (grow<T>(v) < 0) return -1;
  T* it = items<T>(v);
  // Moves the tail up by one; the regions overlap, hence memmove. The slot after the new last
  // element is still zero because growth left count below capacity.
  memmove(it + index + 1, it + index, (v->count - index) * sizeof(T));
  it[index] = value;
  v->count++;
  return 0;
}

template <typename T>
int erase(pl_vector* v, uint32_t index) {
  if (v->count == 0) return 0;
  // Must come before the range check, which would otherwise reject this value.
  if (index == UINT32_MAX) index = v->count - 1;
  if (index >= v->count) return -1;
  T* it = items<T>(v);
  memmove(it + index, it + index + 1, (v->count - index - 1) * sizeof(T));
  memset(it + v->count - 1, 0, sizeof(T));
  v->count--;
  return 0;
}

template <typename T>
int erase_range(pl_vector* v, uint32_t start, uint32_t n) {
  if (v->count == 0) return 0;
  if (start >= v->count) return -1;
  // Clamps n to what is left, without forming start + n, which could wrap. With 5 elements, start
  // 3 and n of UINT32_MAX, k is 2.
  uint32_t k = n < v->count - start ? n : v->count - start;
  T* it = items<T>(v);
  memmove(it + start, it + start + k, (v->count - start - k) * sizeof(T));
  v->count -= k;
  // With count already lowered, this clears exactly the k slots vacated at the end.
  memset(it + v->count, 0, static_cast<size_t>(k) * sizeof(T));
  return 0;
}

template <typename T>
int find(const pl_vector* v, T value) {
  const T* it = items<T>(v);
  for (uint32_t i = 0; i < v->count; i++)
    if (it[i] == value) return static_cast<int>(i);
  return -1;
}

template <typename T>
int count(const pl_vector* v, T value) {
  const T* it = items<T>(v);
  int n = 0;
  for (uint32_t i = 0; i < v->count; i++)
    if (it[i] == value) n++;
  return n;
}

template <typename T>
int remove(pl_vector* v, T value) {
  int i = find<T>(v, value);
  if (i < 0) return -1;
  // The index was just found, so the erase cannot fail and its result is not needed.
  erase<T>(v, static_cast<uint32_t>(i));
  return i;
}

template <typename T>
void free_vec(pl_vector* v) {
  if (!v) return;
  os_free(v->items);
  os_free(v);
}

// Only the used slots need clearing, as the rest are zero already. The storage and capacity are
// kept for reuse.
template <typename T>
void clear(pl_vector* v) {
  memset(v->items, 0, static_cast<size_t>(v->count) * sizeof(T));
  v->count = 0;
}

template <typename T>
int sort(pl_vector* v, int desc) {
  pl_cmp_fn f = sort_proc<T>(desc);
  if (!f) return -1;
  return pl_qsort(v->items, v->count, sizeof(T), f);
}

// Tests with the ascending comparator and passes on the result of pl_is_sorted, so a descending
// array also gives a non-zero value.
template <typename T>
int is_sorted(const pl_vector* v) {
  pl_cmp_fn f = sort_proc<T>(0);
  if (!f) return 0;
  return pl_is_sorted(v->items, v->count, sizeof(T), f);
}

template <typename T>
void reverse(pl_vector* v) {
  T* it = items<T>(v);
  // The count test keeps count - 1 from wrapping on an empty array. Five elements swap 0 with 4
  // and 1 with 3, and the middle one stays.
  for (uint32_t i = 0; v->count > 0 && i < v->count - 1 - i; i++) {
    T t = it[i];
    it[i] = it[v->count - 1 - i];
    it[v->count - 1 - i] = t;
  }
}

// Compares each element with the last one kept, so only adjacent repeats go: 1, 1, 2, 1 becomes 1,
// 2, 1. Sort first to drop all duplicates.
template <typename T>
void unique(pl_vector* v) {
  if (v->count < 2) return;
  T* it = items<T>(v);
  uint32_t p = 0;
  for (uint32_t q = 1; q < v->count; q++) {
    if (it[q] != it[p]) it[++p] = it[q];
  }
  const uint32_t old = v->count;
  v->count = p + 1;
  memset(it + v->count, 0, static_cast<size_t>(old - v->count) * sizeof(T));
}

// The array must be in the ascending order of the matching sort. The key goes in as a packed word,
// which is the form the find comparators take.
template <typename T>
int bsearch(const pl_vector* v, T key) {
  pl_cmp_fn f = find_proc<T>();
  if (!f) return -1;
  return pl_bsearch(key_word(key), v->items, v->count, sizeof(T), f);
}

template <typename T>
int get(const pl_vector* v, uint32_t index, T* out) {
  if (index >= v->count) return -1;
  *out = items<T>(v)[index];
  return 0;
}

}  // namespace

// The public functions only forward to the templates, so a change of behaviour belongs there. A
// new operation needs a line here and one in PL_VECTOR_DECLARE.
#define PL_VECTOR_DEFINE(prefix, T)                                                                          \
  pl_vector* prefix##_new(int capacity) { return vec_new<T>(capacity); }                                   \
  int prefix##_push_back(pl_vector* v, T value) { return push_back<T>(v, value); }                         \
  int prefix##_insert(pl_vector* v, uint32_t index, T value) { return insert<T>(v, index, value); }        \
  int prefix##_erase(pl_vector* v, uint32_t index) { return erase<T>(v, index); }                          \
  int prefix##_erase_range(pl_vector* v, uint32_t start, uint32_t n) { return erase_range<T>(v, start, n); } \
  int prefix##_remove(pl_vector* v, T value) { return remove<T>(v, value); }                               \
  int prefix##_find(const pl_vector* v, T value) { return find<T>(v, value); }                             \
  int prefix##_count(const pl_vector* v, T value) { return count<T>(v, value); }                           \
  void prefix##_free(pl_vector* v) { free_vec<T>(v); }                                                     \
  void prefix##_clear(pl_vector* v) { clear<T>(v); }                                                       \
  int prefix##_sort(pl_vector* v, int desc) { return sort<T>(v, desc); }                                   \
  int prefix##_is_sorted(const pl_vector* v) { return is_sorted<T>(v); }                                   \
  void prefix##_reverse(pl_vector* v) { reverse<T>(v); }                                                   \
  void prefix##_unique(pl_vector* v) { unique<T>(v); }                                                     \
  int prefix##_bsearch(const pl_vector* v, T key) { return bsearch<T>(v, key); }                           \
  int prefix##_get(const pl_vector* v, uint32_t index, T* out) { return get<T>(v, index, out); }

PL_VECTOR_DEFINE(char_vector, char)
PL_VECTOR_DEFINE(int_vector, int)
PL_VECTOR_DEFINE(u16_vector, uint16_t)
PL_VECTOR_DEFINE(u32_vector, uint32_t)
PL_VECTOR_DEFINE(u64_vector, uint64_t)
PL_VECTOR_DEFINE(ptr_vector, void*)

int ptr_vector_sort_by(pl_vector* v, pl_cmp_fn cmp) { return pl_qsort(v->items, v->count, sizeof(void*), cmp); }

// Compares the pointers themselves, not what they point to, and needs no terminator since count
// bounds the scan.
int ptr_array_find(void* const* values, uint32_t count, const void* value) {
  for (uint32_t i = 0; i < count; i++)
    if (values[i] == value) return static_cast<int>(i);
  return -1;
}
