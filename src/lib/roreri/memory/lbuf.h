// Allocation lists: every item handed out is linked into the lbuf, so that all
// of them can be walked, counted and freed at once.  Used as a slab (items of
// one fixed size) and as a pool (items of any size, text copies).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "roreri/basic/list.h"
#include "roreri/env/pl_proc.h"

typedef void (*lbuf_item_fn)(void* item, void* user);

struct lbuf_opt {
  const char* name;       // or null
  lbuf_item_fn init_fn;   // called on every new item, before it is linked
  lbuf_item_fn free_fn;   // called on every item before it is unlinked and freed
  void* user;
  uint32_t item_size;     // fixed size of the slab operations (0 for a pool)
};

struct lbuf {
  list_node head;         // the items in allocation order
  char* name;             // own copy, or null
  void* user;
  uint32_t item_size;
  lbuf_item_fn init_fn;
  lbuf_item_fn free_fn;
  uint64_t count;         // items linked
  pl_mutex lock;          // guards the list and count
  uint32_t held;          // 1 while a caller holds lock through lbuf_lock
  uint32_t holder;        // kernel thread id of that caller (accessed atomically)
};

struct lbuf_iter {
  list_node* node;  // the next node
  list_node* head;
};

lbuf* lbuf_new(const lbuf_opt* opt);
// lbuf_clear, then frees the mutex, the name and the record.
void lbuf_free(lbuf* b);
// Frees every item (after free_fn); takes no lock.
void lbuf_clear(lbuf* b);
void* lbuf_malloc(lbuf* b, size_t size);
void* lbuf_malloc0(lbuf* b, size_t size);
// Items of item_size bytes; with item_size 0 a checking assertion and null.
void* lbuf_slab_malloc(lbuf* b);
void* lbuf_slab_malloc0(lbuf* b);
char* lbuf_strdup(lbuf* b, const char* text);
char* lbuf_strndup(lbuf* b, const char* text, size_t n);
[[gnu::format(printf, 2, 3)]] char* lbuf_asprintf(lbuf* b, const char* fmt, ...);
// Writes the new item to *out; its length, or -1.
[[gnu::format(printf, 3, 0)]] int lbuf_vasprintf(lbuf* b, char** out, const char* fmt, va_list ap);
// Null item: a new one.  Larger than recorded: a new item holding the old
// bytes, the old one freed (null, old untouched, without memory).  Not larger
// and not 0: the same item.  0: the item is freed, null returned.
void* lbuf_realloc(lbuf* b, void* item, size_t size);
// free_fn, unlink, free; null is ignored.
void lbuf_free_item(lbuf* b, void* item);
uint64_t lbuf_get_count(const lbuf* b);
// 1 when addr is the start of one of the items.
int lbuf_has_item(lbuf* b, const void* addr);
// Holds the lock across a series of lbuf_free_item calls of the same thread
// (which then skip it; other threads still take it).  No allocation while
// holding it.  lbuf_lock returns 1.
int lbuf_lock(lbuf* b);
void lbuf_unlock(lbuf* b);
// Iteration takes no lock; the current item may be freed while iterating.
void lbuf_iter_init(lbuf* b, lbuf_iter* iter);
void* lbuf_iter_next(lbuf_iter* iter);
