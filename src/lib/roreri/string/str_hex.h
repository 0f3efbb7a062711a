// Hexadecimal encoding (lower-case digits) and the decoders of hexadecimal
// texts, separated pairs and byte patterns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Length argument that means "the length of the text".
#define STR_HEX_TEXT_LEN ((size_t)-1)

// 0-15, or 255 for a character that is no hexadecimal digit.
uint8_t str_hex_chr_2_val(int c);
// 1 with the digit value in *val, or 0.
int str_hex_chr_val(uint8_t *val, int c);
// 0-15, or -1.
int str_hex_val_tab(int c);

// 2 * len digits and a terminator; -1 (nothing written) when size is below
// 2 * len + 1.  len STR_HEX_TEXT_LEN (-1) takes the length of the text in.
// With out NULL returns 2 * len + 1.
ssize_t str_bin_encode_hex(const void *in, size_t len, char *out, size_t size);
char *str_bin_encode_hex_alloc(const void *in, size_t len);
char *str_encode_hex_alloc(const char *text);
// 1, or 0 with out emptied when size is below 2 * len + 1.
int str_bin_2_hex_buf(const void *in, size_t len, char *out, size_t size);

// Pairs of digits (either case) into bytes, plus a terminator when nul is
// set; the number of bytes, or -1.  With out NULL: the size needed
// (length / 2, plus 1 with nul).
ssize_t str_hex_decode_bin(const char *text, int nul, void *out, size_t size);
// New buffer of exactly the decoded bytes (their number in *count), or NULL.
void *str_hex_decode_bin_alloc(const char *text, size_t *count);
// The same after deleting blanks, tabs and line ends from text in place.
void *str_hex_decode_bin_alloc_trim(char *text, size_t *count);
// New buffer with the decoded bytes and a terminator, or NULL.
char *str_hex_decode_str(const char *text);
// The decoded text when it has an even, non-zero length: as it is with keep,
// otherwise all decimal digits with the characters of each pair swapped;
// NULL in every other case.
char *str_hex_decode_digits_swap(const char *text, int keep);
// Byte patterns: "41?42" gives values 41 00 42 and mask '_' '?' '_'.  The
// number of pattern bytes, or -1; NULL buffers only count.
ssize_t str_hex_decode_mask(const char *text, uint8_t *values, uint8_t *mask);
// Counts, allocates both arrays and fills them; a count below 1 is returned
// as it is, -1 when an allocation fails.
ssize_t str_hex_decode_mask_alloc(const char *text, uint8_t **values, size_t *count, uint8_t **mask);
// Pairs optionally separated by sep[0] into out; 0, or 1 for a malformed text.
int str_hex_decode_sep(const char *text, const char *sep, void *out);
// Pairs of len characters with "_ -.:" skipped between them; the number of
// bytes, or -1 (size must be above len / 3).
ssize_t str_hex_decode_loose(const char *text, size_t len, void *out, size_t size);
// Pairs while two characters are left; 1 for an even length, 0 when one was
// left over or on a failure.  The number of bytes in *count.
int str_hex_decode_pairs(const char *text, size_t len, void *out, size_t size, size_t *count);
