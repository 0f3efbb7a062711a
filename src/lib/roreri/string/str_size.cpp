/*
 * Reads size texts with unit letters into byte counts, and writes sizes, times, rates and counts
 * as short readable texts. Reading comes in two kinds that share one unit table: a lenient one
 * that computes in double and turns failures into 0, and an exact one that keeps the number as a
 * 128-bit integer with a decimal scale and returns an error code. The writers pick the largest
 * fitting unit by falling thresholds. Texts made of several parts are appended piece by piece
 * after the buffer is set empty, and a part that does not fit empties the whole result.
 */
#include "roreri/string/str_size.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "roreri/string/str_safe.h"

namespace {

// Order matters, because the parsers take the first row that matches the start of the suffix
// without regard to case. "kB" must stand before "k"; otherwise "1kB" would match k, and the
// remaining B would multiply by 512 again. The row with the empty name ends the table.
const str_size_unit g_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000ull},
    {"T", 1099511627776ull},
    {"PB", 1000000000000000ull},
    {"P", 1125899906842624ull},
    {"", 0},
};

// Longest text accepted, which lets the parsers copy the number part into a stack buffer of one
// byte more.
constexpr size_t SIZE_TEXT_MAX = 256;

inline bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Appends to the text in buf; on overflow the whole buffer ends up empty.
template <typename... A>
bool fmt_add(char *buf, size_t size, const char *fmt, A... args) {
    // strcat_printf keeps the earlier text on overflow. Clearing it here prevents a caller from
    // showing a duration that lacks its last parts.
    int r = strcat_printf(buf, size, fmt, args...);
    if (r < 0 || (size_t)r >= size) {
        buf[0] = 0;
        return false;
    }
    return true;
}

// Zero takes the singular, as in "0 hour".
inline const char *plural(long long n) { return n >= 2 ? "s" : ""; }

}  // namespace

namespace {

// The size grammar.  strict also refuses an empty text and a number part
// that strtod does not read to its end ("5 5", "1.2.3"), so that the caller
// can tell a mistyped value from 0.
bool parse_size(const char *text, const str_size_unit *tab, bool strict, uint64_t *out) {
    *out = 0;
    if (!text) return false;
    unsigned char c0 = (unsigned char)text[0];
    // strtod would skip leading white space and accept a sign, so both are refused before it sees
    // the text. Codes 9 to 13 are tab to carriage return.
    if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= 9 && c0 <= 13)) return false;
    size_t len = strlen(text);
    if (len > SIZE_TEXT_MAX || (strict && len == 0)) return false;
    size_t nlet = 0;
    while (nlet < len && is_letter((unsigned char)text[len - 1 - nlet])) nlet++;
    // At most two unit letters, and letters alone are no size. An empty text passes here in the
    // lenient mode and reads as 0.
    if (nlet > 2 || (nlet && nlet == len)) return false;
    char num[SIZE_TEXT_MAX + 1];
    memcpy(num, text, len - nlet);
    num[len - nlet] = 0;
    char *end = num;
    double v = strtod(num, &end);
    // The lenient mode accepts what strtod read so far, so "5 5" gives 5.
    if (strict && (end == num || *end != 0)) return false;
    const char *suf = text + len - nlet;
    // Units multiply until the suffix is used up: "1.5k" gives 1.5 * 1024 = 1536, and "2kw" gives
    // 2 * 1024 * 2 = 4096. tab must end with a null or empty name, or the search would run past
    // it.
    while (*suf) {
        const str_size_unit *row = tab;
        for (; row->name && row->name[0]; row++) {
            size_t n = strlen(row->name);
            if (strncasecmp(row->name, suf, n) == 0) break;
        }
        if (!row->name || !row->name[0]) return false;
        v *= (double)row->value;
        suf += strlen(row->name);
    }
    // 2^64 and above, infinities and NaN have no unsigned 64-bit value.
    if (!(v >= 0.0) || !(v < 18446744073709551616.0)) return false;
    *out = (uint64_t)v;
    return true;
}

}  // namespace

// Failure and a real zero both give 0; a caller that must tell them apart needs
// str_parse_size_exact.
uint64_t str_parse_size_tab(const char *text, const str_size_unit *tab) {
    uint64_t v;
    return parse_size(text, tab, false, &v) ? v : 0;
}

