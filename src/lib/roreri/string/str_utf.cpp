/*
 * Converts text between UTF-8, UTF-16, UTF-32 and ASCII one character at a time: read_char decodes
 * a source character to a code point, put_char encodes that for the target, and str_utf_conv loops
 * over the two, moving the caller's pointers as it goes. The functions for terminated text go
 * through conv_all, which turns a partly consumed input into a failure. They count the terminator
 * as input, so a successful result is terminated and the reported lengths include it. No state is
 * kept between calls except errno.
 */
#include "roreri/string/str_utf.h"

#include <cerrno>
#include <cstring>

namespace {

// The low bit of enc picks the byte order: odd is little-endian, even is big-endian. Bytes are
// read singly, so p needs no alignment.
inline uint16_t get_u16(const uint8_t *p, int enc) {
    return (enc & 1) ? (uint16_t)(p[0] | (p[1] << 8)) : (uint16_t)((p[0] << 8) | p[1]);
}

// Result of reading one character.
enum rd_res { RD_OK, RD_ILSEQ, RD_INVAL, RD_BADF };

// Needs left to be at least 1, since the UTF-8 and ASCII cases read p[0] unchecked. RD_INVAL means
// the input ends inside a character, RD_ILSEQ that the bytes are malformed; cp and used count only
// with RD_OK.
rd_res read_char(int from, const uint8_t *p, size_t left, uint32_t *cp, size_t *used) {
    switch (from) {
    case STR_UTF16BE:
    case STR_UTF16LE: {
        if (left < 2) return RD_INVAL;
        uint16_t u = get_u16(p, from);
        // A low surrogate may only follow a high one. The pair D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (u >= 0xDC00 && u <= 0xDFFF) return RD_ILSEQ;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (left < 4) return RD_INVAL;
            uint16_t lo = get_u16(p + 2, from);
            if (lo < 0xDC00 || lo > 0xDFFF) return RD_ILSEQ;
            *cp = 0x10000 + (((uint32_t)u - 0xD800) << 10) + ((uint32_t)lo - 0xDC00);
            *used = 4;
            return RD_OK;
        }
        *cp = u;
        *used = 2;
        return RD_OK;
    }
    case STR_UTF32BE:
    case STR_UTF32LE:
    case STR_UTF32: {
        if (left < 4) return RD_INVAL;
        // Plain STR_UTF32 is in the byte order of the host, hence the straight copy.
        if (from == STR_UTF32) {
            memcpy(cp, p, 4);
        } else if (from == STR_UTF32LE) {
            *cp = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        } else {
            *cp = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
        }
        *used = 4;
        return RD_OK;
    }
    case STR_UTF8: {
        uint8_t c = p[0];
        if (c < 0x80) {
            *cp = c;
            *used = 1;
            return RD_OK;
        }
        size_t n;
        uint32_t v;
        if ((c & 0xE0) == 0xC0) {
            n = 2;
            v = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            v = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            v = c & 0x07;
        } else if ((c & 0xFC) == 0xF8) {
            // Five and six byte forms are recognised only for their length; v is unused because
            // they are refused below.
            n = 5;
            v = 0;
        } else if ((c & 0xFE) == 0xFC) {
            n = 6;
            v = 0;
        } else {
            return RD_ILSEQ;
        }
        // The length test comes first, so a cut-off sequence reports RD_INVAL even if its bytes so
        // far are bad, and the reads of p[1] and p[2] below stay within the input.
        if (left < n) return RD_INVAL;
        if (n > 4) return RD_ILSEQ;
        uint8_t c1 = p[1];
        // These tests refuse overlong forms (C0, C1, E0 80..9F, F0 80..8F), encoded surrogates (ED
        // A0..BF) and U+FFFE and U+FFFF (EF BF BE, EF BF BF). The last two are refused only here,
        // so they still pass from UTF-16 or UTF-32.
        if (c == 0xC0 || c == 0xC1) return RD_ILSEQ;
        if (c == 0xE0 && c1 >= 0x80 && c1 <= 0x9F) return RD_ILSEQ;
        if (c == 0xF0 && c1 >= 0x80 && c1 <= 0x8F) return RD_ILSEQ;
        if (c == 0xED && c1 >= 0xA0 && c1 <= 0xBF) return RD_ILSEQ;
        if (c == 0xEF && c1 == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return RD_ILSEQ;
        for (size_t k = 1; k < n; k++) {
            if ((p[k] & 0xC0) != 0x80) return RD_ILSEQ;
            v = (v << 6) | (p[k] & 0x3F);
        }
        *cp = v;
        *used = n;
        return RD_OK;
    }
    case STR_ASCII:
        if (p[0] >= 0x80) return RD_ILSEQ;
        *cp = p[0];
        *used = 1;
        return RD_OK;
    default:
        return RD_BADF;
    }
}

// Writes cp in the target into tmp; the number of bytes, or -1 for an
// encoding that cannot be a target, -2 for a character it cannot hold.
int put_char(int to, uint32_t cp, uint8_t *tmp) {
    switch (to) {
    case STR_UTF16BE:
    case STR_UTF16LE:
        if (cp < 0x10000) {
            str_put_u16(tmp, (uint16_t)cp, to);
            return 2;
        }
        str_put_u16(tmp, (uint16_t)(0xD800 + ((cp - 0x10000) >> 10)), to);
        str_put_u16(tmp + 2, (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)), to);
        return 4;
    // Only host-order UTF-32 can be written; the explicit BE and LE forms end in -1.
    case STR_UTF32:
        memcpy(tmp, &cp, 4);
        return 4;
    case STR_UTF8:
        return str_utf8_put(reinterpret_cast<char *>(tmp), cp);
    case STR_ASCII:
        if (cp >= 0x80) return -2;
        tmp[0] = (uint8_t)cp;
        return 1;
    default:
        return -1;
    }
}

