// The growable text buffer and the keep-last-lines buffer.
#include "roreri/string/str_buf.h"

#include <cstdint>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_edit.h"

namespace {
// Must not become 0 or 1: growth multiplies this value, so from 0 the loop in str_buf_append would
// never end, and str_buf_clear writes two bytes without checking the capacity.
constexpr size_t k_str_buf_init = 4096;
}

str_buf *str_buf_new() {
    auto b = static_cast<str_buf *>(os_malloc0(sizeof(str_buf)));
    if (b == nullptr) return nullptr;
    b->data = static_cast<char *>(os_malloc0(k_str_buf_init));
    if (b->data == nullptr) {
        os_free(b);
        return nullptr;
    }
    b->capacity = k_str_buf_init;
    return b;
}

int str_buf_free(str_buf *b) {
    if (b == nullptr) return 0;
    os_free(b->data);
    os_free(b);
    return 0;
}

int str_buf_free_wipe(str_buf *b) {
    if (b == nullptr) return 0;
    if (b->data != nullptr) explicit_bzero(b->data, b->len);
    return str_buf_free(b);
}

// Ownership of the data passes to the caller, who releases it with os_free; the block keeps its
// full capacity. For an empty buffer the data is freed here, so a NULL result leaves nothing to
// release.
char *str_buf_detach(str_buf *b) {
    if (b == nullptr) return nullptr;
    char *data = b->data;
    if (b->len == 0) {
        os_free(data);
        data = nullptr;
    }
    os_free(b);
    return data;
}

char *str_buf_detach_str(str_buf *b) {
    if (b == nullptr) return nullptr;
    char *data = str_buf_detach(b);
    return data != nullptr ? data : os_strdup("");
}

int str_buf_clear(str_buf *b) {
    b->len = 0;
    b->data[0] = '\0';
    b->data[1] = '\0';
    return 0;
}

char *str_buf_get(const str_buf *b) { return b->len != 0 ? b->data : nullptr; }

// bytes must not point into b's own data, because growth may move that block before the copy. With
// n == 0 nothing is touched and bytes is not read.
int str_buf_append(str_buf *b, const void *bytes, size_t n) {
    if (n == 0) return 0;
    // Keeps the sum below from wrapping around.
    if (n > SIZE_MAX - b->len - 1) return -1;
    size_t need = b->len + n + 1;
    size_t cap = b->capacity;
    // Grows by 4 below 65536 and by 2 from there on: 4096, 16384, 65536, 131072. Equality also
    // grows, so need = 4096 already moves to 16384 and one byte stays spare behind the NUL.
    while (cap <= need) {
        size_t factor = cap < 65536 ? 4 : 2;
        if (cap > SIZE_MAX / factor) return -1;
        cap *= factor;
    }
    if (cap != b->capacity) {
        auto data = static_cast<char *>(os_realloc(b->data, cap));
        if (data == nullptr) return -1;
        memset(data + b->capacity, 0, cap - b->capacity);
        // Stored only after the reallocation has succeeded, so a failure leaves the old text and
        // capacity valid.
        b->data = data;
        b->capacity = cap;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int str_buf_append_str(str_buf *b, const char *text) {
    if (text == nullptr) return -1;
    return str_buf_append(b, text, strlen(text));
}

int str_buf_append_chr(str_buf *b, char c) { return str_buf_append(b, &c, 1); }

int str_buf_append_chr_once(str_buf *b, char c) {
    if (b->len > 0 && b->data[b->len - 1] == c) return 0;
    return str_buf_append(b, &c, 1);
}

// Returns the formatted length, 0 for an empty result, or a negative value when formatting or
// appending fails.
int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap) {
    char *text = nullptr;
    int r = os_vasprintf(&text, fmt, ap);
    if (r > 0 && str_buf_append(b, text, static_cast<size_t>(r)) != 0) r = -1;
    os_free(text);
    return r;
}

int str_buf_printf(str_buf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return r;
}

int str_buf_del_last_chr(str_buf *b) {
    if (b->len > 0) {
        b->len--;
        b->data[b->len] = '\0';
    }
    return 0;
}

int str_buf_cut_tail(str_buf *b, size_t n) {
    if (b->len > 0) {
        size_t k = n < b->len ? n : b->len;
        // Zeroing the cut bytes also sets the NUL at the new end: with len 5 and n 2, bytes 3 and
        // 4 are cleared and len becomes 3. A larger n empties the buffer.
        memset(b->data + b->len - k, 0, k);
        b->len -= k;
    }
    return 0;
}

int str_buf_replace(str_buf *b, const char *old, const char *rep) {
    char *text = str_replace_all(b->len > 0 ? b->data : "", old, rep);
    if (text == nullptr) return -1;
    // Built in a fresh buffer first, so that a failed growth keeps the old text.
    str_buf *n = str_buf_new();
    if (n == nullptr || str_buf_append_str(n, text) != 0) {
        str_buf_free(n);
        os_free(text);
        return -1;
    }
    os_free(text);
    // Swaps the record contents, so the caller's pointer b stays valid while n takes the old data
    // and is freed with it.
    str_buf tmp = *b;
    *b = *n;
    *n = tmp;
    str_buf_free(n);
    return 0;
}

void str_tail_buf_init(str_tail_buf *t, char *mem, size_t size) {
    t->data = mem;
    t->size = size;
    t->used = 0;
    if (size > 0) mem[0] = '\0';
}

// Since 0 is also the offset of a text stored at the start, the result alone does not tell success
// from failure.
size_t str_tail_buf_add(str_tail_buf *t, const char *text) {
    size_t tl = strlen(text);
    if (t->used + tl + 1 > t->size) {
        // Drop whole oldest lines until at least tl bytes are free.  When the
        // lines run out first, the text is still stored if it fits behind
        // what is left (it may be all of the kept text).
        size_t drop = 0;
        // With size 8 and "ab\ncd\n" kept, adding "xyz" needs 10 bytes; the first newline gives
        // drop = 3, which is enough, and the result is "cd\nxyz" at offset 3.
        while (drop < tl) {
            auto nl = static_cast<char *>(memchr(t->data + drop, '\n', t->used - drop));
            if (nl == nullptr) {
                // Nothing has been moved yet, so a refused text leaves the kept lines as they
                // were.
                if (t->used - drop + tl + 1 > t->size) return 0;
                break;
            }
            drop = static_cast<size_t>(nl - t->data) + 1;
        }
        // The extra byte carries the NUL along.
        memmove(t->data, t->data + drop, t->used - drop + 1);
        t->used -= drop;
    }
    size_t off = t->used;
    memcpy(t->data + off, text, tl + 1);
    t->used += tl;
    return off;
}
