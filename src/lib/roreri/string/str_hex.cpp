/*
 * Converts bytes to lower-case hexadecimal and reads several hexadecimal notations back. Encoders
 * share one loop and differ in how they size or allocate the output; decoders share one 256-entry
 * digit table, directly or through the small lookup functions. The allocating decoders first call
 * their plain counterpart without output to learn the size, then call it again to fill the new
 * buffer.
 */
#include "roreri/string/str_hex.h"

#include <array>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_tool.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

constexpr std::array<int8_t, 256> make_val_tab() {
    std::array<int8_t, 256> t{};
    // Zero is a valid digit value, so entries that are no digit need a mark of their own.
    for (auto &v : t) v = -1;
    for (int i = 0; i < 10; i++) t['0' + i] = (int8_t)i;
    for (int i = 0; i < 6; i++) {
        t['a' + i] = (int8_t)(10 + i);
        t['A' + i] = (int8_t)(10 + i);
    }
    return t;
}
constexpr auto hex_val_tab = make_val_tab();

inline int hv(char c) { return hex_val_tab[(unsigned char)c]; }

// out must hold 2 * len + 1 bytes; the callers check or allocate that. A byte 0xAF becomes "af".
void encode(const uint8_t *p, size_t len, char *out) {
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = hex_digits[p[i] >> 4];
        out[2 * i + 1] = hex_digits[p[i] & 15];
    }
    out[2 * len] = 0;
}

}  // namespace

uint8_t str_hex_chr_2_val(int c) {
    // The cast keeps the index in 0-255 when c comes from a negative char.
    int v = hex_val_tab[(unsigned char)c];
    return v < 0 ? 255 : (uint8_t)v;
}

int str_hex_chr_val(uint8_t *val, int c) {
    int v = hex_val_tab[(unsigned char)c];
    if (v < 0) return 0;
    *val = (uint8_t)v;
    return 1;
}

int str_hex_val_tab(int c) { return hex_val_tab[(unsigned char)c]; }

ssize_t str_bin_encode_hex(const void *in, size_t len, char *out, size_t size) {
    // The marker has to be replaced by the real length before any size is computed from len.
    if (len == STR_HEX_TEXT_LEN) len = strlen(static_cast<const char *>(in));
    if (!out) return (ssize_t)(2 * len + 1);
    if (size < 2 * len + 1) return -1;
    encode(static_cast<const uint8_t *>(in), len, out);
    return (ssize_t)(2 * len);
}

char *str_bin_encode_hex_alloc(const void *in, size_t len) {
    char *out = static_cast<char *>(os_malloc(2 * len + 1));
    if (!out) return NULL;
    encode(static_cast<const uint8_t *>(in), len, out);
    return out;
}

char *str_encode_hex_alloc(const char *text) { return str_bin_encode_hex_alloc(text, strlen(text)); }

int str_bin_2_hex_buf(const void *in, size_t len, char *out, size_t size) {
    if (size < 2 * len + 1) {
        if (size) out[0] = 0;
        return 0;
    }
    encode(static_cast<const uint8_t *>(in), len, out);
    return 1;
}

ssize_t str_hex_decode_bin(const char *text, int nul, void *out, size_t size) {
    size_t len = strlen(text);
    // An odd length fails even in a measuring call, but wrong digits are found only while
    // decoding.
    if (len & 1) return -1;
    size_t need = len / 2 + (nul ? 1 : 0);
    if (!out) return (ssize_t)need;
    if (size < need) return -1;
    uint8_t *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < len; i += 2) {
        int h = hv(text[i]), l = hv(text[i + 1]);
        // Bytes of earlier pairs are already in out at this point, so its content is not to be
        // used after -1.
        if (h < 0 || l < 0) return -1;
        o[i / 2] = (uint8_t)(h << 4 | l);
    }
    if (nul) o[len / 2] = 0;
    return (ssize_t)(len / 2);
}

namespace {

void *decode_alloc(const char *text, int nul, size_t *count) {
    ssize_t need = str_hex_decode_bin(text, nul, NULL, 0);
    if (need < 0) return NULL;
    // An empty text without nul needs 0 bytes; asking for 1 avoids a zero-size request, so NULL
    // keeps meaning failure.
    void *out = os_malloc(need ? (size_t)need : 1);
    if (!out) return NULL;
    ssize_t n = str_hex_decode_bin(text, nul, out, (size_t)need);
    if (n < 0) {
        os_free(out);
        return NULL;
    }
    if (count) *count = (size_t)n;
    return out;
}

}  // namespace

void *str_hex_decode_bin_alloc(const char *text, size_t *count) { return decode_alloc(text, 0, count); }


void *str_hex_decode_bin_alloc_trim(char *text, size_t *count) {
    // The caller's text stays shortened, even when decoding then fails.
    str_del_chr_set(text, " \t\r\n");
    return decode_alloc(text, 0, count);
}

char *str_hex_decode_str(const char *text) { return static_cast<char *>(decode_alloc(text, 1, NULL)); }

