// Typed values: a value-type code (VAL_TYPE_*) with eight bytes of data and an
// optional text form, in the caller's storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/basic/cmp.h"

struct value2 {
    int type;  // VAL_TYPE_* code
    union {
        uint8_t u8;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        int ival;      // VAL_TYPE_INT
        int *pint;     // VAL_TYPE_INT_P
        double dbl;    // VAL_TYPE_DOUBLE
        const char *str;  // VAL_TYPE_STR
    } data;
    const char *text;  // the number's text form, NULL when none
};

// Types 22 and 23: stores str_atoi(text) (in data, or where data points);
// 0, or -1 for another type.
int value2_set_str(value2 *v, const char *text);
// Types 22 and 23: the int printed with "%d" into (buf, size); 0 or -1.
int value2_get_str(const value2 *v, char *buf, size_t size);
// Types 8 (sign-extended), 10, 12, 14 and 26 (truncated); all bits set for
// another type.
uint64_t value2_get_u64(const value2 *v);
int64_t value2_get_i64(const value2 *v);
// Types 8, 10, 12, 14 converted, 26 as it is; 0.0 for another type.
double value2_get_double(const value2 *v);
// Negates in place.  0; -2 when a signed or double value was negative
// before; -1 for a type that has no sign.
int value2_minus(value2 *v);
