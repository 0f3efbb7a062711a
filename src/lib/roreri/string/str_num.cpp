// Number texts.
#include "roreri/string/str_num.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

// Turns a number text, written much like a C constant, into a typed value2. str_parse_all_number_s
// works on a trimmed copy and moves one pointer through sign, prefix and digits; the character
// after the digits then selects decimal floating point, power-of-two floating point or integer.
// The sign is applied last, to the finished value. Failures go through num_parse::fail and come
// out as an unsigned 0, so the short functions at the end return a number for any text and cannot
// tell a bad one from "0".
constexpr size_t NUM_TEXT_SIZE = 8192;
constexpr size_t NUM_TOKEN_MAX = 1024;

// Value of c as a digit of base, or -1.
int digit_of(int c, int base)
{
    int d;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    else
        return -1;
    // The letters are recognised first and limited by base afterwards, so 'a' is 10 in base 16 and
    // -1 in base 10.
    return d < base ? d : -1;
}

bool is_dec(int c) { return c >= '0' && c <= '9'; }

struct num_parse {
    const char *text; // the trimmed copy, for the messages
    int verbose;

    value2 *fail(value2 *out, const char *why)
    {
        // Reports just when verbose is exactly 1 and a reason is given; a NULL reason marks the
        // failures that stay silent.
        if (verbose == 1 && why != nullptr) {
            PAL_ERR("[%s] %s\n", text, why);
            pl_dump_stack();
        }
        // Type and value are both set, so a failure found halfway leaves no partial result behind.
        out->type = VAL_TYPE_U64;
        out->data.u64 = 0;
        return out;
    }
};

// Reads an exponent "[+-]digits" at p; false when it has no digit.
bool read_exponent(const char *&p, long &exp)
{
    // Moves p past the sign and the digits; exp is written only on success.
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (!is_dec(*p))
        return false;
    long e = 0;
    for (; is_dec(*p); p++) {
        // Further digits are still consumed but no longer counted. The largest value reached is
        // 99999 * 10 + 9 = 999999, so the later subtraction and the cast to int stay in range.
        if (e < 100000) // far beyond any double; keeps the sum bounded
            e = e * 10 + (*p - '0');
    }
    exp = neg ? -e : e;
    return true;
}

} // namespace

