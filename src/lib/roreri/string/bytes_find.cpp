// Byte-pattern search.
#include "roreri/string/bytes_find.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_hex.h"

const uint8_t *bytes_find(const void *buf, size_t len, const void *pattern, size_t plen)
{
    if (buf == nullptr || pattern == nullptr || plen == 0 || plen > len)
        return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    const uint8_t *pt = static_cast<const uint8_t *>(pattern);
    // A byte that does not occur in the pattern keeps plen + 1, which moves the window completely
    // past it.
    size_t shift[256];
    for (size_t &s : shift)
        s = plen + 1;
    // Later positions overwrite earlier ones, so a repeated byte keeps its smallest shift and no
    // match is jumped over. For "abca" the shifts are a = 1, b = 3, c = 2 and 5 for the rest.
    for (size_t n = 0; n < plen; n++)
        shift[pt[n]] = plen - n;
    size_t pos = 0;
    for (;;) {
        if (memcmp(b + pos, pt, plen) == 0)
            return b + pos;
        // The window touches the end of the buffer, so there is no byte behind it to look up; this
        // check also keeps the next read inside len.
        if (pos + plen >= len)
            return nullptr;
        // Searching "abc" in "xxabc", the byte behind the first window is 'b' with shift 2, and
        // the window lands on the match.
        pos += shift[b[pos + plen]];
        if (pos + plen > len)
            return nullptr;
    }
}

const uint8_t *bytes_find_mask(const void *data, size_t len, const void *pattern, size_t plen, const char *mask)
{
    if (data == nullptr || pattern == nullptr || mask == nullptr || plen == 0 || plen > len)
        return nullptr;
    // Only the first plen mask bytes are examined, so a mask of full length needs no terminator.
    if (strnlen(mask, plen) < plen)
        return nullptr;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    const uint8_t *pt = static_cast<const uint8_t *>(pattern);
    for (size_t pos = 0; pos + plen <= len; pos++) {
        size_t i = 0;
        // Mask bytes other than '?' demand equality: pattern 41 00 43 with mask "x?x" finds 41 42
        // 43.
        while (i < plen && (d[pos + i] == pt[i] || mask[i] == '?'))
            i++;
        if (i == plen)
            return d + pos;
    }
    return nullptr;
}

const uint8_t *bytes_find_plain(const void *data, size_t len, const void *pattern, size_t plen)
{
    if (data == nullptr || pattern == nullptr || plen == 0 || plen > len)
        return nullptr;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    for (size_t pos = 0; pos + plen <= len; pos++) {
        if (memcmp(d + pos, pattern, plen) == 0)
            return d + pos;
    }
    return nullptr;
}

const uint8_t *str_findhex(const void *data, size_t len, const char *hex)
{
    if (hex == nullptr)
        return nullptr;
    const uint8_t *r = nullptr;
    // Without a wildcard the faster table search will do; otherwise values and mask go to the
    // position-by-position search.
    if (strchr(hex, '?') == nullptr) {
        size_t n = 0;
        void *bin = str_hex_decode_bin_alloc(hex, &n);
        if (bin == nullptr)
            return nullptr;
        r = bytes_find(data, len, bin, n);
        // The result points into data, not into the decoded pattern, so the pattern can be freed
        // first.
        os_free(bin);
        return r;
    }
    uint8_t *values = nullptr;
    uint8_t *mask = nullptr;
    size_t n = 0;
    if (str_hex_decode_mask_alloc(hex, &values, &n, &mask) < 1)
        return nullptr;
    r = bytes_find_mask(data, len, values, n, reinterpret_cast<const char *>(mask));
    os_free(values);
    os_free(mask);
    return r;
}

const uint8_t *bytes_find_str(const void *buf, size_t len, const char *text)
{
    if (text == nullptr)
        return nullptr;
    // An empty text has length 0 and is therefore never found.
    return bytes_find(buf, len, text, strlen(text));
}
