/*
 * Tests, searches, edits and builds zero-terminated byte strings. Functions that take a lone char
 * pointer edit in place without lengthening the text and return that same pointer; where text can
 * grow, the caller passes a buffer size or receives a new string to free. Letters are ASCII by the
 * small helpers at the top, independent of the locale, and bytes from 0x80 on have no case or
 * class. Splitting work goes through a temporary str_vector, which is released before returning.
 * Results differ in style: tests give 1 or 0, while str_in_list gives 0 for found and -1 for not
 * found.
 */
#include "roreri/string/str_tool.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_vector.h"

namespace {

// Plain char may be signed; without this, bytes from 0x80 on could turn negative and fail
// comparisons such as the one with 0xEF.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes from 0x80 on are not word characters, so a UTF-8 letter next to a word counts as a word
// boundary.
inline bool is_word(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }
inline int to_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline int to_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Equal, or two letters that differ only in case.
inline bool chr_ieq(int a, int b)
{
    if (a == b)
        return true;
    // The range test keeps out non-letters that differ by the same bit, such as '[' (0x5B) and '{'
    // (0x7B).
    int ua = a & ~0x20, ub = b & ~0x20;
    return ua == ub && ua >= 'A' && ua <= 'Z';
}

// c occurs in set (the terminator never does).
inline bool in_set(const char *set, int c) { return c != 0 && strchr(set, c) != nullptr; }

bool istart(const char *s, const char *p)
{
    for (; *p; s++, p++) {
        if (*s == 0 || !chr_ieq(uc(*s), uc(*p)))
            return false;
    }
    return true;
}

// An empty sub matches at the start of s. The length check comes first so that the loop compares
// only where sub still fits.
const char *istr(const char *s, const char *sub)
{
    size_t n = strlen(sub), len = strlen(s);
    if (n > len)
        return nullptr;
    for (const char *p = s; p + n <= s + len; p++) {
        if (istart(p, sub))
            return p;
    }
    return nullptr;
}

// Looks at each occurrence until one has no word character on either side: for "cat" in "concat
// cat", index 3 fails because of the 'n' before it, and index 7 is returned.
char *find_word(const char *s, const char *word, bool nocase)
{
    size_t n = strlen(word);
    if (n == 0)
        return nullptr;
    const char *p = nocase ? istr(s, word) : strstr(s, word);
    while (p != nullptr) {
        bool before = p == s || !is_word(uc(p[-1]));
        bool after = !is_word(uc(p[n]));
        if (before && after)
            return const_cast<char *>(p);
        // Advances by one byte rather than by the word's length, so overlapping occurrences are
        // tried too.
        p = nocase ? istr(p + 1, word) : strstr(p + 1, word);
    }
    return nullptr;
}

}  // namespace

int str_is_quote(int c) { return c == '\'' || c == '"'; }

// A character passes if it belongs to at least one requested class. An empty text gives 1.
int str_is_chr_class(const char *s, int flags)
{
    for (; *s; s++) {
        int c = uc(*s);
        bool ok = ((flags & STR_CLASS_ALPHA) && is_alpha(c)) || ((flags & STR_CLASS_DIGIT) && is_digit(c)) ||
                  ((flags & STR_CLASS_XDIGIT) && is_xdigit(c));
        if (!ok)
            return 0;
    }
    return 1;
}

char *str_tolower(char *s)
{
    for (char *p = s; *p; p++)
        *p = static_cast<char>(to_lower(uc(*p)));
    return s;
}

char *str_toupper(char *s)
{
    for (char *p = s; *p; p++)
        *p = static_cast<char>(to_upper(uc(*p)));
    return s;
}

char *str_trim_quote(char *s) { return str_trim_if(s, str_is_quote, 0); }

char *str_trim_chr(char *s, int c) { return str_trim_if(s, nullptr, c); }

char *str_rtrim_set(char *s, const char *set)
{
    size_t len = strlen(s);
    // Bytes from 0x80 on stop the trimming even if set contains them, so no part of a multibyte
    // UTF-8 character is cut off.
    while (len > 0 && uc(s[len - 1]) < 0x80 && in_set(set, uc(s[len - 1])))
        s[--len] = 0;
    return s;
}

