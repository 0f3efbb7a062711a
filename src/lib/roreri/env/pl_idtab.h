// Id tables: small {id, value} lookup tables (level names, comparators,
// stream drivers, application ids), and the comparator adapter that the
// context-free sort and search routines pass to their context forms.
#pragma once

#include <cstddef>
#include <cstdint>

// A plain comparator: negative, zero or positive as a orders before, with or
// after b.
typedef int (*pl_cmp_fn)(const void *a, const void *b);
// A comparator with the caller's context.
typedef int (*pl_cmp_r_fn)(const void *a, const void *b, void *ctx);

// Calls compare (a plain comparator handed over as the context) with a and b.
int pl_cmp_call(const void *a, const void *b, void *compare);

// One entry of an id table.  Tables are usually constant and ordered so that
// table[i].id == i; the value is usually a constant text or a function.
struct pl_idtab {
    int32_t id;
    const void *value;
};

// The value stored for id: the direct index first (0 <= id < count and
// table[id].id == id), then a scan from the first entry.  A miss gives the
// text "unkown(<id>)" in a per-thread buffer that the next miss overwrites;
// an entry that holds NULL gives NULL.
const void *pl_idtab_get(int id, const pl_idtab *table, int count);
// The same, with a binary search in place of the scan; the table must be
// sorted ascending by id (pl_idtab_sort).
const void *pl_idtab_get_sorted(int id, const pl_idtab *table, int count);
// Stores value at the entry of id (direct index or scan): 0, or -1 when the
// id is absent.
int pl_idtab_set(int id, pl_idtab *table, int count, const void *value);
// Id of the first entry whose non-NULL value equals text exactly, or -1.
int pl_idtab_find_name(const char *text, const pl_idtab *table, int count);
// Id of the first entry whose value is the pointer value, or -1.
int pl_idtab_find_value(const void *value, const pl_idtab *table, int count);
// Sorts the entries ascending by signed id.
int pl_idtab_sort(pl_idtab *table, int count);