namespace {

typedef unsigned __int128 u128;

// The builtin reports overflow as true, hence the negation: true means that the product fits. *v
// is overwritten in both cases.
bool mul_u128(u128 *v, u128 m) { return !__builtin_mul_overflow(*v, m, v); }

// The number part "digits[.digits][e[+-]digits]" or "0xhex" as a fraction
// num / 10^scale; false when malformed.  Digits beyond what 128 bits hold
// make it a range failure (*big).
bool parse_number(const char *p, u128 *num, int *scale, bool *big) {
    *num = 0;
    *scale = 0;
    *big = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (!*p) return false;
        for (; *p; p++) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else return false;
            // Reading goes on after an overflow, so a bad character further on is still reported
            // as malformed.
            if (!mul_u128(num, 16) || __builtin_add_overflow(*num, (u128)d, num)) *big = true;
        }
        return true;
    }
    // Counts digits on both sides of the point, so ".5" and "5." are accepted and "." is not.
    // "1.25" leaves num 125 and scale 2.
    int digits = 0;
    bool dot = false;
    for (; *p && *p != 'e' && *p != 'E'; p++) {
        if (*p == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        if (*p < '0' || *p > '9') return false;
        digits++;
        if (!mul_u128(num, 10) || __builtin_add_overflow(*num, (u128)(*p - '0'), num)) *big = true;
        if (dot) (*scale)++;
    }
    if (digits == 0) return false;
    if (*p) {
        p++;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = *p++ == '-';
        if (!*p) return false;
        long e = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9') return false;
            // Stops growing once it has six digits, which keeps the scale within an int, while the
            // remaining characters are still checked. For "1.5e3" the scale becomes 1 - 3 = -2,
            // meaning 15 * 100.
            if (e < 100000) e = e * 10 + (*p - '0');
        }
        *scale += (int)(neg ? e : -e);
    }
    return true;
}

}  // namespace

// *out is 0 after every failure. Unlike str_parse_size this keeps full integer precision and
// refuses a fraction of a byte instead of cutting it off.
int str_parse_size_exact(const char *text, uint64_t *out) {
    *out = 0;
    if (!text) return STR_SIZE_E_SYNTAX;
    size_t len = strlen(text);
    if (len == 0 || len > SIZE_TEXT_MAX) return STR_SIZE_E_SYNTAX;
    size_t nlet = 0;
    while (nlet < len && is_letter((unsigned char)text[len - 1 - nlet])) nlet++;
    // "0x10": the hexadecimal digits are no unit letters
    if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) nlet = 0;
    // Hexadecimal texts reach this with no unit letters, so they take no unit: the k of "0x10k" is
    // refused later as a bad digit.
    if (nlet > 2 || nlet == len) return STR_SIZE_E_SYNTAX;
    char num_text[SIZE_TEXT_MAX + 1];
    memcpy(num_text, text, len - nlet);
    num_text[len - nlet] = 0;
    u128 num;
    int scale;
    bool big;
    if (!parse_number(num_text, &num, &scale, &big)) return STR_SIZE_E_SYNTAX;
    u128 mult = 1;
    for (const char *suf = text + len - nlet; *suf;) {
        const str_size_unit *row = g_size_units;
        for (; row->name && row->name[0]; row++) {
            if (strncasecmp(row->name, suf, strlen(row->name)) == 0) break;
        }
        if (!row->name || !row->name[0]) return STR_SIZE_E_SYNTAX;
        mult *= row->value;  // two units of at most 2^50: no overflow
        suf += strlen(row->name);
    }
    if (num == 0) return 0;
    if (big) return STR_SIZE_E_RANGE;
    // value = num * mult * 10^-scale, exact or refused
    for (; scale < 0; scale++) {
        // A num other than 0 overflows after fewer than 40 steps, so even a huge exponent ends the
        // loop early.
        if (!mul_u128(&num, 10)) return STR_SIZE_E_RANGE;
    }
    // The unit is applied before the division, so that a fraction can still come out whole: "1.5k"
    // is 15 * 1024 = 15360, then 1536. "0.3k" is 3072, which 10 does not divide, and gives
    // STR_SIZE_E_FRACTION.
    if (!mul_u128(&num, mult)) return STR_SIZE_E_RANGE;
    for (; scale > 0; scale--) {
        if (num % 10 != 0) return STR_SIZE_E_FRACTION;
        num /= 10;
    }
    // The first value refused is 2^64, for example "16384P".
    if (num > (u128)UINT64_MAX) return STR_SIZE_E_RANGE;
    *out = (uint64_t)num;
    return 0;
}

