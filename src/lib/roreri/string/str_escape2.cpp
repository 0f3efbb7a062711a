/*
 * Escapes bytes for JSON-like, tab-separated and comma-separated output. A per-byte function
 * chooses the escape, and a shared loop measures with it, writes without a limit, or writes within
 * a given size. The allocating functions run that loop twice, once to learn the size and once to
 * fill the block. The comma-separated form builds on the JSON escapes and adds enclosing quotes
 * where a comma calls for them.
 */
#include "roreri/string/str_escape2.h"

#include <cstring>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_zz.h"

namespace {

// Writes the escape of byte c into out (at most 6 characters); its length.
typedef size_t (*esc_fn)(unsigned char c, char *out);

size_t esc_json(unsigned char c, char *out)
{
    static const char k_hex[] = "0123456789ABCDEF";
    char named = 0;
    switch (c) {
    case '"': named = '"'; break;
    case '\\': named = '\\'; break;
    case 8: named = 'b'; break;
    case 9: named = 't'; break;
    case 10: named = 'n'; break;
    case 12: named = 'f'; break;
    case 13: named = 'r'; break;
    default: break;
    }
    if (named != 0) {
        out[0] = '\\';
        out[1] = named;
        return 2;
    }
    if (c < 0x20) {
        memcpy(out, "\\u00", 4);
        out[4] = k_hex[c >> 4];
        out[5] = k_hex[c & 15];
        return 6;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

// A control byte without a short name keeps its raw value behind the backslash. NUL becomes the
// two characters \0, so it no longer ends the output.
size_t esc_tab(unsigned char c, char *out)
{
    if (c == '\\') {
        out[0] = out[1] = '\\';
        return 2;
    }
    if (c >= 0x20) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '\\';
    switch (c) {
    case 0: out[1] = '0'; break;
    case 8: out[1] = 'b'; break;
    case 9: out[1] = 't'; break;
    case 10: out[1] = 'n'; break;
    case 12: out[1] = 'f'; break;
    case 13: out[1] = 'r'; break;
    default: out[1] = static_cast<char>(c); break;
    }
    return 2;
}

// The result counts the final NUL; 0 means the text did not fit. A size of 0 together with a dst
// means unlimited, not "no room", so such a caller must have measured the text beforehand.
size_t escape_imp(esc_fn esc, const char *text, size_t len, char *dst, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    // Holds the longest escape of 6 characters plus the NUL set on overflow.
    char e[8];
    if (dst == nullptr || size == 0) {
        size_t n = 0;
        for (size_t i = 0; i < len; i++) {
            size_t k = esc(s[i], e);
            if (dst != nullptr)
                memcpy(dst + n, e, k);
            n += k;
        }
        if (dst != nullptr)
            dst[n] = 0;
        return n + 1;
    }
    size_t n = 0;
    dst[0] = 0;
    for (size_t i = 0; i < len; i++) {
        size_t k = esc(s[i], e);
        if (n + k + 1 > size) {
            // Let the strict append report the overflow and empty dst.
            e[k] = 0;
            // The loop writes no NUL between steps, so dst has to be terminated before it can be
            // appended to.
            dst[n] = 0;
            str_safecat(dst, size, e);
            dst[0] = 0;
            return 0;
        }
        memcpy(dst + n, e, k);
        n += k;
    }
    dst[n] = 0;
    return n + 1;
}

char *escape_buf(esc_fn esc, const char *text, char *dst, size_t size)
{
    if (text == nullptr || *text == 0) {
        if (size > 0)
            dst[0] = 0;
        return dst;
    }
    escape_imp(esc, text, strlen(text), dst, size);
    return dst;
}

// Gives a new empty text, not NULL, for NULL or empty input. The block is sized by the first pass,
// a"b taking 4 + 1 = 5 bytes, which is why the second may run without a limit.
char *escape_alloc(esc_fn esc, const char *text, size_t len)
{
    if (text == nullptr || len == 0)
        return os_strdup("");
    size_t n = escape_imp(esc, text, len, nullptr, 0);
    char *r = static_cast<char *>(os_malloc(n));
    if (r != nullptr)
        escape_imp(esc, text, len, r, 0);
    return r;
}

}  // namespace

size_t str_escape_json_imp(const char *text, size_t len, char *dst, size_t size)
{
    return escape_imp(esc_json, text, len, dst, size);
}

size_t str_escape_tab_imp(const char *text, size_t len, char *dst, size_t size)
{
    return escape_imp(esc_tab, text, len, dst, size);
}

char *str_escape_json(const char *text, char *dst, size_t size)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, dst!=NULL);
    return escape_buf(esc_json, text, dst, size);
}

