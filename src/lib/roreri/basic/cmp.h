// Value-type codes and the comparators chosen by them.
#pragma once
#include <cstdint>

#include "roreri/env/pl_idtab.h"

// A value-type code: even codes are values held by themselves, the next odd
// code the same kind reached through a pointer.
enum : int {
  VAL_TYPE_U8 = 2,
  VAL_TYPE_U16 = 6,
  VAL_TYPE_U16_P = 7,
  VAL_TYPE_I32 = 8,
  VAL_TYPE_U32 = 10,
  VAL_TYPE_U32_P = 11,
  VAL_TYPE_I64 = 12,
  VAL_TYPE_U64 = 14,
  VAL_TYPE_U64_P = 15,
  VAL_TYPE_CHAR = 16,
  VAL_TYPE_CHAR_P = 17,
  VAL_TYPE_INT = 22,
  VAL_TYPE_INT_P = 23,
  VAL_TYPE_PTR = 24,
  VAL_TYPE_PTR_P = 25,
  VAL_TYPE_DOUBLE = 26,
  VAL_TYPE_STR = 28,
  VAL_TYPE_STR_P = 29,
};

// One comparator type (pl_cmp_fn) serves every code: for even codes the two
// arguments are the values themselves (widened to a pointer-sized word), for
// odd codes pointers to the values.  Negative: a before b; 0: equal;
// positive: after.

// Mode bits of cmp_array_get_proc and cmp_key_get_proc.
enum : int {
  CMP_MODE_STR = 0x1,     // elements are string pointers (owned copies)
  CMP_MODE_STR_REF = 0x2, // elements are string pointers (caller's texts)
  CMP_MODE_PTR = 0x4,     // elements are plain pointers, ordered by address
  CMP_MODE_STR_PP = 0x8,  // elements point to records whose first word is a string pointer
};

// The comparator of a code (descending when desc is non-zero), or null after
// logging "val_type=%d not support" for a code the tables do not hold.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc);
// Comparator for an array of pointers: fn when given, else chosen by the mode
// bits; null (logged) when no rule applies.
pl_cmp_fn cmp_array_get_proc(int mode, pl_cmp_fn fn, int desc);
// Key comparator of an ordered tree: fn, or strcmp for string modes, or the
// address comparison.  Never null.
pl_cmp_fn cmp_key_get_proc(int mode, pl_cmp_fn fn);
// -1, 0 or 1.
int cmp_sign(int value);

// Ascending comparators; the _desc forms return exactly -1, 0 or 1.
int cmp_str(const void* a, const void* b);        // 28: raw strcmp
int cmp_str_p(const void* a, const void* b);      // 29: raw strcmp
int cmp_chr(const void* a, const void* b);        // 16
int cmp_chr_p(const void* a, const void* b);      // 17
int cmp_int(const void* a, const void* b);        // 22
int cmp_int_p(const void* a, const void* b);      // 23
int cmp_u64(const void* a, const void* b);        // 14
int cmp_u64_p(const void* a, const void* b);      // 15
int cmp_ptr(const void* a, const void* b);        // 24
int cmp_ptr_p(const void* a, const void* b);      // 25
int cmp_str_pp(const void* a, const void* b);     // records whose first word is a string
int cmp_str_desc(const void* a, const void* b);
int cmp_str_p_desc(const void* a, const void* b);
int cmp_chr_desc(const void* a, const void* b);
int cmp_chr_p_desc(const void* a, const void* b);
int cmp_int_desc(const void* a, const void* b);
int cmp_int_p_desc(const void* a, const void* b);
int cmp_u64_desc(const void* a, const void* b);
int cmp_u64_p_desc(const void* a, const void* b);
int cmp_ptr_desc(const void* a, const void* b);
int cmp_ptr_p_desc(const void* a, const void* b);
int cmp_str_pp_desc(const void* a, const void* b);
// Signed 64-bit and double comparators, outside every lookup table.
int cmp_i64(const void* a, const void* b);
int cmp_i64_p(const void* a, const void* b);
int cmp_i64_desc(const void* a, const void* b);
int cmp_i64_p_desc(const void* a, const void* b);
int cmp_double(const void* a, const void* b); // values bit-copied into the words

// Find procedures: (key held by value in the pointer-sized word, pointer to
// an element), giving the ascending comparison of (key, element).
pl_cmp_fn cmp2_val_get_find_proc(int val_type);
int cmp2_find_str(const void* key, const void* elem);    // 29
int cmp2_find_str_pp(const void* key, const void* elem); // element points to a record with a string first
int cmp2_find_chr(const void* key, const void* elem);    // 17: low byte of the key, sign-extended
int cmp2_find_int(const void* key, const void* elem);    // 23
int cmp2_find_u64(const void* key, const void* elem);    // 15: the whole 64-bit key word
int cmp2_find_ptr(const void* key, const void* elem);    // 25
int cmp2_find_i64(const void* key, const void* elem);    // signed 64-bit elements, in no table