char *str_rtrim_blank(char *s) { return str_rtrim_set(s, " \t\v\f"); }

char *str_rtrim_chr(char *s, int c)
{
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == static_cast<char>(c) && c != 0)
        s[--len] = 0;
    return s;
}

char *str_delchar(char *s, int c)
{
    // The write position never passes the read position, so no byte is overwritten before it has
    // been read.
    char *w = s;
    for (const char *r = s; *r; r++) {
        if (*r != static_cast<char>(c))
            *w++ = *r;
    }
    *w = 0;
    return s;
}

char *str_rdelchar(char *str, int c)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, str!=NULL);
    // strrchr would find the terminator for 0, and the move below would then read past the end of
    // the text.
    if (c == 0)
        return str;
    char *p = strrchr(str, c);
    if (p != nullptr)
        memmove(p, p + 1, strlen(p + 1) + 1);
    return str;
}

char *str_del_chr_set(char *s, const char *set)
{
    char *w = s;
    for (const char *r = s; *r; r++) {
        if (!in_set(set, uc(*r)))
            *w++ = *r;
    }
    *w = 0;
    return s;
}

// Gives the same result as str_del_chr_set, but with one pass over s for each character of set.
char *str_del_chr_list(char *s, const char *set)
{
    for (const char *p = set; *p; p++)
        str_delchar(s, uc(*p));
    return s;
}

char *str_squeeze_chr(char *s, int c)
{
    char *w = s;
    for (const char *r = s; *r; r++) {
        // Compares with the last character written, so a run of any length shrinks to one:
        // "a//b///c" becomes "a/b/c".
        if (*r == static_cast<char>(c) && w > s && w[-1] == *r)
            continue;
        *w++ = *r;
    }
    *w = 0;
    return s;
}

// Drops the first and last byte whatever they are: "(abc)" moves 3 bytes down and ends at index 3.
// Texts of up to 2 bytes become empty.
char *str_strip_ends(char *s)
{
    size_t len = strlen(s);
    if (len <= 2) {
        s[0] = 0;
        return s;
    }
    memmove(s, s + 1, len - 2);
    s[len - 2] = 0;
    return s;
}

char *str_strip_pair(char *s, int a, int b)
{
    if (str_is_enclosed(s, a, b))
        str_strip_ends(s);
    return s;
}

char *str_cut_suffix(char *s, const char *suffix)
{
    if (str_end_with(s, suffix))
        s[strlen(s) - strlen(suffix)] = 0;
    return s;
}

char *str_erase(char *s, size_t pos, size_t n)
{
    size_t len = strlen(s);
    if (pos >= len)
        return s;
    // Written as a subtraction because pos + n could overflow. A huge n removes the rest: "abcdef"
    // with pos 2 becomes "ab".
    if (n > len - pos)
        n = len - pos;
    memmove(s + pos, s + pos + n, len - pos - n + 1);
    return s;
}

// dst needs room for the result and its terminator, which is all of src when pos lies behind the
// end. memmove allows dst to be src itself.
char *str_erase_copy(char *dst, const char *src, size_t pos, size_t n)
{
    size_t len = strlen(src);
    if (pos >= len) {
        memmove(dst, src, len + 1);
        return dst;
    }
    if (n > len - pos)
        n = len - pos;
    memmove(dst, src, pos);
    memmove(dst + pos, src + pos + n, len - pos - n + 1);
    return dst;
}

// Removes the first occurrence only. An empty sub counts as found and changes nothing.
int str_del_str(char *s, const char *sub)
{
    size_t n = strlen(sub);
    if (n == 0)
        return 1;
    char *p = strstr(s, sub);
    if (p == nullptr)
        return 0;
    memmove(p, p + n, strlen(p + n) + 1);
    return 1;
}

// Works on bytes, so the bytes of a multibyte UTF-8 character are reversed as well.
char *str_reverse(char *s)
{
    size_t len = strlen(s);
    for (size_t i = 0; len > 1 && i < len / 2; i++) {
        char t = s[i];
        s[i] = s[len - 1 - i];
        s[len - 1 - i] = t;
    }
    return s;
}

