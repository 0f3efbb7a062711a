/*
 * Passes items from many producer threads to one consumer through two linked lists. Producers
 * append to the in list under the lock; the consumer pops from the out list without it and, once
 * that is empty, takes over the whole in list in one locked step. The atomic size, shared by both
 * sides, decides whether a push or pop has to wait, and the two events wake the waiting side.
 * queue_close clears before it frees, as queue_free releases no nodes.
 */
#include "roreri/basic/queue.h"

#include <atomic>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

std::atomic_ref<int32_t> size_of(queue_ctx* q) { return std::atomic_ref<int32_t>(q->size); }

void* item_of(const queue_ctx* q, queue_node* n) { return q->not_alloc_node ? static_cast<void*>(n) : n->item; }

// Drops a node of a removed item: hands the item over and frees the node.
void drop_node(queue_ctx* q, queue_node* n) {
  if (q->not_alloc_node) return;
  if (q->free_fn) q->free_fn(q->user, n->item);
  os_free(n);
}

}  // namespace

queue_ctx* queue_create(const queue_opt* opt) {
  // The lists and size are not set below, nor the options for a null opt: they rely on zeroed
  // memory, which means empty, unbounded and with allocated nodes.
  auto* q = static_cast<queue_ctx*>(os_malloc0(sizeof(queue_ctx)));
  if (!q) return nullptr;
  if (opt) {
    q->user = opt->user;
    q->max_size = opt->max_size;
    q->not_alloc_node = opt->not_alloc_node;
    q->free_fn = opt->free_fn;
  }
  q->lock = mutex_malloc();
  q->data = pcond_init();
  q->space = pcond_init();
  if (!q->lock || !q->data || !q->space) {
    queue_free(q);
    return nullptr;
  }
  return q;
}

int queue_push_wait(queue_ctx* hq, void* item, int ms) {
  PAL_ASSERT(hq!=NULL);
  void* node = item;
  PAL_ASSERT(node!=NULL);
  if (hq->max_size != 0 && static_cast<uint32_t>(size_of(hq).load()) >= hq->max_size) {
    int r = pcond_wait(hq->space, ms);
    if (r < 0) return r;
    if (static_cast<uint32_t>(size_of(hq).load()) >= hq->max_size) return -1;
  }
  queue_node* n;
  if (hq->not_alloc_node) {
    // The push overwrites the item's first word with the link, so an intrusive item can be in only
    // one queue at a time.
    n = static_cast<queue_node*>(item);
  } else {
    n = static_cast<queue_node*>(os_malloc0(sizeof(queue_node)));
    if (!n) return -1;
    n->item = item;
  }
  n->next = nullptr;
  mutex_lock(hq->lock);
  if (!hq->in_head)
    hq->in_head = n;
  else
    hq->in_tail->next = n;
  hq->in_tail = n;
  mutex_unlock(hq->lock);
  // Counted only after the node is linked, so a size above zero tells the consumer that a node is
  // there to take.
  size_of(hq).fetch_add(1);
  pcond_signal(hq->data);
  return 0;
}

int queue_push(queue_ctx* hq, void* item) { return queue_push_wait(hq, item, 0); }

void* queue_pop_wait(queue_ctx* hq, int ms) {
  PAL_ASSERT(hq!=NULL);
  if (size_of(hq).load() == 0) {
    if (pcond_wait(hq->data, ms) != 0 || size_of(hq).load() == 0) return nullptr;
  }
  // After pushes A and B, the first pop takes over both and returns A. A later C goes to the in
  // list and is reached only after B has come out, which keeps the order.
  if (!hq->out_head) {
    mutex_lock(hq->lock);
    hq->out_head = hq->in_head;
    hq->in_head = nullptr;
    hq->in_tail = nullptr;
    mutex_unlock(hq->lock);
    if (!hq->out_head) return nullptr;
  }
  queue_node* n = hq->out_head;
  hq->out_head = n->next;
  void* item = item_of(hq, n);
  if (!hq->not_alloc_node) os_free(n);
  size_of(hq).fetch_sub(1);
  pcond_signal(hq->space);
  return item;
}

void* queue_pop(queue_ctx* hq) { return queue_pop_wait(hq, 0); }

int queue_size(queue_ctx* hq) {
  PAL_ASSERT(hq!=NULL);
  return size_of(hq).load();
}

int queue_isfull(queue_ctx* hq) {
  PAL_ASSERT(hq!=NULL);
  return hq->max_size != 0 && static_cast<uint32_t>(size_of(hq).load()) >= hq->max_size;
}

int queue_empty(queue_ctx* hq) {
  PAL_ASSERT(hq!=NULL);
  return size_of(hq).load() == 0;
}

int queue_del(queue_ctx* hq, void* item) {
  PAL_ASSERT(hq!=NULL);
  queue_ctx* ctx = hq;
  // The search compares n->item, which in intrusive mode would be the caller's own data.
  PL_ASSERT_IMP(PAL_LOG_TAG, !ctx->not_alloc_node, "expr[%s]: assert failed\n", "ctx->not_alloc_node == FALSE");
  mutex_lock(hq->lock);
  queue_node* found = nullptr;
  queue_node* prev = nullptr;
  for (queue_node* n = hq->in_head; n; prev = n, n = n->next) {
    if (n->item == item) {
      found = n;
      if (prev)
        prev->next = n->next;
      else
        hq->in_head = n->next;
      // Otherwise the next push would link to the freed node.
      if (hq->in_tail == n) hq->in_tail = prev;
      break;
    }
  }
  if (!found) {
    prev = nullptr;
    for (queue_node* n = hq->out_head; n; prev = n, n = n->next) {
      if (n->item == item) {
        found = n;
        if (prev)
          prev->next = n->next;
        else
          hq->out_head = n->next;
        break;
      }
    }
  }
  mutex_unlock(hq->lock);
  if (!found) return -1;
  drop_node(hq, found);
  size_of(hq).fetch_sub(1);
  return 0;
}

int queue_clear(queue_ctx* hq) {
  PAL_ASSERT(hq!=NULL);
  mutex_lock(hq->lock);
  for (queue_node* head : {hq->in_head, hq->out_head}) {
    for (queue_node* n = head; n;) {
      queue_node* next = n->next;
      // free_fn runs under the lock here and must not push to this queue; queue_del calls it after
      // unlocking.
      drop_node(hq, n);
      n = next;
    }
  }
  hq->in_head = hq->in_tail = hq->out_head = nullptr;
  mutex_unlock(hq->lock);
  size_of(hq).store(0);
  pcond_reset(hq->data);
  pcond_reset(hq->space);
  return 0;
}

void queue_free(queue_ctx* hq) {
  PAL_ASSERT(hq!=NULL);
  mutex_free(hq->lock);
  pcond_exit(hq->data);
  pcond_exit(hq->space);
  os_free(hq);
}

int queue_close(queue_ctx* hq) {
  queue_clear(hq);
  queue_free(hq);
  return 0;
}