char *str_escape_tab_buf(const char *text, char *dst, size_t size)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, dst!=NULL);
    return escape_buf(esc_tab, text, dst, size);
}

char *str_escape_json_alloc(const char *text)
{
    return escape_alloc(esc_json, text, text == nullptr ? 0 : strlen(text));
}

char *str_escape_tab_alloc_len(const char *text, size_t len) { return escape_alloc(esc_tab, text, len); }

char *str_escape_tab_alloc(const char *text)
{
    return escape_alloc(esc_tab, text, text == nullptr ? 0 : strlen(text));
}

char *str_escape_tab_zz_buf(const char *list, int max, char *out, size_t size)
{
    int n = str_zz_end(list, max);
    if (n > 0) {
        // The two bytes from offset n on are included, and esc_tab writes NULs as \0, so the whole
        // list can be read as one ordinary string.
        escape_imp(esc_tab, list, static_cast<size_t>(n) + 2, out, size);
        return out;
    }
    if (n < 0) {
        // The list may hold no terminator within max bytes: log a bounded copy.
        size_t lim = max <= 0 ? 65536 : static_cast<size_t>(max);
        // strnlen stops at the limit, so a list without a terminator is not read beyond it.
        std::string head(list, strnlen(list, lim));
        PAL_ERR("[%s] error: not zz end", head.c_str());
        pl_dump_stack();
    }
    str_safecopy(out, size, "\\0\\0");
    return out;
}

// buf must hold the escaped text with its NUL plus 2 bytes for the quotes. a,b measures 4 and
// needs 6. The argument n is not consulted, so callers ensure the room themselves.
char *str_escape_csv_imp(const char *text, size_t len, char *buf, size_t n)
{
    (void)n;
    escape_imp(esc_json, text, len, buf, 0);
    // A field given already quoted is not enclosed again (its quote is
    // escaped in buf, so the source text decides).
    if ((len == 0 || text[0] != '"') && strchr(buf, ',') != nullptr) {
        size_t l = strlen(buf);
        // The regions overlap, hence memmove; l + 1 takes the NUL along.
        memmove(buf + 1, buf, l + 1);
        buf[0] = '"';
        buf[l + 1] = '"';
        buf[l + 2] = 0;
    }
    return buf;
}

char *str_escape_csv(const char *text, char *dst, size_t dsize)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, dst!=NULL);
    if (text == nullptr || *text == 0) {
        if (dsize > 0)
            dst[0] = 0;
        return dst;
    }
    size_t len = strlen(text);
    size_t nsize = str_escape_json_imp(text, len, nullptr, 0);
    // The 2 extra bytes are demanded even when no comma occurs: ab measures 3 and needs 5.
    PL_CHK_ASSERT_TAG(PAL_LOG_TAG, dsize >= (nsize + 2), dst);
    return str_escape_csv_imp(text, len, dst, nsize);
}

char *str_escape_csv_alloc(const char *text)
{
    if (text == nullptr || *text == 0)
        return os_strdup("");
    size_t len = strlen(text);
    size_t nsize = str_escape_json_imp(text, len, nullptr, 0);
    char *r = static_cast<char *>(os_malloc(nsize + 2));
    if (r != nullptr)
        str_escape_csv_imp(text, len, r, nsize);
    return r;
}
