/*
 * Percent-encodes bytes chosen by a class table and decodes '%XY' texts again. The table is built
 * at compile time, one row per kind of URL part, and the encoder just looks up each input byte in
 * it. Callers that own the output buffer run the encoder twice, first without output to measure,
 * then to write. Decoding is a small state machine that needs no measuring pass, because its
 * result is not longer than its input.
 */
#include "roreri/string/str_escape_uri.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_hex.h"

namespace {

using uri_row = std::array<bool, 256>;

constexpr bool is_ctl_blank(unsigned c) { return c <= 0x20; }
constexpr bool is_high(unsigned c) { return c >= 0x7F; }
constexpr bool in_set(unsigned c, const char *set) {
    for (; *set; set++)
        if ((unsigned char)*set == c) return true;
    return false;
}
constexpr bool is_unreserved(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || in_set(c, "-._~");
}

// Row 4 leaves '%' alone, so an already encoded "%20" passes unchanged, while row 0 turns it into
// "%2520". The default rows also let 0x7F-0xFF through.
constexpr bool row_escapes(int row, unsigned c) {
    switch (row) {
    case 0: return is_ctl_blank(c) || in_set(c, "#%?") || is_high(c);
    case 1: return is_ctl_blank(c) || in_set(c, "#%&+;=?") || is_high(c);
    case 2: return !is_unreserved(c);
    case 3: return is_ctl_blank(c) || in_set(c, "\"#%'") || is_high(c);
    case 4: return is_ctl_blank(c) || in_set(c, "\"'") || is_high(c);
    default: return is_ctl_blank(c) || c == '%';
    }
}

constexpr std::array<uri_row, 7> make_rows() {
    std::array<uri_row, 7> t{};
    for (int r = 0; r < 7; r++)
        for (unsigned c = 0; c < 256; c++) t[r][c] = row_escapes(r, c);
    return t;
}

constexpr auto g_rows = make_rows();

int unescape(const char *text, char *out, size_t bsize, int mode) {
    if (out && bsize) out[0] = 0;
    // The terminator is decoded like any other byte, which is what ends the output; bsize is
    // therefore checked against the encoded length, not the shorter decoded one.
    size_t len = strlen(text) + 1;  // with the terminator
    PAL_CHK_ASSERT(len<=bsize, -1);
    char *o = out;
    const char *i = text;
    str_unescape_uri_imp(&o, &i, len, mode);
    return 0;
}

}  // namespace

size_t str_escape_uri_imp(char *out, const void *in, size_t len, int row) {
    // A row outside 0-6 falls back to row 1 instead of reading past the table.
    const uri_row &tab = g_rows[(row >= 0 && row < 7) ? row : 1];
    const uint8_t *p = static_cast<const uint8_t *>(in);
    static const char digits[] = "0123456789ABCDEF";
    if (!out) {
        // Each escaped byte grows from one to three: "a b" needs 3 + 1 + 2 = 6 bytes for "a%20b"
        // and its terminator.
        size_t need = len + 1;
        for (size_t i = 0; i < len; i++)
            if (tab[p[i]]) need += 2;
        return need;
    }
    char *o = out;
    for (size_t i = 0; i < len; i++) {
        if (tab[p[i]]) {
            *o++ = '%';
            *o++ = digits[p[i] >> 4];
            *o++ = digits[p[i] & 15];
        } else {
            *o++ = (char)p[i];
        }
    }
    *o = 0;
    // Unlike the measuring result, this length leaves out the terminator.
    return (size_t)(o - out);
}

int str_escape_url_args(const char *text, char *out, size_t bsize) {
    if (bsize) out[0] = 0;
    size_t len = strlen(text);
    size_t rlen = str_escape_uri_imp(NULL, text, len, STR_URI_ROW_ARGS);
    PAL_CHK_ASSERT(rlen<=bsize, -1);
    str_escape_uri_imp(out, text, len, STR_URI_ROW_ARGS);
    return 0;
}

char *str_escape_url_args_alloc(const char *text) {
    size_t len = strlen(text);
    size_t need = str_escape_uri_imp(NULL, text, len, STR_URI_ROW_ARGS);
    char *out = static_cast<char *>(os_malloc0(need));
    if (!out) return NULL;
    str_escape_uri_imp(out, text, len, STR_URI_ROW_ARGS);
    return out;
}

void str_unescape_uri_imp(char **out, const char **in, size_t len, int mode) {
    char *o = *out;
    const char *i = *in;
    const char *end = i + len;
    // State 0 copies, 1 has seen '%', 2 holds the first digit in first. For "%41" first is 4, and
    // 4 * 16 + 1 writes 'A'.
    int state = 0, first = 0;
    while (i < end) {
        unsigned char c = (unsigned char)*i++;
        if (state == 0) {
            if (c == '%') {
                state = 1;
            } else if (c == '?' && mode == STR_UNESCAPE_URI) {
                *o++ = '?';
                *o = 0;
                // The '?' itself is kept, and *in ends up just behind it, at the start of the
                // arguments.
                break;
            } else {
                *o++ = (char)c;
            }
        } else if (state == 1) {
            int d = str_hex_val_tab(c);
            if (d >= 0) {
                first = d;
                state = 2;
            } else {
                *o++ = (char)c;
                state = 0;
            }
        } else {
            int d = str_hex_val_tab(c);
            state = 0;
            if (d >= 0) {
                unsigned char b = (unsigned char)(first * 16 + d);
                *o++ = (char)b;
                // An encoded "%3F" ends mode 1 just as a plain '?' does.
                if (b == '?' && mode == STR_UNESCAPE_URI) {
                    *o = 0;
                    break;
                }
            } else if (c == 0) {
                *o = 0;
            }
        }
    }
    *out = o;
    *in = i;
}

int str_unescape_uri(const char *text, char *out, size_t bsize) { return unescape(text, out, bsize, STR_UNESCAPE_URI); }

int str_unescape_url_args(const char *text, char *out, size_t bsize) {
    return unescape(text, out, bsize, STR_UNESCAPE_ARGS);
}
