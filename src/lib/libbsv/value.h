// Binary value records: a run of fixed-width numbers followed by a run of
// NUL-ended strings, described by a layout text such as
// "sec-u64,usec-u32,tag|msg-str".
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/value/value2.h"

struct str_map;

#define VALUE_TYPE_STRING VAL_TYPE_STR

#define BSV_NAME_SIZE 32

struct bsv_field {
    char name[BSV_NAME_SIZE];
    int type;    // VAL_TYPE_U8/U16/U32/U64 or VAL_TYPE_STR
    int size;    // width in bytes; -1 for strings
    int offset;  // from the record start; -1 for a later string until a read found it
};

struct bsv_value {
    const uint8_t *record;  // the record last read by a string access
    const char *layout;  // not copied: it must outlive the descriptor
    int count_idx;
    int first_str;  // index of the first string field
    int big_endian;
    bsv_field *val;
    str_map *names;  // name -> index + 1, sorted
};

// Number of fields of layout, or -1; fills the fields of ctx when it is not NULL.
int value_get_info(bsv_value *ctx, const char *layout);
bsv_value *bsv_value_init(const char *layout, int big_endian);
int bsv_value_exit(bsv_value *ctx);
int bsv_value_get_count(bsv_value *ctx);
const char *bsv_value_get_name(bsv_value *ctx, int idx);
// Field idx of the record: a number (type and data.u64..u8) or a pointer to
// the string inside the record (data.str).  String reads store the offsets
// of the strings walked past, so one descriptor serves one record at a time.
// Reads never go past len.  0, or -1.
int bsv_value_get(value2 *out, bsv_value *ctx, const void *record, int len, int idx);
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *record, int len, int idx);
uint16_t bsv_value_get_u16(bsv_value *ctx, const void *record, int len, int idx);
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *record, int len, int idx);
uint64_t bsv_value_get_u64(bsv_value *ctx, const void *record, int len, int idx);
const char *bsv_value_get_str(bsv_value *ctx, const void *record, int len, int idx);
// The field of that name: 0, or -1 when there is none.  Writes nothing into
// the descriptor, so threads may share it.
int bsv_value_get_by_name(bsv_value *ctx, const void *record, int len, const char *name, value2 *out);
int bsv_value_clear(value2 *out);
