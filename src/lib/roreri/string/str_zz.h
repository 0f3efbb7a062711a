// zz-lists: NUL-terminated items ended by an empty item ("a\0b\0\0").
#pragma once

#include <cstddef>

// Stores a pointer to each item in array (room for max); the number of items
// and, in *total, the bytes of the list with its closing NUL.  -1 when there
// are more than max items.
int str_split_zz(const char *str, const char **array, int max, int *total);
// Index of the first NUL followed by a second NUL within max bytes (max 0:
// 65536); 0 for an empty list; -1 when there is none.
int str_zz_end(const char *list, int max);
// New copy of the whole list.
char *str_zz_dup(const char *list);