const char *str_size_error_text(int code) {
    switch (code) {
    case 0:
        return "ok";
    case STR_SIZE_E_FRACTION:
        return "not a whole number";
    case STR_SIZE_E_RANGE:
        return "out of range";
    // Covers STR_SIZE_E_SYNTAX and any code not listed above.
    default:
        return "invalid number";
    }
}

int str_parse_size_chk(const char *text, uint64_t *out) { return str_parse_size_exact(text, out) == 0 ? 0 : -1; }

uint64_t str_parse_size(const char *text) { return str_parse_size_tab(text, g_size_units); }

char *str_fmt_size(uint64_t value, uint32_t divisor, char *buf, size_t size) {
    if (value == 0) {
        str_sprintf_s(buf, size, "0");
        return buf;
    }
    if (divisor) {
        uint64_t q = value / divisor, r = value % divisor;
        // Rounds half up: with divisor 1000 a remainder of 500 adds one, and with divisor 3 a
        // remainder of 2 does, but 1 does not.
        if (r >= divisor - divisor / 2) q++;
        str_sprintf_s(buf, size, "%llu", (unsigned long long)q);
        return buf;
    }
    int n = 0;
    unsigned dec = 0;
    while (value >= 1024 && n < 8) {
        // Tenths of the remainder, rounded; only the last division's remainder counts. 1536 leaves
        // 512, which gives (5120 + 512) / 1024 = 5 and the text "1.5K".
        dec = (unsigned)(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        n++;
    }
    // Rounding can yield ten tenths, which must carry: 2024 leaves 1000, dec becomes 10, and the
    // text is "2.0K".
    if (dec == 10) {
        value++;
        dec = 0;
    }
    if (!n)
        str_sprintf_s(buf, size, "%llu", (unsigned long long)value);
    else
        str_sprintf_s(buf, size, "%llu.%u%c", (unsigned long long)value, dec, "KMGTPEZY"[n - 1]);
    return buf;
}

const char *str_fmt_size_tmp(uint64_t value, uint32_t divisor) {
    // Holds the 20 digits of the largest 64-bit value and the terminator. The next call on the
    // same thread overwrites it.
    static thread_local char buf[21];
    return str_fmt_size(value, divisor, buf, sizeof(buf));
}

char *str_fmt_ns(uint64_t ns, char *buf, size_t size) {
    // The largest value stands for an unknown time, so it must be caught before the thresholds;
    // str_fmt_ms does the same. Otherwise 1500000 gives "1.500 ms".
    if (ns == UINT64_MAX)
        str_sprintf_s(buf, size, "N/A");
    else if (ns >= 1000000000)
        str_sprintf_s(buf, size, "%0.3f s", (double)ns / 1e9);
    else if (ns >= 1000000)
        str_sprintf_s(buf, size, "%0.3f ms", (double)ns / 1e6);
    else if (ns >= 1000)
        str_sprintf_s(buf, size, "%0.3f us", (double)ns / 1000);
    else
        str_sprintf_s(buf, size, "%u ns", (unsigned)ns);
    return buf;
}

char *str_fmt_ms(uint64_t ms, char *buf, size_t size) {
    if (ms == UINT64_MAX)
        str_sprintf_s(buf, size, "N/A");
    else if (ms >= 1000)
        str_sprintf_s(buf, size, "%0.3f s", (double)ms / 1000);
    else
        str_sprintf_s(buf, size, "%u ms", (unsigned)ms);
    return buf;
}

namespace {

// Whole seconds of a non-negative input, bounded to the signed 64-bit range.
long long whole_seconds(double s) {
    // As a double this constant is 2^63. Converting a value that large to a signed 64-bit integer
    // is undefined, so it is bounded first.
    if (s >= 9223372036854775807.0) return INT64_MAX;
    return (long long)s;
}

}  // namespace

char *str_fmt_seconds(double seconds, char *buf, size_t size) {
    buf[0] = 0;
    // Written as a negation so that NaN, like a negative value, gives an empty text.
    if (!(seconds >= 0)) return buf;
    long long whole = whole_seconds(seconds);
    double frac = seconds - (double)whole;
    long long rest = whole;
    if (rest >= 86400) {
        long long days = rest / 86400;
        if (!fmt_add(buf, size, "%lld day%s ", days, plural(days))) return buf;
        rest %= 86400;
    }
    if (rest >= 3600) {
        long long h = rest / 3600;
        if (!fmt_add(buf, size, "%lld hour%s ", h, plural(h))) return buf;
        rest %= 3600;
    }
    if (rest >= 60) {
        long long m = rest / 60;
        // From one minute up, the rest below a minute is dropped: 3725.5 gives "1 hour 2 minutes",
        // but 3605.25 gives "1 hour 5.250 seconds". Units that are zero are left out.
        fmt_add(buf, size, "%lld minute%s", m, plural(m));
        return buf;
    }
    double sec = frac + (double)rest;
    fmt_add(buf, size, "%0.3f second%s", sec, sec > 1.0 ? "s" : "");
    return buf;
}

char *str_fmt_clock(double seconds, char *buf, size_t size) {
    long long days = 0, hours = 0, minutes = 0, secs = 0;
    char frac_text[64] = "";
    // Negative values and NaN skip the block and print as "00:00" without a fraction.
    if (seconds >= 0) {
        long long whole = whole_seconds(seconds);
        double frac = seconds - (double)whole;
        long long rest = whole;
        days = rest / 86400;
        rest %= 86400;
        hours = rest / 3600;
        rest %= 3600;
        minutes = rest / 60;
        rest %= 60;
        double v = frac + (double)rest;
        secs = (long long)v;
        // The fraction is cut from a formatted number to get its three digits with the point.
        // 93784.5 splits into 1 day, 2 hours, 3 minutes and 4.5 seconds and prints
        // "1_02:03:04.500".
        char tmp[64];
        snprintf(tmp, sizeof(tmp), "%.3f", v);
        const char *dot = strchr(tmp, '.');
        if (dot) str_safecopy(frac_text, sizeof(frac_text), dot);
    }
    if (days)
        str_sprintf_s(buf, size, "%lld_%02lld:%02lld:%02lld%s", days, hours, minutes, secs, frac_text);
    else if (hours)
        str_sprintf_s(buf, size, "%02lld:%02lld:%02lld%s", hours, minutes, secs, frac_text);
    else
        str_sprintf_s(buf, size, "%02lld:%02lld%s", minutes, secs, frac_text);
    return buf;
}

char *str_fmt_hours(uint64_t hours, char *buf, size_t size) {
    buf[0] = 0;
    unsigned long long rest = hours;
    // A year counts as 365 days (8760 hours) and a month as 30 days (720 hours), so up to 12
    // months can follow the years.
    if (rest >= 8760) {
        long long y = (long long)(rest / 8760);
        if (!fmt_add(buf, size, "%lld year%s ", y, plural(y))) return buf;
        rest %= 8760;
    }
    if (rest >= 720) {
        long long m = (long long)(rest / 720);
        if (!fmt_add(buf, size, "%lld month%s ", m, plural(m))) return buf;
        rest %= 720;
    }
    if (rest >= 24) {
        long long d = (long long)(rest / 24);
        if (!fmt_add(buf, size, "%lld day%s ", d, plural(d))) return buf;
        rest %= 24;
    }
    // Written even when it is 0, so the text is not empty for 0 hours. It ends with a blank like
    // the other parts: 9504 gives "1 year 1 month 1 day 0 hour ".
    fmt_add(buf, size, "%lld hour%s ", (long long)rest, plural((long long)rest));
    return buf;
}

char *str_fmt_rate(double rate, char *buf, size_t size) {
    // The bounds are exclusive: exactly 1024 prints as "1024B/S". Larger units show more decimals.
    if (rate > 1073741824.0)
        str_sprintf_s(buf, size, "%0.3fGB/S", rate / 1073741824.0);
    else if (rate > 1048576.0)
        str_sprintf_s(buf, size, "%0.2fMB/S", rate / 1048576.0);
    else if (rate > 1024.0)
        str_sprintf_s(buf, size, "%0.1fKB/S", rate / 1024.0);
    else
        str_sprintf_s(buf, size, "%0.0fB/S", rate);
    return buf;
}

char *str_fmt_count(uint64_t count, char *buf, size_t size) {
    // Thresholds fall from 10^8 through 10^4 to 1000, so 25000 gives "2.50 W" and 1500 gives "1.50
    // Q". What is left is below 1000 and fits an int.
    if (count >= 100000000)
        str_sprintf_s(buf, size, "%0.2f Y", (double)count / 1e8);
    else if (count >= 10000)
        str_sprintf_s(buf, size, "%0.2f W", (double)count / 1e4);
    else if (count >= 1000)
        str_sprintf_s(buf, size, "%0.2f Q", (double)count / 1000);
    else
        str_sprintf_s(buf, size, "%d B", (int)count);
    return buf;
}
