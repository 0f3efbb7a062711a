// Text buffers: the growable str_buf and the keep-last-lines str_tail_buf.
#pragma once

#include <cstdarg>
#include <cstddef>

// Growable NUL-terminated byte buffer; data[len] is always NUL.
struct str_buf {
    char *data;
    size_t len;       // bytes in use (embedded NULs count)
    size_t capacity;  // bytes allocated, always above len
};

str_buf *str_buf_new();
int str_buf_free(str_buf *b);
int str_buf_free_wipe(str_buf *b);  // zeroes the text first (secrets)
// Frees the record, returns the data (NULL for an empty buffer).
char *str_buf_detach(str_buf *b);
// As str_buf_detach, but an empty buffer gives a new empty text.
char *str_buf_detach_str(str_buf *b);
int str_buf_clear(str_buf *b);
char *str_buf_get(const str_buf *b);  // NULL when empty
int str_buf_append(str_buf *b, const void *bytes, size_t n);  // 0 or -1
int str_buf_append_str(str_buf *b, const char *text);
int str_buf_append_chr(str_buf *b, char c);
int str_buf_append_chr_once(str_buf *b, char c);
int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap);
[[gnu::format(printf, 2, 3)]] int str_buf_printf(str_buf *b, const char *fmt, ...);
int str_buf_del_last_chr(str_buf *b);
int str_buf_cut_tail(str_buf *b, size_t n);
// Replaces every occurrence of old (not empty) by rep; 0, or -1 (the text
// stays as it was) when the new text cannot be made.
int str_buf_replace(str_buf *b, const char *old, const char *rep);

// Fixed buffer over caller memory that keeps the most recent whole lines.
struct str_tail_buf {
    char *data;
    size_t size;  // bytes of data
    size_t used;  // length of the kept text
};

void str_tail_buf_init(str_tail_buf *t, char *mem, size_t size);
// Appends text, dropping whole oldest lines when needed; the offset at which
// the text begins, or 0 when it was not stored.
size_t str_tail_buf_add(str_tail_buf *t, const char *text);