char *str_hex_decode_digits_swap(const char *text, int keep) {
    char *s = str_hex_decode_str(text);
    if (!s) return NULL;
    // A decoded zero byte ends the text here: "31320033" counts as "12", length 2.
    size_t n = strlen(s);
    if (n && !(n & 1)) {
        if (keep) return s;
        bool digits = true;
        for (size_t i = 0; i < n; i++)
            if (s[i] < '0' || s[i] > '9') digits = false;
        if (digits) {
            // "32313433" decodes to "2143" and becomes "1234".
            for (size_t i = 0; i < n; i += 2) {
                char c = s[i];
                s[i] = s[i + 1];
                s[i + 1] = c;
            }
            return s;
        }
    }
    os_free(s);
    return NULL;
}

ssize_t str_hex_decode_mask(const char *text, uint8_t *values, uint8_t *mask) {
    ssize_t n = 0;
    const char *p = text;
    while (*p) {
        uint8_t v, m;
        // One '?' stands for a whole byte, not for one digit, so "4?" is malformed.
        if (*p == '?') {
            v = 0;
            m = '?';
            p++;
        } else {
            int h = hv(p[0]);
            if (h < 0) return -1;
            int l = hv(p[1]);  // a terminator is no digit
            if (l < 0) return -1;
            v = (uint8_t)(h << 4 | l);
            m = '_';
            p += 2;
        }
        if (values) values[n] = v;
        if (mask) mask[n] = m;
        n++;
    }
    return n;
}

ssize_t str_hex_decode_mask_alloc(const char *text, uint8_t **values, size_t *count, uint8_t **mask) {
    ssize_t n = str_hex_decode_mask(text, NULL, NULL);
    // An empty pattern returns 0 with the output pointers untouched.
    if (n < 1) return n;
    uint8_t *v = static_cast<uint8_t *>(os_malloc((size_t)n));
    uint8_t *m = static_cast<uint8_t *>(os_malloc((size_t)n));
    if (!v || !m) {
        os_free(v);
        os_free(m);
        return -1;
    }
    // The counting pass has already checked the whole text, so this one cannot fail. The caller
    // takes over both arrays.
    str_hex_decode_mask(text, v, m);
    *values = v;
    *mask = m;
    *count = (size_t)n;
    return n;
}

int str_hex_decode_sep(const char *text, const char *sep, void *out) {
    // There is no size argument: out must have room for one byte per digit pair. Pairs before a
    // malformed spot have been written when 1 is returned.
    if (!text || !out) return 0;
    uint8_t *o = static_cast<uint8_t *>(out);
    const char *p = text;
    while (*p) {
        int h = hv(p[0]);
        if (h < 0) return 1;
        int l = hv(p[1]);
        if (l < 0) return 1;
        *o++ = (uint8_t)(h << 4 | l);
        p += 2;
        // With sep given, its first character must stand between pairs: for ":" "0a:0b" passes and
        // "0a0b" does not. A single one at the end is accepted.
        if (*p && sep) {
            if (*p != sep[0]) return 1;
            p++;
        }
    }
    return 0;
}

ssize_t str_hex_decode_loose(const char *text, size_t len, void *out, size_t size) {
    // A separated pair takes three characters, so "aa:bb:cc" (8 / 3 = 2) asks for at least 3
    // bytes.
    if (len < 2 || !text || !out || size <= len / 3) return -1;
    uint8_t *o = static_cast<uint8_t *>(out);
    size_t n = 0;
    size_t i = 0;
    while (i < len) {
        // strchr also finds the terminator of its set, so a NUL in the text is excluded explicitly
        // and then fails as a digit.
        if (strchr("_ -.:", text[i]) && text[i]) {
            i++;
            continue;
        }
        if (i + 1 >= len) break;
        int h = str_hex_val_tab(text[i]), l = str_hex_val_tab(text[i + 1]);
        if (h < 0 || l < 0) return -1;
        // Pairs without separators yield more than len / 3 bytes: "aabbccdd" passes the first
        // check with size 3 but needs 4.
        if (n >= size) return -1;
        o[n++] = (uint8_t)(h << 4 | l);
        i += 2;
    }
    return (ssize_t)n;
}

int str_hex_decode_pairs(const char *text, size_t len, void *out, size_t size, size_t *count) {
    uint8_t *o = static_cast<uint8_t *>(out);
    size_t n = 0;
    size_t i = 0;
    for (; i + 2 <= len; i += 2) {
        uint8_t h, l;
        if (!str_hex_chr_val(&h, text[i]) || !str_hex_chr_val(&l, text[i + 1])) return 0;
        if (n >= size) return 0;
        o[n++] = (uint8_t)(h << 4 | l);
    }
    // Set for an odd length too: "abc" stores 0xAB and a count of 1, yet returns 0. The failures
    // above leave *count alone.
    if (count) *count = n;
    return (len & 1) ? 0 : 1;
}
