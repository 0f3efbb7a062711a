// Text tools: character classes and case, trimming, in-place edits, prefix
// and suffix tests, searches, bounded copies, new strings and dotted
// versions.  In-place operations return the text they were given; new texts
// come from os_malloc and are freed with os_free.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 for ' ' and the control characters 9 to 13, else 0.
int str_is_space(int c);
// Removes trailing, then leading characters that satisfy pred (when given)
// or equal extra (when not 0); a byte of 0x80 or above stops the trim on its
// side.  In place; returns s.
char *str_trim_if(char *s, int (*pred)(int), int extra);
// Blanks at both ends, in place; returns s.
char *str_trim(char *s);
// At most blen - 1 bytes of info in buf with CR and LF removed; returns buf.
char *str_get_head(const char *info, char *buf, size_t blen);

// Character classes of str_is_chr_class.
#define STR_CLASS_ALPHA 1
#define STR_CLASS_DIGIT 2
#define STR_CLASS_XDIGIT 4

int str_is_quote(int c);
// 1 when every character belongs to a class of flags (an empty text too).
int str_is_chr_class(const char *s, int flags);
char *str_tolower(char *s);
char *str_toupper(char *s);

// Trims (in place).
char *str_trim_quote(char *s);
char *str_trim_chr(char *s, int c);
char *str_rtrim_set(char *s, const char *set);
char *str_rtrim_blank(char *s);
char *str_rtrim_chr(char *s, int c);

// Deletions and edits (in place).
char *str_delchar(char *s, int c);
char *str_rdelchar(char *s, int c);
char *str_del_chr_set(char *s, const char *set);
char *str_del_chr_list(char *s, const char *set);
char *str_squeeze_chr(char *s, int c);
char *str_strip_ends(char *s);
char *str_strip_pair(char *s, int a, int b);
char *str_cut_suffix(char *s, const char *suffix);
char *str_erase(char *s, size_t pos, size_t n);
char *str_erase_copy(char *dst, const char *src, size_t pos, size_t n);
// 1 when the first sub was removed (an empty sub counts), 0 when absent.
int str_del_str(char *s, const char *sub);
char *str_reverse(char *s);
// Zeroes the characters in a way the compiler keeps (secrets); NULL ignored.
char *str_wipe(char *s);
// Appends c unless the text ends with it; a full buffer gets c in place of
// its last character.  0, or -1 for a size below 2.
int str_add_chr_not_exist_tail(char *s, size_t size, int c);
// Puts prefix in front of the text in buf (strict; empty on overflow); 0.
int str_prepend(char *buf, size_t size, const char *prefix);
// Splits at the separator characters and writes the items back joined by the
// separator text, no longer than the old text.
char *str_rejoin(char *s, const char *seps);

// Tests: 1 or 0.
int str_start_with(const char *s, const char *prefix);
int str_istart_with(const char *s, const char *prefix);
int str_end_with(const char *s, const char *suffix);
int str_iend_with(const char *s, const char *suffix);
int str_is_enclosed(const char *s, int a, int b);
int str_is_all_chr(const char *s, int c);

// Searches.
char *str_istr(const char *pstr, const char *psubstr);
char *str_rstr(const char *dst, const char *src);
char *str_find_word(const char *s, const char *word);
char *str_ifind_word(const char *s, const char *word);
// The first character of set (in set order) that occurs in s decides.
char *str_chr_set(const char *s, const char *set);
char *str_rchr_set(const char *s, const char *set);
char *str_chr_nth(const char *s, int c, int n);
int str_count_chr(const char *s, int c);
int str_count_chr_set(const char *s, const char *set);
// 0 when s equals one item of list split at sep, else -1.
int str_in_list(const char *s, const char *list, int sep);
// Index of the item equal to s in a zz-list, -1 when none.
int str_zz_index(const char *zz, const char *s);
// Token at *cursor up to the separator text; see the source.
char *str_sep_str(char **cursor, const char *sep);
char *str_find_blank(const char *s);
char *str_skip_utf8_bom(const char *s);

// Bounded copies and new strings.
// Copies the text before the first separator into out; returns the position
// of that separator (or of the NUL), NULL when out is too small.
const char *str_ctok(const char *s, const char *seps, char *out, size_t out_size);
char *str_copy_from_mem(char *buf, size_t bsize, const void *mem, size_t len);
char *str_concat(const char *a, const char *b);
char *str_append_chr_dup(const char *s, int c);
char *str_to_crlf(const char *s);
// Logs every offset at which a and b differ; 0.
int str_cmp_show_dbg(const char *a, const char *b);

// Dotted versions a.b.c.d as four 16-bit fields, most significant first.
uint64_t str_ver_to_u64(const char *s);
int str_ver_cmp(const char *a, const char *b);
