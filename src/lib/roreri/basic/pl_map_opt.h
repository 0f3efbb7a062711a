// Options of a key-value container (dictionary or ordered tree).
#pragma once
#include <cstddef>
#include <cstdint>

#include "roreri/basic/cmp.h"

// Bytes of a key to hash, and their length.
typedef const void* (*pl_map_key_fn)(const void* key, size_t* len);
// Releases a value the container drops.
typedef void (*pl_map_release_fn)(void* ctx, void* value);

// Flag bits.  They differ between the two containers:
//                dictionary                         tree
//   0x1          text keys, copied by the map       text keys, copied by the tree
//   0x2          text keys owned by the caller      text keys owned by the caller
//   neither      keys are pointer-sized values compared by value
//   0x100        text values, copied by the map     text values, copied by the tree
//   0x200        dropped values go to `release`     dropped values go to os_free
//   0x400        -                                  dropped values go to `release`
enum : uint32_t {
  PL_MAP_KEY_COPY = 0x1,
  PL_MAP_KEY_REF = 0x2,
  PL_MAP_VAL_COPY = 0x100,
  PL_MAP_VAL_RELEASE = 0x200,  // dictionary: release; tree: os_free
  PL_AVL_VAL_RELEASE = 0x400,  // tree: release
};

struct pl_map_opt {
  int32_t type;       // 0 or 1: dictionary; 2: tree
  uint32_t flags;
  int32_t with_lock;  // non-zero: the map gets its own mutex
  int32_t slab_type;  // tree only; only 0 exists
  int32_t pool_type;  // tree only; only 0 exists
  int32_t reserved[2];
  pl_map_key_fn key_fn;          // dictionary only; default: a text and its length
  pl_cmp_fn key_cmp;             // default: text comparison (tree: see cmp_key_get_proc)
  pl_map_release_fn release;     // default: os_free of the value
  void* release_ctx;
};
