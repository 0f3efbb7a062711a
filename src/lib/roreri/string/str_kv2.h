// Substrings and the typed separated-value records: a text of fields read
// or written by a type list such as "u64|x64|str".
//
// Types: "u64" / "x64" (uint64_t, decimal / hexadecimal), "u32" / "x32"
// (uint32_t), "int" (int), "str" (char *), and for reading only "estr"
// (char *, backslash escapes resolved).
#pragma once

#include <cstdarg>
#include <cstddef>

// Up to length characters from offset into (buf, size), cut to size - 1;
// empty when offset is at or past the end.  A NULL text or length 0 ends the
// process.  Returns buf.
char *str_substr_buf(const char *srcstr, size_t offset, size_t length, char *buf, size_t size);
// The same as a new string; NULL when offset is at or past the end.
char *str_substr(const char *srcstr, size_t offset, size_t length);
// The first blen - 1 characters of text into buf, cut at the last sep among
// them when there is one.  blen below 2 ends the process.  Returns buf.
char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen);

// Reads the fields of text (split at any character of seps) by the type list
// into the out pointers of args.  With sizes set, each out pointer is
// followed by the size_t size of its object (8 for u64/x64, 4 for u32, x32
// and int).  With copy set the text is not changed and "str"/"estr" results
// are new strings for the caller to free; without it the text is split in
// place and the results point into it.  Result: the number of fields read
// (the smaller of fields and types), or -1 (NULL out pointer, unknown type,
// wrong size; errno set for invalid parameter).  A copy-form failure frees
// the strings it made and sets their out pointers to NULL.
int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int sizes, const char *types, va_list ap);
int str_scanf_sep_val(const char *text, const char *seps, int sizes, const char *types, ...);
int str_scanf_sep_val_inplace(char *text, const char *seps, int sizes, const char *types, ...);

// Writes the values of args by the type list, joined by the separator text,
// into (out, size).  u64/x64 take unsigned long long, u32/x32 unsigned, int
// int, str a text.  Result: the number of types written; -1 with out empty
// for an unknown type or when the record does not fit.
int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types, va_list ap);
int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...);
