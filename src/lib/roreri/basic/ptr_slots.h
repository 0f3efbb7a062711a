// A table of pointer slots, embedded in its owner; a NULL slot is empty.
// Indexes stay valid while the table grows, so an index can serve as a
// handle.  The owner sets use_lock before init; with use_lock every
// operation except init and exit runs under the lock.
#pragma once

#include <cstdint>

#include "roreri/env/pl_proc.h"

struct ptr_slots {
    void **slots;
    int32_t used;       // highest index ever filled plus one; never shrinks
    uint32_t capacity;  // slots allocated
    uint32_t use_lock;
    pl_mutex lock;      // made by init when use_lock is set
};

// 16 empty slots; 0, or -1.
int ptr_slots_init(ptr_slots *t);
// Frees the slots and the lock (not what they point at); 0.
int ptr_slots_exit(ptr_slots *t);
// Stores p in the first empty slot, doubling the table when none is empty;
// *idx (when not NULL) gets the index.  0, or -1.
int ptr_slots_add_idx(ptr_slots *t, void *p, int *idx);
int ptr_slots_add(ptr_slots *t, void *p);
// Empties the slot and hands out what it held (NULL for an empty slot); 0,
// or -1 when index is not below used.
int ptr_slots_del_get(ptr_slots *t, int index, void **out);
int ptr_slots_del(ptr_slots *t, int index);
// Empties the first slot below used that holds p; 0, or -1.
int ptr_slots_remove(ptr_slots *t, void *p);
// The slot's pointer; NULL when empty or not below used.
void *ptr_slots_get(ptr_slots *t, int index);
// Stores p into a slot below used; 0, or -1.
int ptr_slots_set(ptr_slots *t, int index, void *p);
// Index of the first slot below used that holds p, or -1.
int ptr_slots_find(ptr_slots *t, void *p);
// Grows the table to n slots when capacity < n; new slots are empty.  0, or
// -1 when it cannot grow.
int ptr_slots_reserve(ptr_slots *t, uint32_t n);
