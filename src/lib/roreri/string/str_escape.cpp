/*
 * Turns backslash escapes into the bytes they stand for. One decoder reads a single value and
 * advances a cursor; the buffer and allocating variants loop over it until it returns -1, and the
 * in-place variant goes through the buffer one. Decoded text may contain NUL bytes, so the
 * reported length, which counts the final NUL, is the only reliable measure of it.
 */
#include "roreri/string/str_escape.h"

#include <cstdint>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_hex.h"

// An escape such as \0 yields the value 0 in mid-text, so loops must test for c >= 0 and not for a
// nonzero c. Reading through unsigned char keeps bytes above 127 from looking like the end mark.
int str_unescape_get_chr(const char **cursor)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(*cursor);
    if (*p == 0)
        return -1;
    if (*p != '\\') {
        *cursor += 1;
        return *p;
    }
    p++;
    int c = *p;
    int v;
    switch (c) {
    case 0:  // trailing backslash: stop at the terminator
        *cursor = reinterpret_cast<const char *>(p);
        return '\\';
    case 'a': v = 7; p++; break;
    case 'b': v = 8; p++; break;
    case 'e': v = 27; p++; break;
    case 'f': v = 12; p++; break;
    case 'n': v = 10; p++; break;
    case 'r': v = 13; p++; break;
    case 't': v = 9; p++; break;
    case 'v': v = 11; p++; break;
    case '\\':
    case '\'':
    case '"':
    case '?':
        v = c;
        p++;
        break;
    case 'x':
    case 'u':
    case 'U': {
        // Unsigned, so a long run of digits merely shifts its high bits out: \x1234 gives 0x34.
        // Without any digit the value is 0.
        uint32_t acc = 0;
        for (p++; str_hex_val_tab(*p) >= 0; p++)
            acc = (acc << 4) | static_cast<uint32_t>(str_hex_val_tab(*p));
        v = static_cast<int>(acc & 0xFF);
        break;
    }
    default:
        if (c >= '0' && c <= '7') {
            uint32_t acc = 0;
            for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++, p++)
                acc = acc * 8 + static_cast<uint32_t>(*p - '0');
            // Three octal digits can exceed a byte: \777 is 511 and becomes 255, while \101 is 65.
            v = static_cast<int>(acc & 0xFF);
            break;
        }
        if (c >= 33 && c <= 126)
            PAL_ERR("unknown escape sequence: '\\%c'\n", c);
        else
            PAL_ERR("unknown escape sequence: '\\x%x'", static_cast<unsigned>(c));
        pl_dump_stack();
        // An unknown escape is logged but not fatal; the backslash is dropped and the character
        // stands for itself.
        v = c;
        p++;
        break;
    }
    *cursor = reinterpret_cast<const char *>(p);
    return v;
}

char *str_unescape_cstr_buf(const char *text, char *buf, size_t blen, size_t *out_len)
{
    // Set before any early return, so empty and failed results report just the NUL.
    if (out_len != nullptr)
        *out_len = 1;
    if (blen == 0)
        return buf;
    buf[0] = 0;
    if (text == nullptr)
        return buf;
    size_t n = 0;
    const char *cur = text;
    for (int c = str_unescape_get_chr(&cur); c >= 0; c = str_unescape_get_chr(&cur)) {
        if (n + 1 >= blen) {
            PAL_ERR("blen=%d error: too small", static_cast<int>(blen));
            pl_dump_stack();
            buf[0] = 0;
            return buf;
        }
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = 0;
    if (out_len != nullptr)
        *out_len = n + 1;
    return buf;
}

char *str_unescape_cstr_alloc(const char *text, size_t *out_len)
{
    if (out_len != nullptr)
        *out_len = 1;
    if (text == nullptr)
        return nullptr;
    str_buf *b = str_buf_new();
    if (b == nullptr)
        return nullptr;
    const char *cur = text;
    for (int c = str_unescape_get_chr(&cur); c >= 0; c = str_unescape_get_chr(&cur)) {
        if (str_buf_append_chr(b, static_cast<char>(c)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    // Read before the detach, which frees the record. An empty result is detached as NULL and
    // leaves *out_len at 1.
    size_t n = b->len;
    char *r = str_buf_detach(b);
    if (r != nullptr && out_len != nullptr)
        *out_len = n + 1;
    return r;
}

char *str_unescape_cstr_inplace(char *text, size_t *out_len)
{
    if (text == nullptr)
        return nullptr;
    // Each decoded byte uses up at least one source character, so a work area as large as the
    // source always suffices.
    size_t size = strlen(text) + 1;
    char stack_buf[8192];
    char *work = stack_buf;
    if (size > sizeof(stack_buf)) {
        work = static_cast<char *>(os_malloc(size));
        if (work == nullptr) {
            // Without memory the text stays undecoded, and its own length is reported.
            if (out_len != nullptr)
                *out_len = size;
            return text;
        }
    }
    size_t n = 1;
    str_unescape_cstr_buf(text, work, size, &n);
    memcpy(text, work, n);
    if (work != stack_buf)
        os_free(work);
    if (out_len != nullptr)
        *out_len = n;
    return text;
}

// Quotes are stripped after decoding, so escaped outer quotes count as well: \"a\" gives a. A text
// of just two quotes gives an empty string, not NULL.
char *str_unescape_cstr_unquote_alloc(const char *text)
{
    char *r = str_unescape_cstr_alloc(text, nullptr);
    if (r != nullptr)
        str_strip_pair(r, '"', '"');
    return r;
}
