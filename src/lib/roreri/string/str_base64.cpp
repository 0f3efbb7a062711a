/*
 * Converts between bytes and base64 text. All encoders except the one that appends group by group
 * go through a single core, which checks the output size up front and then writes without further
 * checks. The decoders share one loop that turns characters into bytes as they come and reports
 * how far it got even when it fails. The variants differ in where the output lives and in what is
 * left there on failure. Allocated results belong to the caller.
 */
#include "roreri/string/str_base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

namespace {

const char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time. Unused entries must be -1, since 0 is the value of 'A'; both alphabets
// share the table.
constexpr std::array<int8_t, 256> make_dec_tab() {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = -1;
    for (int i = 0; i < 26; i++) {
        t['A' + i] = (int8_t)i;
        t['a' + i] = (int8_t)(26 + i);
    }
    for (int i = 0; i < 10; i++) t['0' + i] = (int8_t)(52 + i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    return t;
}
constexpr auto b64_dec = make_dec_tab();

// Decodes into (out, size); *written receives the number of bytes written
// also when decoding fails.
int decode(const char *text, uint8_t *out, size_t size, size_t *written) {
    size_t n = 0;
    unsigned acc = 0;
    int pos = 0;
    int ret = 0;
    for (const char *p = text; *p && *p != '=' && *p != ','; p++) {
        unsigned char c = (unsigned char)*p;
        int v = b64_dec[c];
        if (v < 0) {
            PAL_ERR("invalid chr=0x%x [%c]", c, c);
            pl_dump_stack();
            ret = -1;
            break;
        }
        acc = (acc << 6) | (unsigned)v;
        // The first character of a group supplies only six bits, so no byte is complete yet.
        if (pos) {
            // Fails only when another byte has to be stored, so an output that fits exactly
            // succeeds.
            if (n >= size) {
                ret = -1;
                break;
            }
            // The shift is 4, 2 and 0 for the second, third and fourth character. In "TWFu", T =
            // 19 and W = 22 give 1238, and 1238 >> 4 is 77, 'M'; the next two steps give 'a' and
            // 'n'. The cast drops bits already written.
            out[n++] = (uint8_t)(acc >> (6 - 2 * pos));
        }
        pos = (pos + 1) & 3;
        // The next byte needs at most the last six bits. Bits left over at the end of the text are
        // dropped.
        acc &= 0x3f;
    }
    *written = n;
    return ret < 0 ? -1 : (int)n;
}

char *encode_buf(const char *text, char *out, size_t size, int url_mode) {
    if (size) out[0] = 0;
    if (str_base64_encode_imp(text, strlen(text) + 1, out, size, url_mode) < 0) {
        PAL_ERR("str_base64_encode ib=[%s] failed", text);
        pl_dump_stack();
        if (size) out[0] = 0;
    }
    return out;
}

char *encode_alloc(const void *in, size_t len, int url_mode) {
    // Bounding the length first keeps the size calculation from wrapping and the encoded length
    // within int.
    if (len >= UINT32_MAX / 4) return NULL;
    size_t need = PL_BASE64_ENCODE_LEN(len);
    char *out = static_cast<char *>(os_malloc0(need));
    if (!out) return NULL;
    if (str_base64_encode_imp(in, len, out, need, url_mode) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

}  // namespace

int str_base64_encode_imp(const void *in, size_t len, char *out, size_t size, int url_mode) {
    const void *ib = in;
    const char *ob = out;
    size_t on = size;
    {
        size_t in = len;
        // The size must include the terminator: 4 input bytes need 9. The loops below rely on this
        // check.
        PL_CHK_ASSERT_TAG(PAL_LOG_TAG, ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    }
    const char *alpha = url_mode ? b64_url : b64_std;
    const char pad = url_mode ? ',' : '=';
    const uint8_t *p = static_cast<const uint8_t *>(ib);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = ((uint32_t)p[i] << 16) | ((uint32_t)p[i + 1] << 8) | p[i + 2];
        out[o++] = alpha[(v >> 18) & 63];
        out[o++] = alpha[(v >> 12) & 63];
        out[o++] = alpha[(v >> 6) & 63];
        out[o++] = alpha[v & 63];
    }
    size_t rest = len - i;
    // One or two remaining bytes still make four characters: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=". In URL mode the padding is ',', as in "TQ,,".
    if (rest) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (rest == 2) v |= (uint32_t)p[i + 1] << 8;
        out[o++] = alpha[(v >> 18) & 63];
        out[o++] = alpha[(v >> 12) & 63];
        out[o++] = rest == 2 ? alpha[(v >> 6) & 63] : pad;
        out[o++] = pad;
    }
    out[o] = 0;
    return (int)o;
}

int str_base64_encode(const void *in, size_t len, char *out, size_t size) {
    return str_base64_encode_imp(in, len, out, size, 0);
}

int str_base64_encode_url(const void *in, size_t len, char *out, size_t size) {
    return str_base64_encode_imp(in, len, out, size, 1);
}

char *str_base64_encode_buf(const char *text, char *out, size_t size) { return encode_buf(text, out, size, 0); }

char *str_base64_encode_url_buf(const char *text, char *out, size_t size) { return encode_buf(text, out, size, 1); }

char *str_base64_encode_alloc(const void *in, size_t len) { return encode_alloc(in, len, 0); }

char *str_base64_encode_url_alloc(const void *in, size_t len) { return encode_alloc(in, len, 1); }

char *str_base64_encode_str(const char *text, char *out, size_t size) {
    if (size) out[0] = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    size_t len = strlen(text);
    for (size_t i = 0; i < len; i += 3) {
        size_t n = len - i < 3 ? len - i : 3;
        // Missing bytes of the last group count as zero; the '=' characters below mark them.
        uint8_t g[3] = {p[i], n > 1 ? p[i + 1] : (uint8_t)0, n > 2 ? p[i + 2] : (uint8_t)0};
        uint32_t v = ((uint32_t)g[0] << 16) | ((uint32_t)g[1] << 8) | g[2];
        char quad[5] = {b64_std[(v >> 18) & 63], b64_std[(v >> 12) & 63], n > 1 ? b64_std[(v >> 6) & 63] : '=',
                        n > 2 ? b64_std[v & 63] : '=', 0};
        // A group that does not fit discards everything written so far, so no truncated base64 is
        // left that would decode to a shorter text.
        if (str_safecat(out, size, quad) != 0) {
            out[0] = 0;
            break;
        }
    }
    return out;
}

int str_base64_decode(const char *text, void *out, size_t size) {
    const char *ib = text;
    void *ob = out;
    PL_CHK_ASSERT_TAG(PAL_LOG_TAG, ib && ob, -1);
    size_t n;
    return decode(text, static_cast<uint8_t *>(out), size, &n);
}

void *str_base64_decode_alloc(const char *text, size_t *count) {
    const char *ib = text;
    size_t *on = count;
    PL_ASSERT_TAG(PAL_LOG_TAG, ib!=NULL);
    PL_ASSERT_TAG(PAL_LOG_TAG, on!=NULL);
    size_t len = strlen(text);
    // Four characters give at most three bytes, so a buffer of the text's length cannot fill up
    // and only an invalid character makes decoding fail. An empty text still gets one byte and
    // returns a buffer with count 0.
    uint8_t *out = static_cast<uint8_t *>(os_malloc(len ? len : 1));
    if (!out) return NULL;
    size_t n;
    if (decode(text, out, len, &n) < 0) {
        os_free(out);
        return NULL;
    }
    *count = n;
    return out;
}

char *str_base64_decode_buf(const char *text, char *out, size_t size) {
    // With size 0 there is no room even for the terminator, so out stays untouched.
    if (!size) return out;
    out[0] = 0;
    size_t n;
    // One byte is held back for the terminator: "TWFuTWFu" into 4 bytes leaves "Man" and logs the
    // failure.
    if (decode(text, reinterpret_cast<uint8_t *>(out), size - 1, &n) < 0) {
        PAL_ERR("str_base64_decode ib=[%s] failed", text);
        pl_dump_stack();
    }
    // n is set on failure too and is at most size - 1, so this write stays inside out.
    out[n] = 0;
    return out;
}
