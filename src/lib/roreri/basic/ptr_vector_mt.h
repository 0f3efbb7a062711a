// A pointer array with an optional lock, embedded in its owner.  The owner
// sets flags and use_lock before init; with use_lock every operation except
// init and exit runs under the lock.  The array keeps the typed array's
// invariant: the storage holds capacity + 1 slots and every slot from count
// up is NULL.
#pragma once

#include <cstdint>

#include "roreri/basic/pl_vector.h"
#include "roreri/env/pl_proc.h"

// Flag: a pointer already present is not appended again.
#define PTR_VECTOR_F_UNIQUE 0x40u

struct ptr_vector_mt {
    pl_vector vec;  // vec.ptrs, vec.count, vec.capacity
    uint32_t flags;
    uint32_t use_lock;
    pl_mutex lock;  // made by init when use_lock is set
};

// Storage for capacity elements (0 means 16); 0, or -1.
int ptr_vector_mt_init_n(ptr_vector_mt *v, uint32_t capacity);
int ptr_vector_mt_init(ptr_vector_mt *v);
// Frees the storage and the lock (not the elements); 0.
int ptr_vector_mt_exit(ptr_vector_mt *v);
// exit, then init; 0, or -1.
int ptr_vector_mt_reset(ptr_vector_mt *v);
// Appends p; *idx (when idx is not NULL) gets its index.  With
// PTR_VECTOR_F_UNIQUE a pointer already present gives 0 and leaves *idx
// untouched.  0, or -1.
int ptr_vector_mt_push_back_idx(ptr_vector_mt *v, void *p, int *idx);
int ptr_vector_mt_push_back(ptr_vector_mt *v, void *p);
// Removes the element at index and hands it out; 0, or -1 out of range.
int ptr_vector_mt_erase_get(ptr_vector_mt *v, int index, void **out);
int ptr_vector_mt_erase(ptr_vector_mt *v, int index);
// Removes the first element equal to p; its former index, or -1.
int ptr_vector_mt_remove(ptr_vector_mt *v, void *p);
// Removes the first n elements (UINT32_MAX: all); 0, or -1.
int ptr_vector_mt_erase_front(ptr_vector_mt *v, uint32_t n);
// The element, or NULL out of range.
void *ptr_vector_mt_get(ptr_vector_mt *v, int index);
// Replaces an existing element; 0, or -1 out of range.
int ptr_vector_mt_set(ptr_vector_mt *v, int index, void *p);
// Index of the first element equal to p, or -1.
int ptr_vector_mt_find(ptr_vector_mt *v, void *p);
// Grows the storage to n elements when capacity < n; new slots are NULL.
// 0, or -1 when it cannot grow.
int ptr_vector_mt_reserve(ptr_vector_mt *v, uint32_t n);
// All elements cleared, count 0.
void ptr_vector_mt_clear(ptr_vector_mt *v);
