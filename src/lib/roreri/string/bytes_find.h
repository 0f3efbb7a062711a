// Byte-pattern search in buffers.  Every search reads only the len bytes of
// the buffer and returns a pointer to the first match, or NULL.
#pragma once

#include <cstddef>
#include <cstdint>

// Quick-search (shift table on the byte after the window).  A pattern that is
// empty or longer than the buffer is never found.
const uint8_t *bytes_find(const void *buf, size_t len, const void *pattern, size_t plen);
// Position by position: a byte matches when it equals the pattern's or the
// mask byte is '?'.  A mask shorter than plen gives NULL.
const uint8_t *bytes_find_mask(const void *data, size_t len, const void *pattern, size_t plen, const char *mask);
const uint8_t *bytes_find_plain(const void *data, size_t len, const void *pattern, size_t plen);
// The bytes of a hexadecimal text ("4142"; "41?43" where '?' is any one
// byte); NULL as well for a text that does not decode.
const uint8_t *str_findhex(const void *data, size_t len, const char *hex);
// The bytes of text without its terminator.
const uint8_t *bytes_find_str(const void *buf, size_t len, const char *text);