// Runs a whole terminated text through the engine; the bytes written, or
// -1 when the run did not consume the whole input.
ssize_t conv_all(int from, int to, const void *text, size_t inlen, void *out, size_t size) {
    const char *in = static_cast<const char *>(text);
    size_t inleft = inlen;
    char *o = static_cast<char *>(out);
    size_t outleft = size;
    ssize_t r = str_utf_conv(from, to, &in, &inleft, out ? &o : NULL, &outleft);
    // Input cut off inside a character returns a count of zero or more, so only inleft reveals it.
    if (r < 0 || inleft) return -1;
    return r;
}

}  // namespace

// Returns the bytes produced, or -1 with errno set. Without an output pointer it only counts. On
// an error, *in and *inleft stop at the character that failed, and what was converted before it
// stays in the output.
ssize_t str_utf_conv(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft) {
    if (!in || !*in || !inleft || !*inleft) return 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(*in);
    size_t left = *inleft;
    bool counting = !out || !*out;
    uint8_t *o = counting ? NULL : reinterpret_cast<uint8_t *>(*out);
    size_t oleft = counting ? 0 : *outleft;
    ssize_t count = 0;
    int err = 0;
    while (left) {
        uint32_t cp = 0;
        size_t used = 0;
        rd_res rr = read_char(from, p, left, &cp, &used);
        if (rr == RD_INVAL) {
            err = EINVAL;
            break;
        }
        if (rr == RD_BADF) {
            err = EBADF;
            break;
        }
        // Catches values read_char lets through: surrogates in UTF-32, and numbers above 0x10FFFF
        // from UTF-32 or from UTF-8 such as F4 90 80 80.
        if (rr == RD_ILSEQ || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            err = EILSEQ;
            break;
        }
        uint8_t tmp[4];
        int n = put_char(to, cp, tmp);
        if (n == -1) {
            err = EBADF;
            break;
        }
        if (n == -2) {
            err = EILSEQ;
            break;
        }
        if (!counting) {
            // Tested before the copy, so a character is never written in part, and a caller can go
            // on with a fresh buffer after E2BIG.
            if (oleft < (size_t)n) {
                err = E2BIG;
                break;
            }
            memcpy(o, tmp, (size_t)n);
            o += n;
            oleft -= (size_t)n;
        }
        p += used;
        left -= used;
        count += n;
    }
    *in = reinterpret_cast<const char *>(p);
    *inleft = left;
    if (!counting) {
        *out = reinterpret_cast<char *>(o);
        *outleft = oleft;
    }
    if (err) {
        errno = err;
        // A cut-off last character sets errno but still returns the count, so a caller feeding
        // blocks can keep the *inleft bytes and put the next block after them.
        if (err != EINVAL) return -1;
    }
    return count;
}