char *str_wipe(char *s)
{
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again. Bytes behind the terminator are not touched.
    if (s != nullptr)
        explicit_bzero(s, strlen(s));
    return s;
}

// Makes the text end with c without ever exceeding slen. In a full buffer c replaces the last
// character: with slen 4 and '/', "ab" becomes "ab/", and so does "abc".
int str_add_chr_not_exist_tail(char *s, size_t slen, int c)
{
    if (slen < 2) {
        // Room for an empty text only, or none.
        PAL_ERR("expr[%s]: chk_assert failed\n", "len+1 <= slen || slen >= 2");
        pl_dump_stack();
        return -1;
    }
    // A text not terminated within the buffer counts as full.
    size_t len = strnlen(s, slen);
    if (len == slen) {
        len = slen - 1;
        s[len] = 0;
    }
    // Handled apart because the tail test below reads s[len - 1], which would lie before the
    // buffer.
    if (len == 0) {
        s[0] = static_cast<char>(c);
        s[1] = 0;
        return 0;
    }
    if (s[len - 1] == static_cast<char>(c))
        return 0;
    if (len + 1 == slen) {
        s[len - 1] = static_cast<char>(c);
        return 0;
    }
    s[len] = static_cast<char>(c);
    s[len + 1] = 0;
    return 0;
}

int str_prepend(char *buf, size_t size, const char *prefix)
{
    // The old text is saved first because copying the prefix overwrites it.
    char *old = os_strdup(buf);
    if (old == nullptr)
        return -1;
    if (str_safecopy(buf, size, prefix) == 0)
        str_safecat(buf, size, old);
    os_free(old);
    return 0;
}

// Splits at any single character of seps, then joins with the whole of seps. The result is cut to
// the old length, since the size of the buffer is unknown: "a,b;c" with ",;" becomes "a,;b,". The
// pieces lie in the vector's own copy, so writing to s doesn't disturb them.
char *str_rejoin(char *s, const char *seps)
{
    size_t old = strlen(s);
    str_vector v;
    str_vector_init(&v, 0);
    if (str_split(s, seps, &v) == 0) {
        size_t w = 0, seplen = strlen(seps);
        for (int i = 0; i < v.count && w < old; i++) {
            if (i > 0) {
                size_t k = seplen < old - w ? seplen : old - w;
                memcpy(s + w, seps, k);
                w += k;
            }
            size_t n = strlen(v.items[i]);
            if (n > old - w)
                n = old - w;
            memcpy(s + w, v.items[i], n);
            w += n;
        }
        s[w] = 0;
    }
    str_vector_exit(&v);
    return s;
}

int str_start_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

int str_istart_with(const char *s, const char *prefix) { return istart(s, prefix); }

int str_end_with(const char *s, const char *suffix)
{
    size_t len = strlen(s), n = strlen(suffix);
    // The length test must come first, or s + len - n would point before the text.
    return n <= len && memcmp(s + len - n, suffix, n) == 0;
}

int str_iend_with(const char *s, const char *suffix)
{
    size_t len = strlen(s), n = strlen(suffix);
    return n <= len && istart(s + len - n, suffix);
}

int str_is_enclosed(const char *s, int a, int b)
{
    size_t len = strlen(s);
    // Two bytes are required so that a lone quote can't serve as both its opening and closing
    // mark.
    return len >= 2 && s[0] == static_cast<char>(a) && s[len - 1] == static_cast<char>(b);
}

// An empty text gives 0 here, unlike in str_is_chr_class.
int str_is_all_chr(const char *s, int c)
{
    if (*s == 0)
        return 0;
    for (; *s; s++) {
        if (*s != static_cast<char>(c))
            return 0;
    }
    return 1;
}

char *str_istr(const char *pstr, const char *psubstr)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, pstr!=NULL);
    PL_ASSERT_TAG(PAL_LOG_TAG, psubstr!=NULL);
    return const_cast<char *>(istr(pstr, psubstr));
}

