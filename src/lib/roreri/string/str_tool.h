// Small text operations: character classes, trimming, heads of texts.
#pragma once

#include <cstddef>

// 1 for ' ' and the control characters 9 to 13, else 0.
int str_is_space(int c);
// Removes trailing, then leading characters that satisfy pred (when given)
// or equal extra (when not 0); a byte of 0x80 or above stops the trim on its
// side.  In place; returns s.
char *str_trim_if(char *s, int (*pred)(int), int extra);
// Blanks at both ends, in place; returns s.
char *str_trim(char *s);
// At most blen - 1 bytes of info in buf with CR and LF removed; returns buf.
char *str_get_head(const char *info, char *buf, size_t blen);
