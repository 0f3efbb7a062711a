// Hash dictionary behind a pl_map of type 0 or 1.  Open addressing over a
// power-of-two table; an empty slot has a null key, a deleted slot the key
// all ones, so neither can be stored.  No lock of its own.
#pragma once
#include <cstdint>

#include "roreri/basic/pl_map_opt.h"

struct pl_dict_slot {
  const void* key;
  void* value;
  uint32_t hash;
};

struct pl_dict {
  uint32_t flags;
  int32_t fill;   // new keys stored since the last rehash (deleted slots included)
  int32_t used;   // live keys
  int32_t size;   // slots, a power of two
  pl_dict_slot* slots;
  pl_map_key_fn key_fn;
  pl_cmp_fn key_cmp;
  pl_map_release_fn release;
  void* release_ctx;
};

// A node of dict_get_key_list's list.
struct pl_dict_key_node {
  char* key;  // own copy (os_malloc)
  pl_dict_key_node* next;
};

pl_dict* dict_new(const pl_map_opt* opt);
pl_dict* dict_new_flags(uint32_t flags);
// Drops every live entry by the flags and frees everything; null is a hard
// assertion.
void dict_exit(pl_dict* d);
// 0, or -1 (no memory, a null or all-ones key).  An entry once stored is
// reported stored even when the growth after it fails.
int dict_set(pl_dict* d, const void* key, void* value);
void* dict_get(pl_dict* d, const void* key, void* def);
int dict_del(pl_dict* d, const void* key);
int dict_count(const pl_dict* d);
// The next live slot at or after cursor; returns the cursor of the following
// call, or -1 at the end (outs null).
int dict_next(const pl_dict* d, int cursor, const void** key, void** value);
// Copies of all live text keys in slot order; 0, or -1 when a node cannot be
// allocated (the list built so far is kept) or the keys are not texts.
int dict_get_key_list(pl_dict* d, pl_dict_key_node** list);
void dict_free_key_list(pl_dict_key_node* list);
// Grows (or rehashes) the table as the fill asks; 0 or -1.
int dict_resize(pl_dict* d);
// The slot for key (its own, or where it would go), or null when the probes
// find neither; the key's hash goes to *hash when given.
pl_dict_slot* dict_lookup(pl_dict* d, const void* key, uint32_t* hash);
