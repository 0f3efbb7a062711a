// First-in first-out queue for many producers and exactly one consumer,
// optionally bounded, with an event for "data" and one for "space".
#pragma once
#include <cstdint>

#include "roreri/env/cond.h"
#include "roreri/env/pl_proc.h"

typedef void (*queue_free_fn)(void* user, void* item);

struct queue_opt {
  void* user;                  // first argument of free_fn
  uint32_t max_size;           // most items held; 0: no limit
  uint8_t not_alloc_node;      // intrusive: every item begins with its own next pointer
  queue_free_fn free_fn;       // releases an item the queue drops (delete, clear); may be null
};

// A node; in intrusive mode the item is its own node (only `next` is used).
struct queue_node {
  queue_node* next;
  void* item;
};

struct queue_ctx {
  queue_free_fn free_fn;
  queue_node* in_head;   // producers' list, under lock
  queue_node* in_tail;
  queue_node* out_head;  // consumer's list, read without the lock
  uint32_t max_size;
  int32_t size;          // items in both lists; accessed atomically
  pl_mutex lock;
  pcond* data;           // set after every push
  pcond* space;          // set after every pop
  uint8_t not_alloc_node;
  void* user;
};

// Every operation given a null queue is a hard assertion.
queue_ctx* queue_create(const queue_opt* opt);
// 0; -1 when still full or no node memory; the -1 / -2 of the wait for space.
int queue_push_wait(queue_ctx* hq, void* item, int ms);
int queue_push(queue_ctx* hq, void* item);
// The oldest item, or null when none came in time.  Consumer thread only.
void* queue_pop_wait(queue_ctx* hq, int ms);
void* queue_pop(queue_ctx* hq);
int queue_size(queue_ctx* hq);
int queue_isfull(queue_ctx* hq);
int queue_empty(queue_ctx* hq);
// Removes the first node holding item (handing it to free_fn): 0, or -1 when
// absent.  Not for intrusive queues (hard assertion).  It touches the
// consumer's list: call it only on the consumer thread or while no pop runs.
int queue_del(queue_ctx* hq, void* item);
// Drops every item (intrusive: frees nothing, calls no free_fn), resets both
// events; 0.  Only while no thread pushes or pops.
int queue_clear(queue_ctx* hq);
// Frees the mutex, both events and the record; items untouched.
void queue_free(queue_ctx* hq);
// queue_clear, then queue_free; 0.
int queue_close(queue_ctx* hq);
