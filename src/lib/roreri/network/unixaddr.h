#pragma once
// Local (unix) socket addresses: a file-system path or a name in the abstract namespace.

#include <cstddef>
#include <cstdint>

#define OS_UNIXADDR_CSTR_MAXN 108

struct os_unixaddr {
    uint8_t abstract; // 1: the system address's path starts with a zero byte and the name follows it
    char path[108];   // NUL-terminated
};

void os_unixaddr_clear(os_unixaddr *unixaddr); // zeroes the path; the abstract flag is left
int os_unixaddr_is_abstract(const os_unixaddr *unixaddr);
// The paths are equal texts (the abstract flags are not compared).
int os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other);
// The path as text; data needs at least OS_UNIXADDR_CSTR_MAXN bytes.  data, or NULL.
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn);
// Stores the flag and the text; 0 when the text has 108 characters or more, else 1.
int os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, int abstract);
