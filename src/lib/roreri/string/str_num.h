// Number texts in the style of a compiler's numeric constants: decimal,
// octal (leading 0), hexadecimal (0x) and binary (0b) integers with the
// suffixes U, L and LL, decimal floats and power-of-two floats (0x1.8p1).
#pragma once

#include <cstdint>

#include "roreri/value/value2.h"

// Parses text into out and returns out.  base 0 chooses by the prefix; "0x"
// and "0b" switch the base whatever base was asked, and in base 10 a leading
// 0 reads octal.  The type is the smallest of 8, 10, 12, 14 that holds the
// integer (then changed by the suffixes), or 26 for a float.  Trailing
// characters end the number and are ignored.  Every failure gives 0 of type
// 14; verbose 1 logs its reason.  A decimal (or octal) integer beyond 64 bits
// is a failure; a hexadecimal or binary one keeps its low 64 bits.
value2 *str_parse_all_number_s(value2 *out, const char *text, int base, int verbose);

// Base 10, quiet.
uint64_t str_num_u64(const char *text);
int64_t str_num_i64(const char *text);
double str_num_double(const char *text);
// Base 16, quiet.
uint64_t str_num_hex_u64(const char *text);
