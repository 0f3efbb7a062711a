// The string map: rows in a slot array, linear or binary search.
#include "roreri/string/str_map.h"

#include <cstring>

#include "roreri/basic/cmp.h"
#include "roreri/basic/sort.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_str.h"
#include "roreri/os/pl_assert.h"

namespace {

// Keeps key and value pairs as separately allocated rows behind an array of pointers, so growing,
// sorting and deleting move pointers and never row contents. The flags fix the layout of a row,
// and the row_* helpers are the place where that layout is known; the public functions go through
// them. Lookups, replacement and deletion all start from str_map_find, which trusts STR_MAP_SORTED
// to tell the truth about the order. The flags must therefore stay as they were when the first row
// was added, apart from the sorted bit.
const uint32_t k_first_slots = 16;
const uint32_t k_fast_growth_below = 64001;

bool key_text(const str_map *m) { return (m->flags & STR_MAP_KEY_TEXT) != 0; }
bool val_text(const str_map *m) { return (m->flags & STR_MAP_VAL_TEXT) != 0; }

const char *row_key(const str_map *m, const void *row)
{
    if (key_text(m))
        return static_cast<const char *>(row);
    const char *k;
    // A key pointer is read by memcpy because the row is plain bytes. The text it points to stays
    // with the caller and must outlive the row.
    memcpy(&k, row, sizeof(k));
    return k;
}

// Address of the value field of a row: the value text (0x100) or the place
// of the value pointer, which follows the key's NUL without alignment when
// the key is inline.
char *row_val_field(const str_map *m, void *row)
{
    char *p = static_cast<char *>(row);
    if (key_text(m))
        return p + strlen(p) + 1;
    return p + sizeof(char *);
}

void *row_val(const str_map *m, void *row)
{
    char *f = row_val_field(m, row);
    if (val_text(m))
        return f;
    void *v;
    memcpy(&v, f, sizeof(v));
    return v;
}

// A new row of key and val in the layout of the flags; NULL when out of
// memory.
void *row_new(const str_map *m, const char *key, const void *val)
{
    const char *vtext = static_cast<const char *>(val);
    // A NULL value becomes an empty text, so a text-valued row always has a value to measure and
    // to return.
    if (val_text(m) && vtext == nullptr)
        vtext = "";
    size_t klen = key_text(m) ? strlen(key) + 1 : sizeof(char *);
    size_t vlen = val_text(m) ? strlen(vtext) + 1 : sizeof(void *);
    // The key "ab" with the text "xyz" takes 3 + 4 = 7 bytes; with a value pointer of 8 bytes it
    // takes 3 + 8 = 11.
    size_t size = klen + vlen;
    char *row = static_cast<char *>(os_malloc(size));
    if (row == nullptr)
        return nullptr;
    if (key_text(m) && val_text(m)) {
        mem_cat_strs(row, size, key, vtext, static_cast<const char *>(nullptr));
    } else if (key_text(m)) {
        mem_cat_strs(row, size, key, static_cast<const char *>(nullptr));
        memcpy(row + klen, &val, sizeof(val));
    } else if (val_text(m)) {
        memcpy(row, &key, sizeof(key));
        mem_cat_strs(row + klen, size - klen, vtext, static_cast<const char *>(nullptr));
    } else {
        memcpy(row, &key, sizeof(key));
        memcpy(row + klen, &val, sizeof(val));
    }
    return row;
}

int grow(str_map *m)
{
    if (m->capacity == 0) {
        void **slots = static_cast<void **>(os_calloc(k_first_slots, sizeof(void *)));
        if (slots == nullptr)
            return -1;
        os_free(m->rows);
        m->rows = slots;
        m->capacity = k_first_slots;
        return 0;
    }
    if (m->count < m->capacity)
        return 0;
    // From the first 16 slots the array goes to 64, 256, 1024, 4096, 16384 and 65536, and doubles
    // from there on. The product is formed in 64 bits so that passing the 32-bit limit is seen
    // instead of wrapping.
    uint64_t cap = static_cast<uint64_t>(m->capacity) * (m->capacity < k_fast_growth_below ? 4 : 2);
    if (cap > UINT32_MAX)
        return -1;
    void **slots = static_cast<void **>(os_realloc(m->rows, static_cast<size_t>(cap) * sizeof(void *)));
    if (slots == nullptr)
        return -1;
    // realloc leaves the new slots undefined, while str_map_free_row takes any slot up to capacity
    // and relies on NULL for an unused one.
    memset(slots + m->capacity, 0, static_cast<size_t>(cap - m->capacity) * sizeof(void *));
    m->rows = slots;
    m->capacity = static_cast<uint32_t>(cap);
    return 0;
}

void free_owned_val(const str_map *m, void *row)
{
    // Needs the pointer still inside the row, so it must run before the row is freed or the field
    // overwritten.
    if (!val_text(m) && (m->flags & STR_MAP_VAL_OWN))
        os_free(row_val(m, row));
}

}  // namespace

int str_map_init(str_map *map, uint32_t flags)
{
    if ((flags & STR_MAP_CMP_MASK) == 0)
        flags |= 8;
    map->flags = flags;
    map->count = 0;
    map->rows = nullptr;
    // capacity is read here, not set, so a record that str_map_create did not zero must have it
    // filled in by the caller, with 0 for no preset.
    if (map->capacity > 0) {
        map->rows = static_cast<void **>(os_calloc(map->capacity, sizeof(void *)));
        if (map->rows == nullptr) {
            map->capacity = 0;
            return -1;
        }
    }
    return 0;
}

