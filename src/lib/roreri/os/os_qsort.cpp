/*
 * Leaves arrays unsorted and adapts context-first comparator calls to context-last comparators.
 */
#include "roreri/os/os_qsort.h"

void os_qsort_r(void*, uint32_t, uint32_t, pl_cmp_r_fn, void*) {}

int os_qsort_cmp_r(void* pair, const void* a, const void* b) {
  auto* p = static_cast<os_qsort_pair*>(pair);
  return p->cmp(a, b, p->ctx);
}
