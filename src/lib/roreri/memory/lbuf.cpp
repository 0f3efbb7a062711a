/*
 * Hands out heap items that carry a header in front of the caller's bytes, which links them into
 * the list of their lbuf. Allocation runs init_fn and then links under the mutex; freeing finds
 * the header from the item's address, without a search. A thread inside lbuf_lock is recognised by
 * its id in holder, so freeing and lookup skip the mutex there, while allocation takes it
 * regardless and must not be called then.
 */
#include "roreri/memory/lbuf.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Item header, padded so that the caller's bytes keep the allocator's alignment.
struct alignas(alignof(max_align_t)) item_hdr {
  list_node node;
  size_t size;
};

item_hdr* hdr_of(const void* item) {
  return reinterpret_cast<item_hdr*>(const_cast<char*>(static_cast<const char*>(item)) - sizeof(item_hdr));
}
void* bytes_of(item_hdr* h) { return reinterpret_cast<char*>(h) + sizeof(item_hdr); }
item_hdr* hdr_of_node(list_node* n) { return reinterpret_cast<item_hdr*>(reinterpret_cast<char*>(n) - offsetof(item_hdr, node)); }

std::atomic_ref<uint32_t> holder_of(lbuf* b) { return std::atomic_ref<uint32_t>(b->holder); }
// A thread stores only its own id, so another thread taking the lock can never produce a match
// here; 0 means nobody holds it through lbuf_lock.
bool held_here(lbuf* b) { return holder_of(b).load() == pl_gettid(); }

void* alloc_item(lbuf* b, size_t size, bool zero) {
  // Without this test the sum below could wrap to a tiny allocation, for instance SIZE_MAX bytes
  // to sizeof(item_hdr) - 1.
  if (size > SIZE_MAX - sizeof(item_hdr)) return nullptr;
  auto* h = static_cast<item_hdr*>(zero ? os_malloc0(sizeof(item_hdr) + size) : os_malloc(sizeof(item_hdr) + size));
  if (!h) return nullptr;
  void* item = bytes_of(h);
  if (b->init_fn) b->init_fn(item, b->user);
  mutex_lock(b->lock);
  list_push_back(&b->head, &h->node);
  b->count++;
  mutex_unlock(b->lock);
  h->size = size;
  return item;
}

}  // namespace

lbuf* lbuf_new(const lbuf_opt* opt) {
  auto* b = static_cast<lbuf*>(os_malloc0(sizeof(lbuf)));
  if (!b) return nullptr;
  list_head_init(&b->head);
  if (opt) {
    b->user = opt->user;
    b->item_size = opt->item_size;
    b->init_fn = opt->init_fn;
    b->free_fn = opt->free_fn;
    if (opt->name && !(b->name = os_strdup(opt->name))) {
      os_free(b);
      return nullptr;
    }
  }
  b->lock = mutex_malloc();
  if (!b->lock) {
    os_free(b->name);
    os_free(b);
    return nullptr;
  }
  return b;
}

void lbuf_clear(lbuf* b) {
  list_node* n = b->head.next;
  while (n != &b->head) {
    // Read before the item goes, since the node lies inside the memory being freed.
    list_node* next = n->next;
    item_hdr* h = hdr_of_node(n);
    if (b->free_fn) b->free_fn(bytes_of(h), b->user);
    os_free(h);
    n = next;
  }
  list_head_init(&b->head);
  b->count = 0;
}

void lbuf_free(lbuf* b) {
  if (!b) return;
  lbuf_clear(b);
  mutex_free(b->lock);
  os_free(b->name);
  os_free(b);
}

void* lbuf_malloc(lbuf* b, size_t size) { return alloc_item(b, size, false); }
void* lbuf_malloc0(lbuf* b, size_t size) { return alloc_item(b, size, true); }

void* lbuf_slab_malloc(lbuf* b) {
  lbuf* B = b;
  PAL_CHK_ASSERT(B->item_size != 0, nullptr);
  return alloc_item(b, b->item_size, false);
}

