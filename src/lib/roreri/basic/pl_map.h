// The platform's key-value container: a hash dictionary (type 0 or 1) or an
// ordered tree (type 2), with an optional mutex of its own.
// Flags of the two kinds differ; see pl_map_opt.h.
#pragma once
#include <cstdint>

#include "roreri/basic/avl.h"
#include "roreri/basic/dict.h"
#include "roreri/basic/pl_map_opt.h"
#include "roreri/env/pl_proc.h"

struct pl_map {
  int32_t type;  // 1 dictionary, 2 tree
  void* impl;
  pl_mutex lock;  // or null
};

// Caller storage for one walk; key null means the end.
struct pl_map_iter {
  int32_t cursor;    // dictionary slot cursor
  pl_avl_iter avl;   // tree walk
  const void* key;
  void* value;
};

typedef void (*pl_map_each_fn)(void* ctx, const void* key, void* value);

// Null for a type other than 0, 1 and 2 or without memory; a failed mutex
// leaves a map without lock.
pl_map* pl_map_new(const pl_map_opt* opt);
pl_map* pl_map_new_dict(uint32_t flags);
void pl_map_free(pl_map* map);
// Under the lock.  Dictionary: 0, or -1 without memory.  Tree: 0 when a new
// entry was added, -1 when the key was present (the value is replaced all the
// same) or nothing could be added.
int pl_map_set(pl_map* map, const void* key, void* value);
// Under the lock: 0, or -1 when absent.
int pl_map_del(pl_map* map, const void* key);
void* pl_map_find(pl_map* map, const void* key);
void* pl_map_find_nolock(pl_map* map, const void* key);
// pl_map_find with def in place of a null result.
void* pl_map_get(pl_map* map, const void* key, void* def);
// Entries; -1 for a map of another type.
uint64_t pl_map_count(const pl_map* map);
// Walks take no lock: hold pl_map_lock around a walk of a shared map.
// dir: 0 ascending, 1 descending (tree; a dictionary walks its slots).
void pl_map_first(pl_map* map, pl_map_iter* iter, int dir);
void pl_map_next(pl_map* map, pl_map_iter* iter);
// Calls fn for every entry with the map's mutex held (fn must not call a
// locking operation of the same map); 0.
int pl_map_for_each(pl_map* map, pl_map_each_fn fn, void* ctx);
// The entry at a zero-based position of the walk: 0, or -1 beyond the last.
int pl_map_get_at(pl_map* map, uint64_t index, const void** key, void** value);
void pl_map_lock(pl_map* map);
void pl_map_unlock(pl_map* map);
// os_free of one item.
void pl_map_free_item(void* item);
