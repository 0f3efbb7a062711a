// Key=value texts: bool words, tokens and fields, key=value items in lists
// and in lines, URL argument lists, and rewriting of key=value lists.
// Keys and values are trimmed of blanks and compared exactly, with case.
#pragma once

#include <cstddef>

// Modes of str_set_sep_kv_val (and of the URL query setter).
enum str_kv_set_mode {
    STR_KV_SET_ALWAYS = 1,     // "set_always": replace, or add at the end
    STR_KV_SET_NOT_EXIST = 2,  // "set_not_exist": keep, or add at the end
    STR_KV_SET_EXIST = 3,      // "set_exist": replace, never add
    STR_KV_DEL_EXIST = 4,      // "del_exist": remove
};

// Size of the work buffers of the list lookups; an item of this length or
// more ends a lookup.
#define STR_KV_ITEM_MAX 8192

// Strict copy whose overflow report leaves the text out (for values that may
// be secrets): dst is emptied, "buf_size=%zu need_size=%zu head=[]" logged,
// errno ERANGE and 34 returned; 0 when it fits.
int str_safecopy_hidden(char *dst, size_t size, const char *src);

// 1 for a true word, 0 for a false word, -1 otherwise (matched after
// lower-casing; a text of 16 characters or more gives -1).
int str_to_bool(const char *text);
// 0 when one non-empty item of list (cut at any character of seps), trimmed,
// equals text; -1 otherwise.
int str_list_has(const char *list, const char *seps, const char *text);

// Token n (from 0) with strtok semantics; text is cut in place.  NULL when
// there are fewer tokens.
char *str_tok_nth(char *text, const char *seps, int n);
// A new string of token n of a private copy; NULL when absent.
char *str_tok_nth_dup(const char *text, const char *seps, int n);
// Field n (from 0; every separator ends a field) into (buf, size); buf, or
// NULL when there are fewer fields or the field does not fit.
char *str_get_sep_field(const char *text, const char *seps, int n, char *buf, size_t size);
// Fields 0 and 1 into the two buffers; 0 when both were found and fit, -1
// otherwise.
int str_get_key_and_val(const char *text, const char *seps, char *key, size_t ksize, char *val, size_t vsize);

// Lines (cut at LF): token b of the first line whose token a equals key; a
// new trimmed string, NULL when none.
char *str_get_line_field(const char *text, const char *seps, const char *key, int a, int b);
// Token n of the first line that contains sub and has a token n; NULL when
// none.
char *str_get_line_match_field(const char *text, const char *sub, const char *seps, int n);

// Key=value lists: 0 found, -1 not found.  Empty items and items without
// the key-value separator are passed over.  The result is copied strictly
// (a too small buffer gives an empty result with 0).
int str_get_sep_kv_val(const char *text, const char *seps, char kv_sep, const char *key, char *buf, size_t size);
int str_get_sep_kv_key(const char *text, const char *seps, char kv_sep, const char *val, char *buf, size_t size);
int str_get_kv_val(const char *text, const char *seps, const char *key, char *buf, size_t size);
// Items are lines (CR, LF or CR LF).
int str_get_line_kv_val(const char *text, const char *key, char *buf, size_t size);
// The value without one enclosing pair of '', "" or [].
int str_get_sep_kv_val_unquote(const char *text, const char *seps, char kv_sep, const char *key, char *buf,
                               size_t size);
int str_get_line_kv_val_unquote(const char *text, const char *key, char *buf, size_t size);
// The percent-decoded value of key in an '&'-separated argument list.
int str_get_url_args_val(const char *text, const char *key, char *buf, size_t size);
// The value of key in key=value lines, then the text between its first '['
// and the last ']' after it; -1 when a bracket is missing or len is too
// small.
int str_get_kv_bracket_val(const char *text, const char *key, char *buf, size_t len);

// Appends "key=<encoded value>" to the '&' list in buf ("&" first when buf
// is not empty).  When the result would not fit, buf stays as it was (the
// failure is logged).  Returns buf.
char *str_add_url_args(char *buf, size_t size, const char *key, const char *val);
// Rewrites the list in (list, size) by mode (see str_kv_set_mode); items are
// split at any character of seps and joined with seps as text; empty items
// vanish.  0; -1 when memory runs out or the new list does not fit (the list
// is then unchanged).
int str_set_sep_kv_val(char *list, size_t size, const char *seps, int mode, const char *key, const char *val);
// "set_always", "set_not_exist", "set_exist", "del_exist" or "unkown(%d)".
const char *str_kv_set_mode_name(int mode);