void* lbuf_slab_malloc0(lbuf* b) {
  lbuf* B = b;
  PAL_CHK_ASSERT(B->item_size != 0, nullptr);
  return alloc_item(b, b->item_size, true);
}

char* lbuf_strdup(lbuf* b, const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto* p = static_cast<char*>(lbuf_malloc(b, n));
  if (p) memcpy(p, text, n);
  return p;
}

char* lbuf_strndup(lbuf* b, const char* text, size_t n) {
  if (!text) return nullptr;
  size_t l = strnlen(text, n);
  auto* p = static_cast<char*>(lbuf_malloc(b, l + 1));
  if (p) {
    memcpy(p, text, l);
    p[l] = 0;
  }
  return p;
}

int lbuf_vasprintf(lbuf* b, char** out, const char* fmt, va_list ap) {
  *out = nullptr;
  // Formatting runs twice, to measure and then to write, and each pass uses up its argument list,
  // so each gets a copy of ap. For the result "abc" the first pass gives 3, 4 bytes are allocated
  // and 3 is returned.
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) {
    PAL_ERR("fmt=[%s] vsnprintf failed\n", fmt);
    return -1;
  }
  auto* p = static_cast<char*>(lbuf_malloc(b, static_cast<size_t>(n) + 1));
  if (!p) return -1;
  va_copy(ap2, ap);
  vsnprintf(p, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  *out = p;
  return n;
}

char* lbuf_asprintf(lbuf* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* out;
  lbuf_vasprintf(b, &out, fmt, ap);
  va_end(ap);
  return out;
}

void* lbuf_realloc(lbuf* b, void* item, size_t size) {
  if (!item) return lbuf_malloc(b, size);
  if (size == 0) {
    lbuf_free_item(b, item);
    return nullptr;
  }
  size_t old = hdr_of(item)->size;
  // The recorded size stays as it was on shrinking: a 100-byte item cut to 40 and later grown to
  // 80 is still the same item.
  if (size <= old) return item;
  void* p = lbuf_malloc(b, size);
  if (!p) return nullptr;
  memcpy(p, item, old);
  lbuf_free_item(b, item);
  return p;
}

void lbuf_free_item(lbuf* b, void* item) {
  if (!item) return;
  if (b->free_fn) b->free_fn(item, b->user);
  item_hdr* h = hdr_of(item);
  const bool take = !held_here(b);
  if (take) mutex_lock(b->lock);
  list_node_unlink(&h->node);
  b->count--;
  if (take) mutex_unlock(b->lock);
  os_free(h);
}

uint64_t lbuf_get_count(const lbuf* b) { return b->count; }

// addr is only compared, never dereferenced, and the search is linear in the number of items.
int lbuf_has_item(lbuf* b, const void* addr) {
  const bool take = !held_here(b);
  if (take) mutex_lock(b->lock);
  int found = 0;
  for (list_node* n = b->head.next; n != &b->head; n = n->next) {
    if (bytes_of(hdr_of_node(n)) == addr) {
      found = 1;
      break;
    }
  }
  if (take) mutex_unlock(b->lock);
  return found;
}

int lbuf_lock(lbuf* b) {
  mutex_lock(b->lock);
  holder_of(b).store(pl_gettid());
  b->held = 1;
  return 1;
}

void lbuf_unlock(lbuf* b) {
  // Cleared while the mutex is still held; after the release, the store to holder could wipe out
  // the id of the next holder.
  b->held = 0;
  holder_of(b).store(0);
  mutex_unlock(b->lock);
}

void lbuf_iter_init(lbuf* b, lbuf_iter* iter) {
  iter->head = &b->head;
  iter->node = b->head.next;
}

void* lbuf_iter_next(lbuf_iter* iter) {
  PAL_ASSERT(iter != NULL);
  if (iter->node == iter->head) return nullptr;
  list_node* cur = iter->node;
  // Advanced before the item is handed out, so freeing that item leaves the iterator intact;
  // freeing the following one would not.
  iter->node = cur->next;
  return bytes_of(hdr_of_node(cur));
}