// Writes no terminator; a null out just gives the length. U+20AC becomes E2 82 AC. Surrogates are
// not refused here, and values above 0x10FFFF become '?'.
int str_utf8_put(char *out, uint32_t cp) {
    uint8_t b[4];
    int n;
    if (cp < 0x80) {
        b[0] = (uint8_t)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (uint8_t)(0xC0 | (cp >> 6));
        b[1] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = (uint8_t)(0xE0 | (cp >> 12));
        b[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp < 0x110000) {
        b[0] = (uint8_t)(0xF0 | (cp >> 18));
        b[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
        b[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
        b[3] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        b[0] = '?';
        n = 1;
    }
    if (out) memcpy(out, b, (size_t)n);
    return n;
}

void str_put_u16(void *out, uint16_t unit, int enc) {
    uint8_t *o = static_cast<uint8_t *>(out);
    if (enc & 1) {
        o[0] = (uint8_t)unit;
        o[1] = (uint8_t)(unit >> 8);
    } else {
        o[0] = (uint8_t)(unit >> 8);
        o[1] = (uint8_t)unit;
    }
}

// Counts 16-bit units before the zero unit, so a surrogate pair counts as two. Works for either
// byte order.
size_t str_utf16_len(const void *text) {
    const uint8_t *p = static_cast<const uint8_t *>(text);
    size_t n = 0;
    while (p[2 * n] || p[2 * n + 1]) n++;
    return n;
}

void *str_utf16_cpy(void *dst, const void *src) {
    memmove(dst, src, (str_utf16_len(src) + 1) * 2);
    return dst;
}

// dst must have room for both texts and one terminator: 3 units plus 2 units need 12 bytes.
void *str_utf16_cat(void *dst, const void *src) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    memmove(d + str_utf16_len(dst) * 2, src, (str_utf16_len(src) + 1) * 2);
    return dst;
}

// NULL on failure, when out may hold a partial text without a terminator.
char *str_utf16_to_utf8(const void *text, char *out, size_t size) {
    size_t inlen = (str_utf16_len(text) + 1) * 2;
    return conv_all(STR_UTF16LE, STR_UTF8, text, inlen, out, size) < 0 ? NULL : out;
}

ssize_t str_utf16_to_utf8_len(const void *text) {
    size_t inlen = (str_utf16_len(text) + 1) * 2;
    return conv_all(STR_UTF16LE, STR_UTF8, text, inlen, NULL, 0);
}

// Call first with a null out to get the needed bytes in *size, then with a buffer of that size.
// The second call reads *size as the capacity and leaves it unchanged. Returns 1 on success, 0 on
// failure.
int str_utf16_to_utf8_size(char *out, size_t *size, const void *text) {
    if (!size) return 0;
    if (out) return str_utf16_to_utf8(text, out, *size) ? 1 : 0;
    ssize_t n = str_utf16_to_utf8_len(text);
    if (n < 0) return 0;
    *size = (size_t)n;
    return 1;
}

// Always returns out; a failed conversion leaves an empty text instead of a partial one, unless
// size is 0.
char *str_utf16_to_utf8_buf(const void *text, char *out, size_t size) {
    if (!str_utf16_to_utf8(text, out, size) && size) out[0] = 0;
    return out;
}

// size is in bytes, not units: "A" needs 4 with its terminator.
void *str_utf8_to_utf16(const char *text, void *out, size_t size) {
    return conv_all(STR_UTF8, STR_UTF16LE, text, strlen(text) + 1, out, size) < 0 ? NULL : out;
}

ssize_t str_utf8_to_utf16_len(const char *text) {
    return conv_all(STR_UTF8, STR_UTF16LE, text, strlen(text) + 1, NULL, 0);
}

void *str_utf8_to_utf16_buf(const char *text, void *out, size_t size) {
    // The empty text takes two zero bytes, so a smaller buffer is left as it is.
    if (!str_utf8_to_utf16(text, out, size) && size >= 2) {
        uint8_t *o = static_cast<uint8_t *>(out);
        o[0] = o[1] = 0;
    }
    return out;
}

char *str_iconv_to_utf8(int code_page, const char *text) {
    (void)code_page;
    (void)text;
    return NULL;
}
