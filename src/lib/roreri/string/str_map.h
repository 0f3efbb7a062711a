// str_map: a small text-keyed map held as an array of rows (one allocation
// each), searched in order or, once sorted, by binary search.  The first
// four fields are laid out as those of str_array.
#pragma once

#include <cstdint>

// Mode bits of str_map.flags.
#define STR_MAP_KEY_TEXT 0x001u  // keys are texts inside the row (else caller-owned key pointers)
#define STR_MAP_VAL_TEXT 0x100u  // values are texts inside the row (else value pointers)
#define STR_MAP_VAL_OWN 0x200u   // value pointers are freed with their row or when replaced
#define STR_MAP_SORTED 0x080u    // rows sorted by key; lookups by binary search
#define STR_MAP_CMP_MASK 0x00fu  // comparator mode of cmp_array_get_proc (0 becomes 8)

// Rows, by flags: key text + NUL + value text + NUL (1 and 0x100); key text
// + NUL + value pointer stored unaligned right behind it (1 only); key
// pointer + value text + NUL (0x100 only); key pointer + value pointer.
struct str_map {
    void **rows;        // capacity slots, the first count in use
    uint32_t count;     // rows in use
    uint32_t capacity;  // slots allocated (may be preset before str_map_init)
    uint32_t flags;
};

// Stores flags (low nibble 0 becomes 8); allocates a preset capacity of
// zeroed slots (-1 when that fails); count 0.  0.
int str_map_init(str_map *map, uint32_t flags);
// A zeroed record with str_map_init; NULL when out of memory.
str_map *str_map_create(uint32_t flags);
// Appends a row (keys are not made unique, the map is not sorted again).
// 0, or -1 when memory runs out.
int str_map_add(str_map *map, const char *key, const void *val);
// Replaces the value of key, or adds it (sorting a sorted map again).  0 or -1.
int str_map_set(str_map *map, const char *key, const void *val);
// Sets STR_MAP_SORTED and sorts the rows ascending by key.
void str_map_sort(str_map *map);
// Row index of key, -1 when absent.
int str_map_find(const str_map *map, const char *key);
// The value of key (as str_map_get_val), NULL when absent.
void *str_map_get(const str_map *map, const char *key);
// Key text of row index, NULL when index is not below count.
const char *str_map_get_key(const str_map *map, uint32_t index);
// The value text inside the row (0x100) or the stored value pointer; NULL
// when index is not below count.
void *str_map_get_val(const str_map *map, uint32_t index);
// Removes the row of key: 0, or -1 when absent.
int str_map_del(str_map *map, const char *key);
// Frees row index (and its owned value pointer) and clears the slot.
void str_map_free_row(str_map *map, uint32_t index);
// Frees every row; count 0; the slot array stays.
void str_map_clear(str_map *map);
// str_map_clear and frees the slot array (init again before reuse).
void str_map_exit(str_map *map);
// str_map_exit and frees the record; NULL is ignored.
void str_map_free(str_map *map);
