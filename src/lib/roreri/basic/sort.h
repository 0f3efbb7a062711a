// Sorting and searching over plain arrays: base pointer, element count and
// element size in bytes, with the caller's comparator.
#pragma once
#include <cstdint>

#include "roreri/basic/cmp.h"

// Sort routine types of pl_qsort_r.
enum : int {
  PL_SORT_NATIVE = 0,   // os_qsort_r: an empty hook, leaves the array as it is
  PL_SORT_QSORT3 = 1,   // three-way quicksort (pl_qsort)
  PL_SORT_STACK = 2,    // quicksort with an explicit stack
  PL_SORT_TIMSORT = 3,  // stable merge sort
};

// Sorts with the routine of type; the timsort's 0 / -1 for type 3, else 0.
// Any other type is a crit line that ends the program.
int pl_qsort_r(int type, void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
// Type 1 with a plain / a context comparator; return 0.
int pl_qsort(void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);
int pl_qsort_ctx(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);

void pl_qsort3_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
void pl_qsort_stack_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
// Stable; 0, or -1 when memory runs out or the comparator is inconsistent
// (errno EINVAL).  The array always keeps every element.
int pl_timsort_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
// The timsort's minimum run length for n elements (16 to 32 from 32 on).
uint32_t pl_timsort_minrun(uint32_t n);

// 1: fewer than two elements or all equal; 2: ascending; 3: descending; 0: neither.
int pl_is_sorted(const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);
// Drops elements equal to the one kept before them by exchanging them to the
// back; returns the number kept (the dropped ones follow them).
int pl_unique(void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);
// 1 when no two elements compare equal, else 0; the array is not changed.
int pl_is_unique(const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);

// The comparator receives (key, element).  Index, or -1.
int pl_bsearch_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
int pl_bsearch(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);
int pl_lfind_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
int pl_lfind(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);
int pl_count_r(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);
int pl_count(const void* key, const void* base, uint32_t count, uint32_t size, pl_cmp_fn cmp);

// Ready-made sorts.
int pl_sort_chars(char* base, uint32_t count);        // signed chars
int pl_sort_strs(const char** base, uint32_t count);  // string pointers, strcmp
int pl_sort_strs_pp(void** base, uint32_t count);     // records whose first word is a string
int pl_sort_ptrs(void** base, uint32_t count);        // by address
