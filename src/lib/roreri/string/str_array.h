// A growable array of pointers or owned strings.  The string vector and the
// string map begin with the same four fields, so the truncate, sort and
// unique operations serve them too.
#pragma once

#include <cstdint>

// Bit 0 of flags: the array keeps its own copies of pushed strings.  The
// low four bits also select the comparator of sort and unique (bits 0-1
// strings, bit 2 addresses, bit 3 strings reached through a pointer).
#define STR_ARRAY_F_OWN 0x1u

struct str_array {
    char **items;       // the elements in order
    uint32_t count;     // number of elements
    uint32_t capacity;  // number of slots in items
    uint32_t flags;
};

// capacity + 1 zeroed slots (capacity 0 counts as 1); a low nibble of 0 in
// flags becomes 4.  NULL when memory runs out.
str_array *str_array_new(uint32_t capacity, uint32_t flags);
// Appends item (a copy of it with STR_ARRAY_F_OWN); 0, or -1 when the array
// cannot grow or the copy cannot be made.
int str_array_push(str_array *array, const char *item);
// Drops the elements from start on, freeing those it owns.
void str_array_truncate(str_array *array, uint32_t start);
// Frees the owned elements, the slots and the record; NULL is ignored.
void str_array_free(str_array *array);
// Sorts ascending with the comparator of flags.
void str_array_sort(str_array *array);
// Drops elements equal to their predecessor; 0.
int str_array_unique(str_array *array);
// Owned copies of the tokens of text cut at every character of seps (empty
// tokens included); NULL when memory runs out.
str_array *str_array_split(const char *text, const char *seps);
