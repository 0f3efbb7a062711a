/*
 * Puts one interface over two containers, a hash dictionary and an ordered tree, choosing by the
 * type stored in the map at creation. Set, delete, find and for_each hold the map's mutex through
 * a scoped guard; count, the walk functions and get_at do not take it. The wrappers also even out
 * the two containers' result codes and walk states, so a caller sees 0 or -1 and a single
 * iterator.
 */
#include "roreri/basic/pl_map.h"

#include <cstring>

#include "roreri/env/os_malloc.h"

namespace {

constexpr int32_t MAP_DICT = 1;
constexpr int32_t MAP_AVL = 2;

// Unlocks on every return path of the function that declares it. A map made without a lock passes
// its null lock through here as well.
struct map_guard {
  pl_map* m;
  explicit map_guard(pl_map* map) : m(map) { mutex_lock(m->lock); }
  ~map_guard() { mutex_unlock(m->lock); }
};

pl_dict* dict_of(const pl_map* m) { return static_cast<pl_dict*>(m->impl); }
pl_avl* avl_of(const pl_map* m) { return static_cast<pl_avl*>(m->impl); }

}  // namespace

pl_map* pl_map_new(const pl_map_opt* opt) {
  pl_map_opt none{};
  if (!opt) opt = &none;
  int32_t type;
  // Types 0 and 1 are both stored as 1, so the other functions test for just two values.
  if (opt->type == 0 || opt->type == 1)
    type = MAP_DICT;
  else if (opt->type == 2)
    type = MAP_AVL;
  else
    return nullptr;
  auto* m = static_cast<pl_map*>(os_malloc0(sizeof(pl_map)));
  if (!m) return nullptr;
  m->type = type;
  m->impl = type == MAP_DICT ? static_cast<void*>(dict_new(opt)) : static_cast<void*>(avl_new(opt));
  if (!m->impl) {
    os_free(m);
    return nullptr;
  }
  // The zeroed allocation leaves the lock null when none is asked for.
  if (opt->with_lock) m->lock = mutex_malloc();
  return m;
}

pl_map* pl_map_new_dict(uint32_t flags) {
  pl_map_opt o{};
  o.flags = flags;
  return pl_map_new(&o);
}

// Takes no lock, so no other thread may still be using the map. The container goes first, then the
// mutex, then the map itself.
void pl_map_free(pl_map* map) {
  if (!map) return;
  if (map->type == MAP_DICT)
    dict_exit(dict_of(map));
  else if (map->type == MAP_AVL)
    avl_free(avl_of(map));
  mutex_free(map->lock);
  os_free(map);
}

int pl_map_set(pl_map* map, const void* key, void* value) {
  map_guard g(map);
  if (map->type == MAP_DICT) return dict_set(dict_of(map), key, value);
  // The tree reports 1 for a newly added entry; any other result becomes -1.
  if (map->type == MAP_AVL) return avl_set(avl_of(map), key, value) == 1 ? 0 : -1;
  return -1;
}

int pl_map_del(pl_map* map, const void* key) {
  map_guard g(map);
  if (map->type == MAP_DICT) return dict_del(dict_of(map), key);
  if (map->type == MAP_AVL) return avl_del(avl_of(map), key) == 1 ? 0 : -1;
  return -1;
}

void* pl_map_find_nolock(pl_map* map, const void* key) {
  if (map->type == MAP_DICT) return dict_get(dict_of(map), key, nullptr);
  if (map->type == MAP_AVL) return avl_find_value(avl_of(map), key);
  return nullptr;
}

void* pl_map_find(pl_map* map, const void* key) {
  map_guard g(map);
  return pl_map_find_nolock(map, key);
}

// A stored null value cannot be told from a missing key: both give def.
void* pl_map_get(pl_map* map, const void* key, void* def) {
  void* v = pl_map_find(map, key);
  return v ? v : def;
}

uint64_t pl_map_count(const pl_map* map) {
  if (map->type == MAP_DICT) return static_cast<uint64_t>(dict_count(dict_of(map)));
  if (map->type == MAP_AVL) return avl_count(avl_of(map));
  return static_cast<uint64_t>(-1);
}

void pl_map_first(pl_map* map, pl_map_iter* iter, int dir) {
  memset(iter, 0, sizeof *iter);
  if (map->type == MAP_DICT) {
    iter->cursor = dict_next(dict_of(map), 0, &iter->key, &iter->value);
  } else if (map->type == MAP_AVL) {
    avl_iter_first(&iter->avl, avl_of(map), dir);
    iter->key = iter->avl.key;
    iter->value = iter->avl.value;
  }
}

void pl_map_next(pl_map* map, pl_map_iter* iter) {
  if (map->type == MAP_DICT) {
    // A cursor of -1 marks a finished walk; it is not passed on as a slot, and further calls keep
    // returning a null key.
    if (iter->cursor < 0) {
      iter->key = nullptr;
      iter->value = nullptr;
      return;
    }
    iter->cursor = dict_next(dict_of(map), iter->cursor, &iter->key, &iter->value);
  } else if (map->type == MAP_AVL) {
    avl_iter_next(&iter->avl);
    iter->key = iter->avl.key;
    iter->value = iter->avl.value;
  }
}

int pl_map_for_each(pl_map* map, pl_map_each_fn fn, void* ctx) {
  map_guard g(map);
  pl_map_iter it;
  // A null key ends a dictionary walk, as a dictionary cannot hold one. In a tree a key may be the
  // value 0, so the node decides there.
  for (pl_map_first(map, &it, 0); it.key || (map->type == MAP_AVL && it.avl.node); pl_map_next(map, &it))
    fn(ctx, it.key, it.value);
  return 0;
}

// Steps from the first entry each time, so the cost grows with index. Beyond the last entry the
// outs are left untouched.
int pl_map_get_at(pl_map* map, uint64_t index, const void** key, void** value) {
  pl_map_iter it;
  uint64_t i = 0;
  for (pl_map_first(map, &it, 0); it.key || (map->type == MAP_AVL && it.avl.node); pl_map_next(map, &it), i++) {
    if (i == index) {
      *key = it.key;
      *value = it.value;
      return 0;
    }
  }
  return -1;
}

void pl_map_lock(pl_map* map) { mutex_lock(map->lock); }
void pl_map_unlock(pl_map* map) { mutex_unlock(map->lock); }
void pl_map_free_item(void* item) { os_free(item); }