char *str_rstr(const char *dst, const char *src)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, dst);
    PL_ASSERT_TAG(PAL_LOG_TAG, src);
    size_t len = strlen(dst), n = strlen(src);
    if (n > len)
        return nullptr;
    // Starts at the last place where src fits and walks back. An empty src therefore matches at
    // the end of dst.
    for (const char *p = dst + len - n;; p--) {
        if (memcmp(p, src, n) == 0)
            return const_cast<char *>(p);
        // Tested before p is decremented, so the pointer never moves in front of dst.
        if (p == dst)
            break;
    }
    return nullptr;
}

char *str_find_word(const char *s, const char *word) { return find_word(s, word, false); }

char *str_ifind_word(const char *s, const char *word) { return find_word(s, word, true); }

// The order of set decides, not the position in s: for "a.b/c" and "/." the result is the '/' at
// index 3, although the '.' comes earlier.
char *str_chr_set(const char *s, const char *set)
{
    for (; *set; set++) {
        const char *p = strchr(s, *set);
        if (p != nullptr)
            return const_cast<char *>(p);
    }
    return nullptr;
}

char *str_rchr_set(const char *s, const char *set)
{
    const char *last = nullptr;
    for (; *s; s++) {
        if (in_set(set, uc(*s)))
            last = s;
    }
    return const_cast<char *>(last);
}

// n counts from 1, and reaches zero at the wanted occurrence because it drops only on a match.
char *str_chr_nth(const char *s, int c, int n)
{
    if (n <= 0)
        return nullptr;
    for (; *s; s++) {
        if (*s == static_cast<char>(c) && --n == 0)
            return const_cast<char *>(s);
    }
    return nullptr;
}

int str_count_chr(const char *s, int c)
{
    int n = 0;
    for (; *s; s++)
        n += *s == static_cast<char>(c);
    return n;
}

int str_count_chr_set(const char *s, const char *set)
{
    int n = 0;
    for (; *s; s++)
        n += in_set(set, uc(*s));
    return n;
}

// Compares whole elements, length first: "b" is not found inside the "ab" of "ab,b" but matches
// the second element. An empty s matches an empty element.
int str_in_list(const char *s, const char *list, int sep)
{
    size_t n = strlen(s);
    const char *p = list;
    for (;;) {
        const char *e = strchr(p, sep);
        // strchr with 0 would return the terminator; a sep of 0 makes the whole list one element.
        if (sep == 0 || e == nullptr)
            e = p + strlen(p);
        if (static_cast<size_t>(e - p) == n && memcmp(p, s, n) == 0)
            return 0;
        if (*e == 0)
            return -1;
        p = e + 1;
    }
}

// An empty item ends the list, so an empty s is not found and gives -1.
int str_zz_index(const char *zz, const char *s)
{
    int i = 0;
    for (const char *p = zz; *p; p += strlen(p) + 1, i++) {
        if (strcmp(p, s) == 0)
            return i;
    }
    return -1;
}

// Works like strsep with a whole text as separator: "a::b" cut at "::" returns "a" and leaves the
// cursor at "b". The last token sets the cursor to NULL. An empty separator returns NULL with the
// cursor unchanged, which str_split_inplace_imp relies on.
char *str_sep_str(char **cursor, const char *sep)
{
    if (cursor == nullptr || *cursor == nullptr || sep == nullptr || *sep == 0)
        return nullptr;
    char *tok = *cursor;
    char *p = strstr(tok, sep);
    if (p == nullptr) {
        *cursor = nullptr;
    } else {
        *p = 0;
        *cursor = p + strlen(sep);
    }
    return tok;
}

// Returns the position of the terminator, not NULL, when there is no blank.
char *str_find_blank(const char *s)
{
    while (*s && !str_is_space(uc(*s)))
        s++;
    return const_cast<char *>(s);
}

char *str_skip_utf8_bom(const char *s)
{
    // The tests stop at the first mismatch, so a text shorter than three bytes is not read past
    // its terminator.
    if (uc(s[0]) == 0xEF && uc(s[1]) == 0xBB && uc(s[2]) == 0xBF)
        return const_cast<char *>(s + 3);
    return const_cast<char *>(s);
}

