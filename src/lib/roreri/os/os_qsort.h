// Hook for a native sort of the operating system.
#pragma once
#include <cstdint>

#include "roreri/basic/cmp.h"

// Does nothing in this system: the array stays as it is.
void os_qsort_r(void* base, uint32_t count, uint32_t size, pl_cmp_r_fn cmp, void* ctx);

// Comparator adapter for a native sort that passes its context first: pair
// holds {context, comparator}; returns comparator (a, b, context).
struct os_qsort_pair {
  void* ctx;
  pl_cmp_r_fn cmp;
};
int os_qsort_cmp_r(void* pair, const void* a, const void* b);
