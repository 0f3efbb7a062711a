// Allocator managers: one lbuf behind a small table of operations.  The
// slab manager hands out items of one fixed size, the pool manager items of
// any size; ending a manager frees everything it handed out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "roreri/memory/lbuf.h"

struct mem_alloc_mgr {
  int type;            // only 0 exists
  lbuf* buf;
  uint32_t item_size;  // slab: the fixed size; pool: 0
  void* (*malloc)(lbuf* b, size_t size);  // the slab form ignores size
  void (*free)(lbuf* b, void* item);
  void (*clear)(lbuf* b);
  void (*exit)(lbuf* b);
};

// A type other than 0 is a hard assertion; the reserved word is not used.
mem_alloc_mgr* mem_slab_mgr_init(int type, int reserved, uint32_t item_size);
mem_alloc_mgr* mem_pool_mgr_init(int type, int reserved);
void* mem_slab_mgr_malloc(mem_alloc_mgr* m);
void* mem_slab_mgr_malloc0(mem_alloc_mgr* m);
void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size);
char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text);
void mem_slab_mgr_free(mem_alloc_mgr* m, void* item);
void mem_pool_mgr_free(mem_alloc_mgr* m, void* item);
void mem_slab_mgr_clear(mem_alloc_mgr* m);
void mem_pool_mgr_clear(mem_alloc_mgr* m);
// Frees the lbuf with all its items, then the manager.
void mem_slab_mgr_exit(mem_alloc_mgr* m);
void mem_pool_mgr_exit(mem_alloc_mgr* m);
