// Conversion between UTF-16, UTF-8 and related encodings, through one
// engine with advancing cursors in the manner of iconv.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Encoding numbers.
enum str_utf_enc {
    STR_UTF16BE = 0,
    STR_UTF16LE = 1,
    STR_UTF32BE = 2,  // source only
    STR_UTF32LE = 3,  // source only
    STR_UTF32 = 4,    // 32-bit units in host byte order
    STR_UTF8 = 5,
    STR_ASCII = 6,
};

// Converts characters from *in (*inleft bytes) to *out (*outleft bytes);
// both cursors and counts advance.  A NULL out (or *out) only counts.
// Result: the bytes written (or needed); -1 with errno EILSEQ (illegal
// character), EBADF (encoding) or E2BIG (output full); the count so far
// with errno EINVAL when the input ends inside a character.
ssize_t str_utf_conv(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft);
// UTF-8 form of a code point (1-4 bytes), written when out is not NULL; a
// code point of 0x110000 or more is '?'.  The number of bytes.
int str_utf8_put(char *out, uint32_t cp);
// One 16-bit unit in the byte order of the encoding number (odd: little-endian).
void str_put_u16(void *out, uint16_t unit, int enc);

// UTF-16 little-endian texts end with a 0 unit; they need no alignment.
size_t str_utf16_len(const void *text);
void *str_utf16_cpy(void *dst, const void *src);
void *str_utf16_cat(void *dst, const void *src);

// A terminated UTF-16LE text into UTF-8 in (out, size); out or NULL.
char *str_utf16_to_utf8(const void *text, char *out, size_t size);
// Bytes of UTF-8 needed, terminator included, or -1.
ssize_t str_utf16_to_utf8_len(const void *text);
// With out: converts into (out, *size); without: *size = bytes needed.  1 or 0.
int str_utf16_to_utf8_size(char *out, size_t *size, const void *text);
// str_utf16_to_utf8 with out emptied on failure; returns out.
char *str_utf16_to_utf8_buf(const void *text, char *out, size_t size);
// A terminated UTF-8 text into UTF-16LE in (out, size); out or NULL.
void *str_utf8_to_utf16(const char *text, void *out, size_t size);
ssize_t str_utf8_to_utf16_len(const char *text);
void *str_utf8_to_utf16_buf(const char *text, void *out, size_t size);
// Code pages are not available on this platform: always NULL.
char *str_iconv_to_utf8(int code_page, const char *text);
