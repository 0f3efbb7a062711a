/*
 * Maps keys to values in an open-addressing hash table. Reading, storing and deleting all go
 * through dict_lookup, which answers with the matching slot or with one where the key could be
 * placed, and callers tell the two apart with live(). A deletion leaves a marker behind so that
 * longer probe paths stay intact, and dict_set enlarges or rebuilds the table when it is about
 * two-thirds full. Keys are compared by content or, when value_keys holds, as bare pointer-sized
 * values.
 */
#include "roreri/basic/dict.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/hash/hash_tab.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// An all-ones key marks a deleted slot and null an empty one, so neither can be a key; dict_set,
// dict_get and dict_del turn both away.
const void* const DELETED = reinterpret_cast<const void*>(~static_cast<uintptr_t>(0));
constexpr int32_t MAX_SLOTS = 1 << 30;

const void* default_key_fn(const void* key, size_t* len) {
  *len = key ? strlen(static_cast<const char*>(key)) : 0;
  return key;
}

int default_key_cmp(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void default_release(void*, void* value) { os_free(value); }

bool live(const pl_dict_slot& s) { return s.key != nullptr && s.key != DELETED; }

// Value keys are equal only when their values are: never ask key_cmp.
bool value_keys(const pl_dict* d) { return !(d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_REF)) && d->key_fn == default_key_fn; }

// A value key is hashed from the bytes of the pointer itself, any other from the bytes key_fn
// names. Keys that key_cmp calls equal must therefore yield identical bytes, or the lookup will
// not match them.
uint32_t hash_key(const pl_dict* d, const void* key) {
  if (value_keys(d)) return hash_murmur2(&key, sizeof key);
  size_t len = 0;
  const void* bytes = d->key_fn(key, &len);
  return hash_murmur2(bytes, len);
}

void drop_value(pl_dict* d, void* value) {
  if ((d->flags & (PL_MAP_VAL_COPY | PL_MAP_VAL_RELEASE)) && value) d->release(d->release_ctx, value);
}

// Places every live slot of an old table into a fresh one of n slots.
int rehash(pl_dict* d, int32_t n) {
  // Nothing is changed until this allocation succeeds, so the dictionary stays usable after -1.
  auto* fresh = static_cast<pl_dict_slot*>(os_malloc0(static_cast<size_t>(n) * sizeof(pl_dict_slot)));
  if (!fresh) return -1;
  pl_dict_slot* old = d->slots;
  const int32_t old_size = d->size;
  d->slots = fresh;
  d->size = n;
  d->used = d->fill = 0;
  for (int32_t i = 0; i < old_size; i++) {
    if (!live(old[i])) continue;
    uint32_t h;
    pl_dict_slot* s = dict_lookup(d, old[i].key, &h);
    // Key and value pointers move over without new copies, and deleted markers are left behind.
    s->key = old[i].key;
    s->value = old[i].value;
    s->hash = h;
    d->used++;
    d->fill++;
  }
  os_free(old);
  return 0;
}

}  // namespace

pl_dict* dict_new(const pl_map_opt* opt) {
  auto* d = static_cast<pl_dict*>(os_malloc0(sizeof(pl_dict)));
  if (!d) return nullptr;
  // The size starts at 8 and only ever doubles, which keeps it a power of two as the mask in
  // dict_lookup requires. Zeroed slots read as empty.
  d->size = 8;
  d->slots = static_cast<pl_dict_slot*>(os_malloc0(8 * sizeof(pl_dict_slot)));
  if (!d->slots) {
    os_free(d);
    return nullptr;
  }
  if (opt) {
    d->flags = opt->flags;
    d->key_fn = opt->key_fn;
    d->key_cmp = opt->key_cmp;
    d->release = opt->release;
    d->release_ctx = opt->release_ctx;
  }
  if (!d->key_fn) d->key_fn = default_key_fn;
  if (!d->key_cmp) d->key_cmp = default_key_cmp;
  if (!d->release) d->release = default_release;
  return d;
}

pl_dict* dict_new_flags(uint32_t flags) {
  pl_map_opt o{};
  o.flags = flags;
  return dict_new(&o);
}

void dict_exit(pl_dict* d) {
  PAL_ASSERT(d!=NULL);
  for (int32_t i = 0; i < d->size; i++) {
    pl_dict_slot& s = d->slots[i];
    if (!live(s)) continue;
    if (d->flags & PL_MAP_KEY_COPY) os_free(const_cast<void*>(s.key));
    drop_value(d, s.value);
  }
  os_free(d->slots);
  os_free(d);
}

// A returned slot does not prove that the key is present. The result is null when the probe gives
// up after size steps without meeting a match or a reusable slot; dict_set then resizes and tries
// once more.
pl_dict_slot* dict_lookup(pl_dict* d, const void* key, uint32_t* hash) {
  const uint32_t h = hash_key(d, key);
  if (hash) *hash = h;
  const bool by_value = value_keys(d);
  const uint32_t mask = static_cast<uint32_t>(d->size) - 1;
  uint32_t i = h & mask;
  pl_dict_slot* s = &d->slots[i];
  if (s->key == nullptr || s->key == key) return s;
  pl_dict_slot* free_slot = nullptr;
  if (s->key == DELETED)
    free_slot = s;
  else if (!by_value && s->hash == h && d->key_cmp(key, s->key) == 0)
    return s;
  uint32_t perturb = h;
  for (int32_t n = 0; n < d->size; n++) {
    // Mixing in the upper hash bits separates keys that share a first slot. With 8 slots and a
    // hash of 13 the path is 5, then 25 + 13 + 1 = 39, slot 7, then, with perturb down to 0, 36,
    // slot 4.
    i = (5 * i + perturb + 1) & mask;
    perturb >>= 5;
    s = &d->slots[i];
    // An empty slot ends the search, as the key would have been placed here at the latest. A
    // marker passed earlier is preferred, so new keys reuse deleted slots.
    if (s->key == nullptr) return free_slot ? free_slot : s;
    if (s->key == key) return s;
    if (s->key == DELETED) {
      if (!free_slot) free_slot = s;
    } else if (!by_value && s->hash == h && d->key_cmp(s->key, key) == 0) {
      return s;
    }
  }
  return free_slot;
}