// Returns the position of the separator itself, so the caller has to step over it. "abc=1" with
// "=" needs 4 bytes in out and returns "=1". If out is too small it stays unwritten.
const char *str_ctok(const char *s, const char *seps, char *out, size_t out_size)
{
    size_t n = strcspn(s, seps);
    size_t need = n + 1;
    if (out_size < need) {
        char head[32];
        PAL_ERR("need_len=%d req_len=%d head=[%s]\n", static_cast<int>(need), static_cast<int>(out_size),
                str_get_head(s, head, sizeof(head)));
        pl_dump_stack();
        return nullptr;
    }
    memcpy(out, s, n);
    out[n] = 0;
    return s + n;
}

char *str_copy_from_mem(char *buf, size_t bsize, const void *mem, size_t len)
{
    if (bsize == 0)
        return buf;
    // One byte is reserved for the terminator: 8 bytes into a buffer of 8 keep 7. Zero bytes
    // within mem are copied like others.
    if (len >= bsize) {
        PAL_ERR("len >= bsize len=%zu bsize=%zu", len, bsize);
        pl_dump_stack();
        len = bsize - 1;
    }
    memcpy(buf, mem, len);
    buf[len] = 0;
    return buf;
}

// A NULL a gives NULL, while a NULL b gives a copy of a alone.
char *str_concat(const char *a, const char *b)
{
    if (a == nullptr)
        return nullptr;
    if (b == nullptr)
        return os_strdup(a);
    size_t la = strlen(a), lb = strlen(b);
    char *r = static_cast<char *>(os_malloc(la + lb + 1));
    if (r == nullptr)
        return nullptr;
    memcpy(r, a, la);
    memcpy(r + la, b, lb + 1);
    return r;
}

char *str_append_chr_dup(const char *s, int c)
{
    if (s == nullptr || c == 0)
        return nullptr;
    size_t len = strlen(s);
    char *r = static_cast<char *>(os_malloc(len + 2));
    if (r == nullptr)
        return nullptr;
    memcpy(r, s, len);
    r[len] = static_cast<char>(c);
    r[len + 1] = 0;
    return r;
}

char *str_to_crlf(const char *s)
{
    size_t len = strlen(s);
    // Sized for the worst case, in which every character is a line break and doubles.
    char *r = static_cast<char *>(os_malloc(2 * len + 1));
    if (r == nullptr)
        return nullptr;
    char *w = r;
    for (const char *p = s; *p; p++) {
        if (*p == '\r' || *p == '\n') {
            *w++ = '\r';
            *w++ = '\n';
            // A CR LF pair is taken as one break, so existing pairs are not doubled. Looking one
            // ahead reads the terminator at most.
            if (*p == '\r' && p[1] == '\n')
                p++;
        } else {
            *w++ = *p;
        }
    }
    *w = 0;
    return r;
}

// Logs each differing position within the common length and returns 0 whatever it finds; a
// difference in length alone is not logged.
int str_cmp_show_dbg(const char *a, const char *b)
{
    // Stops at the shorter text: b may be shorter than a.
    for (size_t i = 0; a[i] && b[i]; i++) {
        if (a[i] != b[i])
            PAL_ERR("off=%u %c=%c\n", static_cast<unsigned>(i), a[i], b[i]);
    }
    return 0;
}

uint64_t str_ver_to_u64(const char *s)
{
    str_vector v;
    str_vector_init(&v, 0);
    uint64_t r = 0;
    if (str_split(s, ".", &v) == 0 && v.count >= 1 && v.count <= 4) {
        int64_t part[4] = {0, 0, 0, 0};
        for (int i = 0; i < v.count; i++)
            part[i] = str_atoi(v.items[i]);
        // Parts are OR-ed unmasked: a part beyond 16 bits spills to its left.
        if (part[0] != 0)
            r = (static_cast<uint64_t>(part[0]) << 48) | (static_cast<uint64_t>(part[1]) << 32) |
                (static_cast<uint64_t>(part[2]) << 16) | static_cast<uint64_t>(part[3]);
    }
    str_vector_exit(&v);
    return r;
}

// Compares as numbers, so "1.10" ranks above "1.9". Two texts that both pack to 0 compare as
// equal.
int str_ver_cmp(const char *a, const char *b)
{
    uint64_t x = str_ver_to_u64(a), y = str_ver_to_u64(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}
