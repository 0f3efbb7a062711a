// Typed arrays: growable arrays of one element type with a count, a capacity
// and an always zero-filled tail.  The storage holds capacity + 1 elements and
// every slot from count to capacity is zero, so a char array is always a
// NUL-terminated text and a pointer array a NULL-terminated list.
// An array has no lock: one thread uses it at a time.
#pragma once
#include <cstdint>

#include "roreri/basic/cmp.h"

struct pl_vector {
  union {
    void* items;  // the storage
    char* chars;
    int* ints;
    uint16_t* u16s;
    uint32_t* u32s;
    uint64_t* u64s;
    void** ptrs;
  };
  uint32_t count;     // elements in use
  uint32_t capacity;  // elements that fit before the storage grows
};

// The sixteen operations of a family.  Indexes are unsigned: -1 stands for
// the last element in erase and for "to the end" as the count of erase_range.
//   new (capacity, 0 means 8)               array or null
//   push_back, insert                       0, or -1 (bad index, no memory)
//   erase, erase_range                      0, or -1 (start at or beyond count; 0 on an empty array)
//   remove                                  index the first equal element had, or -1
//   find / count                            first index or -1 / number of equal elements
//   sort (desc)                             0; is_sorted: 1, 2 (ascending), 3 (descending) or 0
//   reverse, unique (drops repeats of the element kept before them)
//   bsearch (key, ascending array)          index of an equal element, or -1
//   get (index, out)                        0, or -1 with out untouched
#define PL_VECTOR_DECLARE(prefix, T)                                        \
  pl_vector* prefix##_new(int capacity);                                   \
  int prefix##_push_back(pl_vector* v, T value);                           \
  int prefix##_insert(pl_vector* v, uint32_t index, T value);              \
  int prefix##_erase(pl_vector* v, uint32_t index);                        \
  int prefix##_erase_range(pl_vector* v, uint32_t start, uint32_t n);      \
  int prefix##_remove(pl_vector* v, T value);                              \
  int prefix##_find(const pl_vector* v, T value);                          \
  int prefix##_count(const pl_vector* v, T value);                         \
  void prefix##_free(pl_vector* v);                                        \
  void prefix##_clear(pl_vector* v);                                       \
  int prefix##_sort(pl_vector* v, int desc);                               \
  int prefix##_is_sorted(const pl_vector* v);                              \
  void prefix##_reverse(pl_vector* v);                                     \
  void prefix##_unique(pl_vector* v);                                      \
  int prefix##_bsearch(const pl_vector* v, T key);                         \
  int prefix##_get(const pl_vector* v, uint32_t index, T* out);

PL_VECTOR_DECLARE(char_vector, char)
PL_VECTOR_DECLARE(int_vector, int)
PL_VECTOR_DECLARE(u16_vector, uint16_t)
PL_VECTOR_DECLARE(u32_vector, uint32_t)
PL_VECTOR_DECLARE(u64_vector, uint64_t)
PL_VECTOR_DECLARE(ptr_vector, void*)

// Sorts a pointer array with the caller's comparator (pointers to elements).
int ptr_vector_sort_by(pl_vector* v, pl_cmp_fn cmp);
// Index of the first word equal to value in a plain array of count words, or -1.
int ptr_array_find(void* const* values, uint32_t count, const void* value);
