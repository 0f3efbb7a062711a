// Strict parsers of decimal and hexadecimal numbers.  Each trims its text,
// accepts only its own digits and reports every rejection in the log; a
// rejected text gives 0.
#pragma once

#include <cstdint>

// Signed decimal with one optional leading '+' or '-'.
int32_t str_atoi(const char *s);
// str_atoi that tells a rejected text from 0: 0 with the value in *out, or
// -1 (and *out 0) for a rejected text or a sign without digits.
int str_atoi_chk(const char *s, int32_t *out);
int64_t str_atoll(const char *s);

// Unsigned decimal digits only; a value beyond the width is "overflow" and 0.
uint64_t str_ato64u(const char *s);
uint32_t str_ato32u(const char *s);
uint16_t str_ato16u(const char *s);
uint8_t str_ato8u(const char *s);

// Hexadecimal digits of either case, no "0x".  A non-zero digit beyond the
// width is "overlimit", and the value of the digits to its right is the
// result.
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint16_t str_ato16x(const char *s);
uint8_t str_ato8x(const char *s);