value2 *str_parse_all_number_s(value2 *out, const char *text, int base, int verbose)
{
    // Clears the whole record, since the 32-bit integer results below fill in just part of the
    // data.
    memset(out, 0, sizeof(*out));
    char buf[NUM_TEXT_SIZE];
    buf[0] = '\0';
    // A text too long for the buffer is treated as empty instead of being read cut off, which
    // would give a different number.
    if (text != nullptr && str_safecopy(buf, sizeof(buf), text) != 0)
        buf[0] = '\0';
    str_trim(buf);
    num_parse np{buf, verbose};

    const char *p = buf;
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            base = 16;
        else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
            base = 2;
        else
            base = 10;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // Nothing left after trimming and the sign, as for NULL, blanks or a lone "-", gives 0 without
    // a message.
    if (*p == '\0')
        return np.fail(out, nullptr);
    // Tested again behind the sign, so "-0x10" is found too. A prefix wins over the base asked
    // for, even base 16: "0b11" gives 3 there.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        base = 2;
        p += 2;
    }
    if (base < 2 || base > 16)
        return np.fail(out, "invalid digit");

    // tok stays at the first digit while p moves on; the branches below go back to it for the
    // conversion and for the length checks.
    const char *tok = p;
    while (digit_of(*p, base) >= 0)
        p++;
    size_t ndig = (size_t)(p - tok);
    if (ndig > NUM_TOKEN_MAX)
        return np.fail(out, "number too long");

    // Tested before the integer branch, so a leading 0 does not mean octal here: "010.5" is 10.5,
    // while "010" is 8.
    if (base == 10 && (*p == '.' || *p == 'e' || *p == 'E')) {
        // Decimal floating point, converted by the C library.
        size_t mant_digits = ndig;
        if (*p == '.') {
            p++;
            for (; is_dec(*p); p++)
                mant_digits++;
        }
        if (mant_digits == 0)
            return np.fail(out, "invalid digit");
        if (*p == 'e' || *p == 'E') {
            p++;
            long exp;
            // The exponent is read to check that it has digits and to find the end of the number;
            // strtod works it out again from the text.
            if (!read_exponent(p, exp))
                return np.fail(out, "exponent digits");
        }
        if ((size_t)(p - tok) > NUM_TOKEN_MAX)
            return np.fail(out, "number too long");
        // The copy ends the text at p, so strtod sees just the part accepted above. "1.5e3xyz"
        // hands over "1.5e3" and gives 1500.
        char num[NUM_TOKEN_MAX + 1];
        memcpy(num, tok, (size_t)(p - tok));
        num[p - tok] = '\0';
        out->type = VAL_TYPE_DOUBLE;
        out->data.dbl = strtod(num, nullptr);
    } else if ((base == 16 || base == 2) && (*p == '.' || *p == 'p' || *p == 'P')) {
        // Power-of-two floating point: mantissa x 2^(exp - fraction bits).
        int bits = base == 16 ? 4 : 1;
        uint64_t mant = 0;
        for (const char *q = tok; q < p; q++)
            mant = (mant << bits) | (uint64_t)digit_of(*q, base);
        long frac_bits = 0;
        size_t mant_digits = ndig;
        if (*p == '.') {
            p++;
            // Walks over hexadecimal digits even in base 2, so that a digit such as the 2 in
            // "0b1.2p0" is an error and not the end of the fraction.
            for (; digit_of(*p, 16) >= 0; p++, mant_digits++) {
                int d = digit_of(*p, base);
                if (d < 0)
                    return np.fail(out, "invalid digit");
                mant = (mant << bits) | (uint64_t)d;
                frac_bits += bits;
            }
        }
        if (mant_digits == 0)
            return np.fail(out, "invalid digit");
        // The exponent is required in this form: "0x1.8" fails, "0x1.8p0" is 1.5.
        if (*p != 'p' && *p != 'P')
            return np.fail(out, "exponent");
        p++;
        long exp;
        if (!read_exponent(p, exp))
            return np.fail(out, "exponent digits");
        out->type = VAL_TYPE_DOUBLE;
        // For "0x1.8p3" the mantissa is 0x18 = 24 with 4 fraction bits and exponent 3, so the
        // result is 24 * 2^(3 - 4) = 12.
        out->data.dbl = ldexp((double)mant, (int)(exp - frac_bits));
    } else {
        // Integer; in base 10 a leading 0 reads octal.
        if (ndig == 0)
            return np.fail(out, "invalid digit");
        int ibase = base;
        const char *d = tok;
        // Skips the leading 0 and reads the rest in base 8: "08" fails, and a lone "0" leaves the
        // loop nothing to do and gives 0.
        if (base == 10 && *tok == '0') {
            ibase = 8;
            d = tok + 1;
        }
        uint64_t v = 0;
        bool overflow = false;
        for (; d < p; d++) {
            int dv = digit_of(*d, ibase);
            if (dv < 0)
                return np.fail(out, "invalid digit");
            // Checks before multiplying, as the wrapped result could not show it. At
            // 1844674407370955161 in base 10 a next digit 5 still gives UINT64_MAX, while a 6 sets
            // overflow.
            if (v > (UINT64_MAX - (uint64_t)dv) / (uint64_t)ibase)
                overflow = true;
            v = v * (uint64_t)ibase + (uint64_t)dv;
        }
        if (overflow) {
            // Decimal and octal constants never give their wrapped bits.
            if (base == 10)
                return np.fail(out, "integer constant overflow");
            if (verbose == 1) {
                PAL_ERR("[%s] integer constant overflow\n", buf);
                pl_dump_stack();
            }
        }
        int type;
        // The smallest type that holds the magnitude, without regard to the sign: 2147483647 is
        // I32, 2147483648 is U32, 4294967296 is I64.
        if (v < (1ull << 31))
            type = VAL_TYPE_I32;
        else if (v < (1ull << 32))
            type = VAL_TYPE_U32;
        else if (v < (1ull << 63))
            type = VAL_TYPE_I64;
        else
            type = VAL_TYPE_U64;
        int n_u = 0, n_l = 0;
        // Suffixes can only widen the type or make it unsigned, and their order does not matter:
        // "5ull" goes I32, U32, U64 and "5llu" goes I32, I64, U64. A single l changes nothing. Any
        // other character ends the number and is ignored.
        for (;; p++) {
            if (*p == 'u' || *p == 'U') {
                if (++n_u > 1)
                    return np.fail(out, nullptr);
                if (type == VAL_TYPE_I32)
                    type = VAL_TYPE_U32;
                else if (type == VAL_TYPE_I64)
                    type = VAL_TYPE_U64;
            } else if (*p == 'l' || *p == 'L') {
                if (++n_l > 2)
                    return np.fail(out, nullptr);
                if (n_l == 2) {
                    if (type == VAL_TYPE_I32)
                        type = VAL_TYPE_I64;
                    else if (type == VAL_TYPE_U32)
                        type = VAL_TYPE_U64;
                }
            } else {
                break;
            }
        }
        out->type = type;
        if (type == VAL_TYPE_I32 || type == VAL_TYPE_U32)
            out->data.u32 = (uint32_t)v;
        else
            out->data.u64 = v;
    }
    // Runs after the type is chosen, so value2_minus sees the magnitude with its final type. An
    // overflow is only reported; out is returned as value2_minus left it.
    if (negative && value2_minus(out) == -2 && verbose == 1) {
        PAL_ERR("overflow [%s]", buf);
        pl_dump_stack();
    }
    return out;
}

uint64_t str_num_u64(const char *text)
{
    value2 v;
    // Base 10 is just the default here: a 0x or 0b prefix is followed and a leading 0 reads octal,
    // so "0x10" gives 16.
    return value2_get_u64(str_parse_all_number_s(&v, text, 10, 0));
}

int64_t str_num_i64(const char *text)
{
    value2 v;
    return value2_get_i64(str_parse_all_number_s(&v, text, 10, 0));
}

double str_num_double(const char *text)
{
    value2 v;
    return value2_get_double(str_parse_all_number_s(&v, text, 10, 0));
}

uint64_t str_num_hex_u64(const char *text)
{
    value2 v;
    // Base 16 makes the prefix optional: "ff" and "0xff" both give 255.
    return value2_get_u64(str_parse_all_number_s(&v, text, 16, 0));
}
