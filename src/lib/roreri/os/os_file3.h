// Whole-file helpers: reading a file into memory, and the plain file test.
#pragma once

#include <cstddef>

// The file's text read in text mode, in 4096-byte chunks appended as
// strings (a chunk ends at its first NUL); stops after the first short
// chunk.  NULL when the file cannot be opened, is empty, or memory runs out.
char *os_cat(const char *path);
// The file's bytes (binary mode); *len (when given) gets the count.  NULL
// when the file cannot be opened, is empty, or memory runs out.
char *os_cat_bin(const char *path, size_t *len);
// The bytes followed by one zero byte; an empty file gives a 1-byte {0}.
char *os_cat_text(const char *path);
char *os_cat_bin_imp(const char *path, size_t *len, int add_zero);
int os_is_file(const char *path);  // 1 exists and no directory, 0 directory, -1 stat fails
