/*
 * Puts fixed-size and any-size allocation behind one record whose function pointers are chosen at
 * creation. Both kinds run on an lbuf made by mgr_init and differ in item size and in the malloc
 * pointer. The zeroing and string-copy calls bypass the table and go straight to the lbuf.
 */
#include "roreri/memory/mem_alloc_mgr.h"

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Fits the slab call into the table's signature; the size can be dropped because the lbuf received
// its item size when it was created.
void* slab_malloc(lbuf* b, size_t) { return lbuf_slab_malloc(b); }

mem_alloc_mgr* mgr_init(int type, uint32_t item_size, bool slab) {
  auto* m = static_cast<mem_alloc_mgr*>(os_malloc0(sizeof(mem_alloc_mgr)));
  if (!m) return nullptr;
  if (type != 0) PAL_ASSERT(0);
  lbuf_opt o{};
  o.item_size = item_size;
  m->buf = lbuf_new(&o);
  if (!m->buf) {
    os_free(m);
    return nullptr;
  }
  m->type = type;
  m->item_size = item_size;
  m->malloc = slab ? slab_malloc : lbuf_malloc;
  m->free = lbuf_free_item;
  m->clear = lbuf_clear;
  m->exit = lbuf_free;
  return m;
}

void mgr_exit(mem_alloc_mgr* m) {
  if (!m) return;
  // The lbuf must go first, since the only pointer to it is in the record freed next.
  if (m->exit) m->exit(m->buf);
  os_free(m);
}

}  // namespace

mem_alloc_mgr* mem_slab_mgr_init(int type, int, uint32_t item_size) { return mgr_init(type, item_size, true); }
mem_alloc_mgr* mem_pool_mgr_init(int type, int) { return mgr_init(type, 0, false); }
void* mem_slab_mgr_malloc(mem_alloc_mgr* m) { return m->malloc(m->buf, m->item_size); }
void* mem_slab_mgr_malloc0(mem_alloc_mgr* m) { return lbuf_slab_malloc0(m->buf); }
void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size) { return m->malloc(m->buf, size); }
char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text) { return lbuf_strdup(m->buf, text); }
void mem_slab_mgr_free(mem_alloc_mgr* m, void* item) { m->free(m->buf, item); }
void mem_pool_mgr_free(mem_alloc_mgr* m, void* item) {
  if (m->free) m->free(m->buf, item);
}
void mem_slab_mgr_clear(mem_alloc_mgr* m) { m->clear(m->buf); }
void mem_pool_mgr_clear(mem_alloc_mgr* m) { m->clear(m->buf); }
void mem_slab_mgr_exit(mem_alloc_mgr* m) { mgr_exit(m); }
void mem_pool_mgr_exit(mem_alloc_mgr* m) { mgr_exit(m); }
