// Height-balanced ordered tree behind a pl_map of type 2.  Nodes come from a
// slab manager and key/value copies from a pool manager, so freeing the tree
// returns all its memory at once.  Tree flags differ from dictionary flags:
// here 0x200 frees dropped values with os_free and 0x400 hands them to
// `release` (see pl_map_opt.h).
#pragma once
#include <cstdint>

#include "roreri/basic/pl_map_opt.h"
#include "roreri/memory/mem_alloc_mgr.h"

struct pl_avl_node {
  const void* key;
  void* value;
  pl_avl_node* left;
  pl_avl_node* right;
  int32_t balance;  // height(right) - height(left): -1, 0 or 1
};

struct pl_avl {
  uint32_t flags;
  pl_cmp_fn key_cmp;
  pl_map_release_fn release;
  void* release_ctx;
  mem_alloc_mgr* hslab;  // nodes
  mem_alloc_mgr* hpool;  // key and value copies
  pl_avl_node* root;
  uint64_t count;
};

enum { PL_AVL_STACK = 100 };

// A walk in either direction (0 ascending, 1 descending).
struct pl_avl_iter {
  const void* key;  // null at the end
  void* value;
  pl_avl_node* node;
  pl_avl_node* stack[PL_AVL_STACK];
  int32_t depth;
  int32_t dir;
};

// opt null: all options 0.  Null (logged) when memory runs out.
pl_avl* avl_new(const pl_map_opt* opt);
void avl_free(pl_avl* avl);
// 1 when a node was added; 0 when the key was present (key and value
// replaced) or nothing could be added.
int avl_set(pl_avl* avl, const void* key, void* value);
// 1 when the key was found and removed, else 0.
int avl_del(pl_avl* avl, const void* key);
pl_avl_node* avl_find(pl_avl* avl, pl_avl_node* root, const void* key);
pl_avl_node* avl_find_key(pl_avl* avl, const void* key);
void* avl_find_value(pl_avl* avl, const void* key);
uint64_t avl_count(const pl_avl* avl);
void avl_iter_first(pl_avl_iter* iter, pl_avl* avl, int dir);
void avl_iter_next(pl_avl_iter* iter);
// 1 when balances, key order and count are sound, else 0.
int avl_check(pl_avl* avl);