int dict_resize(pl_dict* d) {
  // Small tables grow until they exceed four times the live entries, large ones twice. With 8
  // slots and 6 live entries the target is above 24, so the size goes to 16 and then 32. The table
  // never shrinks.
  const int64_t factor = d->size < 64001 ? 4 : 2;
  int64_t n = d->size;
  while (n <= factor * d->used) n *= 2;
  if (n > MAX_SLOTS) return -1;
  if (n == d->size) {
    // Same size: only worth a rehash when deleted markers fill the table.
    if (d->fill == d->used) return 0;
  }
  return rehash(d, static_cast<int32_t>(n));
}

int dict_set(pl_dict* d, const void* key, void* value) {
  if (!d || key == nullptr || key == DELETED) return -1;
  uint32_t h;
  pl_dict_slot* s = dict_lookup(d, key, &h);
  if (!s) {
    if (dict_resize(d) < 0) return -1;
    s = dict_lookup(d, key, &h);
    if (!s) return -1;
  }
  // An existing entry keeps its stored key and only its value is exchanged.
  const bool is_new = !live(*s);
  const void* k = key;
  if (is_new && (d->flags & PL_MAP_KEY_COPY)) {
    k = os_strdup(static_cast<const char*>(key));
    if (!k) return -1;
  }
  void* v = value;
  void* old = is_new ? nullptr : s->value;
  if (d->flags & PL_MAP_VAL_COPY) {
    // The copy is made before the old text is freed, so value may point into that text and a
    // failure keeps the entry unchanged.
    if (value) {
      v = os_strdup(static_cast<const char*>(value));
      if (!v) {
        if (k != key) os_free(const_cast<void*>(k));
        return -1;
      }
    }
    os_free(old);
  } else if (d->flags & PL_MAP_VAL_RELEASE) {
    d->release(d->release_ctx, old);
  }
  if (is_new) {
    s->key = k;
    s->hash = h;
    d->used++;
    d->fill++;
  }
  s->value = v;
  // Comes last because a rehash makes s stale. With 8 slots a fill of 5 gives 15 against 16 and
  // passes, while 6 gives 18 and resizes. A failure is only logged, since the entry is already
  // stored.
  if (is_new && 3 * static_cast<int64_t>(d->fill) >= 2 * static_cast<int64_t>(d->size)) {
    if (dict_resize(d) < 0) PAL_ERR("dict resize failed size=%d used=%d\n", d->size, d->used);
  }
  return 0;
}

void* dict_get(pl_dict* d, const void* key, void* def) {
  if (!d || key == nullptr || key == DELETED) return def;
  pl_dict_slot* s = dict_lookup(d, key, nullptr);
  // An entry stored with a null value gives null, not def.
  return s && live(*s) ? s->value : def;
}

int dict_del(pl_dict* d, const void* key) {
  if (!d || key == nullptr || key == DELETED) return -1;
  pl_dict_slot* s = dict_lookup(d, key, nullptr);
  if (!s || !live(*s)) return -1;
  if (d->flags & PL_MAP_KEY_COPY) os_free(const_cast<void*>(s->key));
  // Resetting the key to null would stop dict_lookup here and hide keys placed further along the
  // same path.
  s->key = DELETED;
  void* v = s->value;
  s->value = nullptr;
  d->used--;
  // Runs after the slot and count are updated, so a release function finds the entry already gone.
  drop_value(d, v);
  return 0;
}

int dict_count(const pl_dict* d) { return d ? d->used : 0; }

// Start with cursor 0 and pass each result back in until -1. Deleting between steps is fine
// because dict_del moves no slots, but dict_set may rebuild the table and change the order.
int dict_next(const pl_dict* d, int cursor, const void** key, void** value) {
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  if (!d || cursor < 0 || !key || !value) return -1;
  for (int32_t i = cursor; i < d->size; i++) {
    if (live(d->slots[i])) {
      *key = d->slots[i].key;
      *value = d->slots[i].value;
      return i + 1;
    }
  }
  return -1;
}

int dict_get_key_list(pl_dict* d, pl_dict_key_node** list) {
  PAL_ASSERT(d!=NULL);
  *list = nullptr;
  if (value_keys(d)) return -1;  // only text keys can be copied
  pl_dict_key_node** tail = list;
  for (int32_t i = 0; i < d->size; i++) {
    if (!live(d->slots[i])) continue;
    auto* n = static_cast<pl_dict_key_node*>(os_malloc0(sizeof(pl_dict_key_node)));
    // Nodes built before a failure stay in the list, which is properly ended, and the caller still
    // has to pass it to dict_free_key_list.
    if (!n) return -1;
    n->key = os_strdup(static_cast<const char*>(d->slots[i].key));
    if (!n->key) {
      os_free(n);
      return -1;
    }
    *tail = n;
    tail = &n->next;
  }
  return 0;
}

void dict_free_key_list(pl_dict_key_node* list) {
  while (list) {
    pl_dict_key_node* next = list->next;
    os_free(list->key);
    os_free(list);
    list = next;
  }
}
