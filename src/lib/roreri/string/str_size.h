// Sizes with unit suffixes, and the printers of sizes, durations, rates and
// counts.  Every printer writes with the strict formatter: a text that does
// not fit leaves the buffer empty.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of a suffix table; a table ends with a row whose name is empty.
struct str_size_unit {
    const char *name;
    uint64_t value;
};

// The number (read by strtod) times the suffixes, matched from the left
// against the rows without regard to case; 0 for a rejected text.
uint64_t str_parse_size_tab(const char *text, const str_size_unit *tab);
// With the default table (c w b kB kD k KB KD K MB MD M GB GD G TB T PB P).
uint64_t str_parse_size(const char *text);
// The same grammar with the default table, checked: 0 with the value in
// *out, or -1 (and *out 0) for an empty text, a number part that is not read
// to its end, an unknown suffix or a value beyond 64 bits.
int str_parse_size_chk(const char *text, uint64_t *out);
// The checked grammar in exact integer arithmetic (no rounding through a
// double): decimal with an optional fraction and exponent ("1.5k", "1e3"),
// or hexadecimal ("0x10"), then up to two unit letters ("1kk").  0 with the
// value; STR_SIZE_E_SYNTAX for a malformed text, STR_SIZE_E_FRACTION for a
// value that is no whole number ("0.9", "1.9", "0.3k"), STR_SIZE_E_RANGE
// beyond 64 bits.  *out is 0 on failure.
#define STR_SIZE_E_SYNTAX (-1)
#define STR_SIZE_E_FRACTION (-2)
#define STR_SIZE_E_RANGE (-3)
int str_parse_size_exact(const char *text, uint64_t *out);
// The text of those results.
const char *str_size_error_text(int code);

// divisor 0: "1023", "1.5K", "16.0E"; otherwise value / divisor rounded
// half up.  Returns buf.
char *str_fmt_size(uint64_t value, uint32_t divisor, char *buf, size_t size);
// str_fmt_size into a 21-byte buffer of the calling thread.
const char *str_fmt_size_tmp(uint64_t value, uint32_t divisor);

char *str_fmt_ns(uint64_t ns, char *buf, size_t size);
char *str_fmt_ms(uint64_t ms, char *buf, size_t size);
// "1 day 1 hour 1 minute", "1.500 seconds".
char *str_fmt_seconds(double seconds, char *buf, size_t size);
// "1_01:01:01.500", "01:01:01.500", "01:01.500".
char *str_fmt_clock(double seconds, char *buf, size_t size);
// "1 year 10 days 0 hour ".
char *str_fmt_hours(uint64_t hours, char *buf, size_t size);
// "1.00MB/S".
char *str_fmt_rate(double rate, char *buf, size_t size);
// "1.50 Q", "%d B".
char *str_fmt_count(uint64_t count, char *buf, size_t size);
