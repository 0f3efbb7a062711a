// Typed values.
#include "roreri/value/value2.h"

#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"

namespace {

// The numeric getters and the negation ask for a stack dump as well; the two text functions only
// log.
void unsupported(int type, bool dump)
{
    PAL_ERR("unsupport type=%d\n", type);
    if (dump)
        pl_dump_stack();
}

// Strict: a text that does not fit leaves buf empty and gives -1.
int print_int(char *buf, size_t size, int value)
{
    // A length of size or more counts as failure: 123 with size 3 gives -1, since the terminator
    // needs a fourth byte.
    int n = str_sprintf_s(buf, size, "%d", value);
    return n >= 0 && (size_t)n < size ? 0 : -1;
}

} // namespace

int value2_set_str(value2 *v, const char *text)
{
    switch (v->type) {
    case VAL_TYPE_INT:
        v->data.ival = str_atoi(text);
        return 0;
    case VAL_TYPE_INT_P:
        *v->data.pint = str_atoi(text);
        return 0;
    default:
        unsupported(v->type, false);
        return -1;
    }
}

int value2_get_str(const value2 *v, char *buf, size_t size)
{
    switch (v->type) {
    case VAL_TYPE_INT:
        return print_int(buf, size, v->data.ival);
    case VAL_TYPE_INT_P:
        return print_int(buf, size, *v->data.pint);
    default:
        unsupported(v->type, false);
        return -1;
    }
}

uint64_t value2_get_u64(const value2 *v)
{
    switch (v->type) {
    case VAL_TYPE_I32:
        // The sign is carried into the upper half, so -1 becomes UINT64_MAX. An unsupported type
        // gives the same number, so the result alone does not tell the two apart.
        return (uint64_t)(int64_t)v->data.i32;
    case VAL_TYPE_U32:
        return v->data.u32;
    case VAL_TYPE_I64:
    case VAL_TYPE_U64:
        return v->data.u64;
    case VAL_TYPE_DOUBLE: {
        double d = v->data.dbl;
        // Out-of-range conversions are undefined in C++: clamp to the ends.
        if (d != d)
            return 0;
        // Negative values go through int64_t, because converting them straight to unsigned is
        // undefined: -2.7 truncates to -2 and comes out as 2^64 - 2.
        if (d < 0)
            return d <= -9223372036854775808.0 ? (uint64_t)INT64_MIN : (uint64_t)(int64_t)d;
        // The bound is 2^64, which a double holds exactly; UINT64_MAX has no exact double.
        if (d >= 18446744073709551616.0)
            return UINT64_MAX;
        return (uint64_t)d;
    }
    default:
        unsupported(v->type, true);
        return UINT64_MAX;
    }
}

int64_t value2_get_i64(const value2 *v)
{
    switch (v->type) {
    case VAL_TYPE_I32:
        return v->data.i32;
    case VAL_TYPE_U32:
        return (int64_t)v->data.u32;
    case VAL_TYPE_I64:
    case VAL_TYPE_U64:
        // Both types share the same eight bytes, so an unsigned value of 2^63 or more comes out
        // negative.
        return v->data.i64;
    case VAL_TYPE_DOUBLE: {
        double d = v->data.dbl;
        if (d != d)
            return 0;
        // 2^63 is the first double too large, hence >= here. The lower end, -2^63, is a double
        // that still fits, hence the plain < below.
        if (d >= 9223372036854775808.0)
            return INT64_MAX;
        if (d < -9223372036854775808.0)
            return INT64_MIN;
        return (int64_t)d;
    }
    default:
        unsupported(v->type, true);
        return -1;
    }
}

double value2_get_double(const value2 *v)
{
    switch (v->type) {
    case VAL_TYPE_I32:
        return (double)v->data.i32;
    case VAL_TYPE_U32:
        return (double)v->data.u32;
    case VAL_TYPE_I64:
        return (double)v->data.i64;
    case VAL_TYPE_U64:
        return (double)v->data.u64;
    case VAL_TYPE_DOUBLE:
        return v->data.dbl;
    default:
        unsupported(v->type, true);
        return 0.0;
    }
}

int value2_minus(value2 *v)
{
    switch (v->type) {
    case VAL_TYPE_I32: {
        bool neg = v->data.i32 < 0;
        // Subtracting in the unsigned member wraps instead of overflowing: 5 becomes 0xFFFFFFFB,
        // read back as -5. INT32_MIN stays INT32_MIN and still returns -2.
        v->data.u32 = 0u - v->data.u32;
        return neg ? -2 : 0;
    }
    case VAL_TYPE_I64: {
        bool neg = v->data.i64 < 0;
        v->data.u64 = 0u - v->data.u64;
        return neg ? -2 : 0;
    }
    case VAL_TYPE_U32:
        v->data.u32 = 0u - v->data.u32;
        return 0;
    case VAL_TYPE_U64:
        v->data.u64 = 0u - v->data.u64;
        return 0;
    case VAL_TYPE_DOUBLE: {
        // The sign is taken before the change. Negative zero and NaN do not compare below 0, so
        // both return 0.
        bool neg = v->data.dbl < 0;
        v->data.dbl = -v->data.dbl;
        return neg ? -2 : 0;
    }
    default:
        unsupported(v->type, true);
        return -1;
    }
}
