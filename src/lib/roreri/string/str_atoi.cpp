/*
 * Turns decimal and hexadecimal text into integers of a given width. The public functions are thin
 * wrappers that pass the width to one of two parsers, a signed one and an unsigned one. Both first
 * make a trimmed copy in a stack buffer, check all characters and only then calculate, with a
 * range check before each step that could leave the width. Rejections are logged inside the
 * parsers; the signed parser also returns a success flag, while the unsigned one gives nothing but
 * the value.
 */
#include "roreri/string/str_atoi.h"

#include <cstring>

#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

// Text too long for this buffer comes out of num_copy empty and is then rejected as "null str".
constexpr size_t NUM_BUF = 4096;

inline bool is_dec(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline unsigned hex_val(unsigned char c) {
    if (is_dec(c)) return c - '0';
    // Setting bit 0x20 turns 'A'-'F' into 'a'-'f', so 'B' and 'b' both give 11. Valid for
    // hexadecimal digits only.
    return (c | 0x20) - 'a' + 10;
}

// The trimmed copy of s in buf (empty when s does not fit).
char *num_copy(const char *s, char *buf) {
    str_safecopy(buf, NUM_BUF, s);
    return str_trim(buf);
}

// Signed decimal of width bits into *out; false with the log line on a
// rejection.
bool parse_signed(const char *s, int64_t min, int64_t max, int64_t *out) {
    char buf[NUM_BUF];
    *out = 0;
    char *t = num_copy(s, buf);
    if (!*t) {
        PAL_WARN("null str [%s]", s);
        return false;
    }
    const char *p = t;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
    }
    // The whole text is checked before any arithmetic, so "12a" and "+-1" are rejected outright. A
    // sign with nothing behind it passes and reads as 0.
    for (const char *q = p; *q; q++) {
        if (!is_dec((unsigned char)*q)) {
            PAL_WARN("illegal char [%s]", t);
            return false;
        }
    }
    // Accumulated as a negative number, so that the most negative value
    // can be read.
    int64_t v = 0;
    for (; *p; p++) {
        int d = *p - '0';
        // Tests whether v * 10 - d would fall below min without computing it. For 32 bits and v =
        // -214748364, a digit 8 gives the bound -214748364 and is accepted; a digit 9 gives
        // -214748363 and is an overflow.
        if (v < (min + d) / 10) {
            PAL_ERR("overflow [%s]", t);
            pl_dump_stack();
            return false;
        }
        v = v * 10 - d;
    }
    if (!neg) {
        // The negative range reaches one further than the positive, so "2147483648" passes the
        // loop as 32 bits and is stopped here. The check also makes the negation below safe from
        // overflow.
        if (v < -max) {
            PAL_ERR("overflow [%s]", t);
            pl_dump_stack();
            return false;
        }
        v = -v;
    }
    *out = v;
    return true;
}

// Unsigned decimal or hexadecimal of width bits.
uint64_t parse_unsigned(const char *s, int bits, bool hex) {
    char buf[NUM_BUF];
    char *t = num_copy(s, buf);
    for (const char *q = t; *q; q++) {
        // Signs are no digits here, so "+5" and "-5" are both illegal.
        if (hex ? !is_hex((unsigned char)*q) : !is_dec((unsigned char)*q)) {
            PAL_WARN("illegal char [%s]", t);
            return 0;
        }
    }
    if (!*t) {
        PAL_WARN("null str [%s]", s);
        return 0;
    }
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const uint64_t max = bits == 64 ? UINT64_MAX : ((uint64_t)1 << bits) - 1;
    if (hex) {
        for (char *q = t; *q; q++) *q = (char)((*q >= 'A' && *q <= 'Z') ? *q | 0x20 : *q);
        size_t len = strlen(t);
        const size_t limit = (size_t)bits / 4;
        uint64_t total = 0;
        // Digits are taken from the right and zeros are skipped, so leading zeros never exceed the
        // limit. For 8 bits "00ff" is 255, while "1ff" logs "overlimit" and also returns 255. As k
        // stays below limit, the shift is at most 60.
        for (size_t k = 0; k < len; k++) {
            unsigned d = hex_val((unsigned char)t[len - 1 - k]);
            if (!d) continue;
            if (k >= limit) {
                PAL_ERR("overlimit [%s]", t);
                pl_dump_stack();
                return total;
            }
            total += (uint64_t)d << (4 * k);
        }
        return total;
    }
    // Decimal: from the first significant digit on, with a range check
    // before every step.
    const char *p = t;
    while (*p == '0') p++;
    uint64_t v = 0;
    for (; *p; p++) {
        unsigned d = (unsigned)(*p - '0');
        // Checks before multiplying. For 8 bits and v = 25, a digit 5 gives the bound 25 and
        // yields 255; a digit 6 gives 24 and is an overflow.
        if (v > (max - d) / 10) {
            PAL_ERR("overflow [%s]", t);
            pl_dump_stack();
            return 0;
        }
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

int32_t str_atoi(const char *s) {
    int64_t v;
    return parse_signed(s, INT32_MIN, INT32_MAX, &v) ? (int32_t)v : 0;
}

int str_atoi_chk(const char *s, int32_t *out) {
    int64_t v = 0;
    // a sign alone reads as 0 without a word; here it is no number
    bool ok = s != nullptr && parse_signed(s, INT32_MIN, INT32_MAX, &v) && strpbrk(s, "0123456789") != nullptr;
    *out = ok ? (int32_t)v : 0;
    return ok ? 0 : -1;
}

int64_t str_atoll(const char *s) {
    int64_t v;
    return parse_signed(s, INT64_MIN, INT64_MAX, &v) ? v : 0;
}

uint64_t str_ato64u(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return parse_unsigned(s, 64, false);
}

uint32_t str_ato32u(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    // The parser keeps the value within the width passed to it, so the cast loses nothing; width
    // and return type must change together.
    return (uint32_t)parse_unsigned(s, 32, false);
}

uint16_t str_ato16u(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return (uint16_t)parse_unsigned(s, 16, false);
}

uint8_t str_ato8u(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return (uint8_t)parse_unsigned(s, 8, false);
}

uint64_t str_ato64x(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return parse_unsigned(s, 64, true);
}

uint32_t str_ato32x(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return (uint32_t)parse_unsigned(s, 32, true);
}

uint16_t str_ato16x(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return (uint16_t)parse_unsigned(s, 16, true);
}

uint8_t str_ato8x(const char *s) {
    PL_ASSERT_TAG(PAL_LOG_TAG, s!=NULL);
    return (uint8_t)parse_unsigned(s, 8, true);
}
