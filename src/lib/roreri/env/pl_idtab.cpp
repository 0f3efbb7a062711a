/*
 * Looks ids up in caller-owned arrays, and runs the reverse search from a value to its id. The
 * unsorted get and set share one index search, while the sorted get tries the direct index and
 * then bisects, so pl_idtab_sort has to run first on a table that is not already ascending. There
 * is no locking, and a hit hands out the stored pointer itself, not a copy.
 */
#include "roreri/env/pl_idtab.h"

#include <cstdio>
#include <cstring>

#include "roreri/basic/sort.h"

int pl_cmp_call(const void *a, const void *b, void *compare)
{
    return reinterpret_cast<pl_cmp_fn>(compare)(a, b);
}

namespace {

// Shared by the misses of one thread; the next miss overwrites it.
thread_local char g_idtab_miss[32];

const char *idtab_miss(int id)
{
    snprintf(g_idtab_miss, sizeof(g_idtab_miss), "unkown(%d)", id);
    return g_idtab_miss;
}

int idtab_index(int id, const pl_idtab *table, int count)
{
    if (table == nullptr || count <= 0)
        return -1;
    // The range test comes first so that table[id] is read only inside the array; with ids {0, 1,
    // 5}, id 1 hits here while 5 goes to the scan.
    if (id >= 0 && id < count && table[id].id == id)
        return id;
    for (int i = 0; i < count; i++) {
        if (table[i].id == id)
            return i;
    }
    return -1;
}

int idtab_cmp_id(const void *a, const void *b)
{
    // Compared rather than subtracted, because the difference of two far-apart ids could overflow
    // int.
    int x = static_cast<const pl_idtab *>(a)->id, y = static_cast<const pl_idtab *>(b)->id;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The key is the id itself, held in the pointer-sized word.
int idtab_find_id(const void *key, const void *entry)
{
    int x = static_cast<int>(reinterpret_cast<intptr_t>(key)), y = static_cast<const pl_idtab *>(entry)->id;
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

const void *pl_idtab_get_sorted(int id, const pl_idtab *table, int count)
{
    if (table == nullptr || count <= 0)
        return idtab_miss(id);
    if (id >= 0 && id < count && table[id].id == id)
        return table[id].value;
    // The key argument carries the id itself, not an address; intptr_t keeps a negative id's sign
    // on the way through the pointer, and idtab_find_id casts it back.
    int i = pl_bsearch(reinterpret_cast<const void *>(static_cast<intptr_t>(id)), table, static_cast<uint32_t>(count),
                       sizeof(pl_idtab), idtab_find_id);
    return i < 0 ? idtab_miss(id) : table[i].value;
}

int pl_idtab_sort(pl_idtab *table, int count)
{
    if (table == nullptr || count <= 0)
        return 0;
    return pl_qsort(table, static_cast<uint32_t>(count), sizeof(pl_idtab), idtab_cmp_id);
}

const void *pl_idtab_get(int id, const pl_idtab *table, int count)
{
    int i = idtab_index(id, table, count);
    return i < 0 ? idtab_miss(id) : table[i].value;
}

int pl_idtab_set(int id, pl_idtab *table, int count, const void *value)
{
    int i = idtab_index(id, table, count);
    if (i < 0)
        return -1;
    table[i].value = value;
    return 0;
}

int pl_idtab_find_name(const char *text, const pl_idtab *table, int count)
{
    if (text == nullptr || table == nullptr)
        return -1;
    for (int i = 0; i < count; i++) {
        const char *v = static_cast<const char *>(table[i].value);
        if (v != nullptr && strcmp(v, text) == 0)
            return table[i].id;
    }
    return -1;
}

int pl_idtab_find_value(const void *value, const pl_idtab *table, int count)
{
    if (table == nullptr)
        return -1;
    for (int i = 0; i < count; i++) {
        if (table[i].value == value)
            return table[i].id;
    }
    return -1;
}
