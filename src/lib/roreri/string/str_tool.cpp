// Character classes, trimming and heads of texts.
#include "roreri/string/str_tool.h"

#include <cstring>

#include "roreri/os/pl_assert.h"

// Classifies blanks, trims texts in place and copies one-line heads. str_trim is str_trim_if with
// str_is_space as the predicate.
int str_is_space(int c) { return c == ' ' || (c >= 9 && c <= 13) ? 1 : 0; }

char *str_trim_if(char *s, int (*pred)(int), int extra) {
    if (s == nullptr) return s;
    auto trims = [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return false;
        return (pred != nullptr && pred(c)) || (extra != 0 && c == static_cast<unsigned char>(extra));
    };
    size_t len = strlen(s);
    while (len > 0 && trims(s[len - 1])) len--;
    // The cut comes before the leading scan, so a text of blanks ends with len 0 and start 0.
    s[len] = '\0';
    size_t start = 0;
    while (start < len && trims(s[start])) start++;
    // The ranges overlap, hence memmove; the added 1 carries the NUL along.
    if (start > 0) memmove(s, s + start, len - start + 1);
    return s;
}

char *str_trim(char *s) { return str_trim_if(s, str_is_space, 0); }

char *str_get_head(const char *info, char *buf, size_t blen) {
    PAL_ASSERT(info!=NULL);
    PAL_ASSERT(buf!=NULL);
    PAL_ASSERT(blen>0);
    size_t n = 0;
    while (n + 1 < blen && info[n] != '\0') {
        buf[n] = info[n];
        n++;
    }
    buf[n] = '\0';
    // Compacts in place, as w never passes r: "a\r\nb" becomes "ab".
    size_t w = 0;
    for (size_t r = 0; r < n; r++) {
        if (buf[r] != '\r' && buf[r] != '\n') buf[w++] = buf[r];
    }
    buf[w] = '\0';
    return buf;
}
