// Replacing substrings and characters, and quoting texts for configuration
// files and command lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces the first n occurrences of old (0: all, left to right, without
// overlap) into out, or into a new text when out is NULL.  NULL when old is
// empty, the result does not fit out_size or memory runs out.
char *str_replace_imp(const char *text, const char *old, const char *rep, size_t n, char *out, size_t out_size);
char *str_replace_buf(const char *text, const char *old, const char *rep, char *out, size_t out_size);
char *str_replace_all(const char *text, const char *old, const char *rep);
char *str_replace_chr(char *text, int a, int b);
// The first n occurrences of a (0: all) become b.
char *str_replace_chr_n(char *text, size_t n, int a, int b);
uint32_t *str_replace_chr32(uint32_t *text, uint32_t a, uint32_t b);
// The last character of a non-empty text becomes c.
char *str_set_last_chr(char *text, int c);

// Encloses text in quote when it holds a character of set and does not
// start with quote; NULL or empty gives two quotes; otherwise a copy.  Strict:
// an empty buf when the result does not fit.  Returns buf.
char *str_quote_if(const char *text, const char *set, int quote, char *buf, size_t size);
char *str_dquote(const char *text, char *buf, size_t size);      // " \t;"
char *str_squote(const char *text, char *buf, size_t size);      // " \t;"
char *str_dquote_var(const char *text, char *buf, size_t size);  // " \t$%;"
char *str_squote_var(const char *text, char *buf, size_t size);  // " \t$%;"
char *str_dquote_ini(const char *text, char *buf, size_t size);  // " #;"
// Trims blanks and enclosing quote pairs until nothing changes; in place.
char *str_unquote_all(char *text);
// Quoting for a command shell; NULL when the result does not fit.
char *str_shell_quote(const char *text, char *dst, size_t size);