str_map *str_map_create(uint32_t flags)
{
    auto *map = static_cast<str_map *>(os_malloc0(sizeof(str_map)));
    if (map == nullptr)
        return nullptr;
    str_map_init(map, flags);
    return map;
}

int str_map_add(str_map *map, const char *key, const void *val)
{
    if (map == nullptr || key == nullptr)
        return -1;
    // Space is made before the row, so a failure in either step leaves count and the existing rows
    // as they were.
    if (grow(map) != 0)
        return -1;
    void *p = row_new(map, key, val);
    PAL_CHK_ASSERT(p, -1);
    // The row goes to the end even when STR_MAP_SORTED is set. After direct adds to a sorted map,
    // str_map_sort must run before the next lookup; many adds can share one sort.
    map->rows[map->count++] = p;
    return 0;
}

int str_map_set(str_map *map, const char *key, const void *val)
{
    if (map == nullptr || key == nullptr)
        return -1;
    int i = str_map_find(map, key);
    if (i < 0) {
        int rc = str_map_add(map, key, val);
        if (rc == 0 && (map->flags & STR_MAP_SORTED))
            str_map_sort(map);
        return rc;
    }
    void *row = map->rows[i];
    if (!val_text(map)) {
        free_owned_val(map, row);
        // A pointer field has a fixed size, so the row is reused and its key stays untouched.
        memcpy(row_val_field(map, row), &val, sizeof(val));
        return 0;
    }
    const char *vtext = val != nullptr ? static_cast<const char *>(val) : "";
    char *old = row_val_field(map, row);
    size_t nlen = strlen(vtext);
    // Room is judged by the present text, not by the size first allocated. "abcdef" replaced by
    // "ab" stays in place, but a following "abcd" gets a new row. memmove allows val to point into
    // the old text.
    if (strlen(old) >= nlen) {
        memmove(old, vtext, nlen + 1);
        return 0;
    }
    // The new row takes its key from the old one, and val may lie in it too, so the old row is
    // freed last. Value texts obtained earlier from str_map_get become invalid here.
    void *nval = row_new(map, row_key(map, row), vtext);
    PAL_CHK_ASSERT(nval, -1);
    map->rows[i] = nval;
    os_free(row);
    return 0;
}

void str_map_sort(str_map *map)
{
    if (map == nullptr)
        return;
    map->flags |= STR_MAP_SORTED;
    if (map->count == 0)
        return;
    pl_cmp_fn cmp = cmp_array_get_proc(static_cast<int>(map->flags & STR_MAP_CMP_MASK), nullptr, 0);
    if (cmp != nullptr)
        pl_qsort(map->rows, map->count, sizeof(void *), cmp);
}

int str_map_find(const str_map *map, const char *key)
{
    if (map == nullptr || key == nullptr || map->count == 0)
        return -1;
    // The two comparators differ in what a slot leads to: the key text itself, or a row that
    // begins with a pointer to it.
    if (map->flags & STR_MAP_SORTED)
        return pl_bsearch(key, map->rows, map->count, sizeof(void *),
                          key_text(map) ? cmp2_find_str : cmp2_find_str_pp);
    // Unsorted maps may hold a key twice; the row added first is the one found.
    for (uint32_t i = 0; i < map->count; i++) {
        if (strcmp(row_key(map, map->rows[i]), key) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

void *str_map_get(const str_map *map, const char *key)
{
    int i = str_map_find(map, key);
    return i < 0 ? nullptr : str_map_get_val(map, static_cast<uint32_t>(i));
}

const char *str_map_get_key(const str_map *map, uint32_t index)
{
    if (map == nullptr || index >= map->count)
        return nullptr;
    return row_key(map, map->rows[index]);
}

void *str_map_get_val(const str_map *map, uint32_t index)
{
    if (map == nullptr || index >= map->count)
        return nullptr;
    return row_val(map, map->rows[index]);
}

int str_map_del(str_map *map, const char *key)
{
    int i = str_map_find(map, key);
    if (i < 0)
        return -1;
    str_map_free_row(map, static_cast<uint32_t>(i));
    uint32_t idx = static_cast<uint32_t>(i);
    // Closing the gap keeps the order, so a sorted map stays sorted. With 5 rows and index 1,
    // three pointers move down.
    memmove(map->rows + idx, map->rows + idx + 1, (map->count - idx - 1) * sizeof(void *));
    // The last slot still repeats the pointer just moved; clearing it keeps one row from being
    // reachable through two slots.
    map->rows[map->count - 1] = nullptr;
    map->count--;
    return 0;
}

void str_map_free_row(str_map *map, uint32_t index)
{
    if (map == nullptr || index >= map->capacity || map->rows[index] == nullptr)
        return;
    free_owned_val(map, map->rows[index]);
    os_free(map->rows[index]);
    // Leaves a hole and does not touch count. Lookups read each row they visit, so a caller must
    // close the hole or reset count, as str_map_del and str_map_clear do.
    map->rows[index] = nullptr;
}

void str_map_clear(str_map *map)
{
    if (map == nullptr)
        return;
    for (uint32_t i = 0; i < map->count; i++)
        str_map_free_row(map, i);
    map->count = 0;
}

void str_map_exit(str_map *map)
{
    if (map == nullptr)
        return;
    str_map_clear(map);
    os_free(map->rows);
    map->rows = nullptr;
    // With capacity 0 and rows NULL, a second exit finds nothing to free.
    map->capacity = 0;
}

void str_map_free(str_map *map)
{
    if (map == nullptr)
        return;
    str_map_exit(map);
    os_free(map);
}
