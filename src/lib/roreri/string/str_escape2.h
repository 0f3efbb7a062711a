// Escaping of texts: JSON strings, tab-separated fields (also of whole
// zz-lists) and CSV fields.  The engines take a length, so NUL bytes inside
// it are escaped too.
#pragma once

#include <cstddef>

// Engines.  dst NULL: the bytes the escaped text needs, NUL included.
// size 0: writes everything (dst holds the measured size); result the
// measured size.  Otherwise writes within size: all or an empty dst (the
// overflow is logged); result the bytes written with the NUL, 0 when empty.
size_t str_escape_json_imp(const char *text, size_t len, char *dst, size_t size);
size_t str_escape_tab_imp(const char *text, size_t len, char *dst, size_t size);

// A NULL or empty text gives an empty dst; returns dst.
char *str_escape_json(const char *text, char *dst, size_t size);
char *str_escape_tab_buf(const char *text, char *dst, size_t size);
// New escaped texts (a new empty text for NULL or empty).
char *str_escape_json_alloc(const char *text);
char *str_escape_tab_alloc_len(const char *text, size_t len);
char *str_escape_tab_alloc(const char *text);
// Tab escaping of a whole zz-list (found within max bytes) with its NULs as
// \0; "\\0\\0" for an empty list or one without its end.  Returns out.
char *str_escape_tab_zz_buf(const char *list, int max, char *out, size_t size);

// CSV field: the JSON escaping, enclosed in double quotes when it holds ','
// and does not start with one.  n is the JSON engine's measured size; buf
// needs n + 2 bytes.
char *str_escape_csv_imp(const char *text, size_t len, char *buf, size_t n);
char *str_escape_csv(const char *text, char *dst, size_t dsize);
char *str_escape_csv_alloc(const char *text);
