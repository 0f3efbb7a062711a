// Decoding of backslash escapes as written in program sources.
#pragma once

#include <cstddef>

// The next decoded value (0-255) with *cursor moved behind its source
// characters; -1 at the terminating NUL.  \x, \u and \U take every following
// hexadecimal digit and keep the low 8 bits; a trailing backslash gives the
// backslash itself and stops at the NUL.
int str_unescape_get_chr(const char **cursor);
// Decodes text into buf; *out_len (optional) = decoded length + 1.  A text
// that does not fit gives an empty buf and length 1.  Returns buf.
char *str_unescape_cstr_buf(const char *text, char *buf, size_t blen, size_t *out_len);
// New decoded text; NULL when it is empty or memory runs out.
char *str_unescape_cstr_alloc(const char *text, size_t *out_len);
// Decodes over the text itself; returns it.
char *str_unescape_cstr_inplace(char *text, size_t *out_len);
// str_unescape_cstr_alloc, then one enclosing pair of double quotes removed.
char *str_unescape_cstr_unquote_alloc(const char *text);
