/*
 * Rewrites NUL-terminated texts: substring and character replacement, conditional quoting,
 * unquoting and shell quoting. Substring replacement measures the result before it writes, and the
 * public variants differ only in where the result goes and how many hits they take. Character
 * replacement and unquoting work in place, since they never lengthen the text. The quoting helpers
 * share one routine and differ in the quote and in the characters that call for it.
 */
#include "roreri/string/str_edit.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

// A result made with out == NULL belongs to the caller and is released with os_free. out may be
// text itself, but must not overlap text, old or rep in any other way.
char *str_replace_imp(const char *text, const char *old, const char *rep, size_t n, char *out, size_t out_size)
{
    size_t lo = strlen(old);
    if (lo == 0)
        return nullptr;
    size_t lr = strlen(rep), len = strlen(text);
    size_t count = 0;
    for (const char *p = strstr(text, old); p != nullptr; p = strstr(p + lo, old))
        count++;
    size_t k = (n > 0 && n < count) ? n : count;
    // Subtracting first cannot go below zero, as the k hits do not overlap within text. "a.b.c"
    // with "." replaced by "--" gives 5 - 2 + 4 = 7.
    size_t new_len = len - k * lo + k * lr;
    char *dst;
    if (out != nullptr) {
        if (new_len + 1 > out_size)
            return nullptr;
        dst = out;
        // Writing straight into the source would overwrite characters that are still to be
        // searched and copied.
        if (out == text) {  // built aside, then copied over
            dst = static_cast<char *>(os_malloc(new_len + 1));
            if (dst == nullptr)
                return nullptr;
        }
    } else {
        dst = static_cast<char *>(os_malloc(new_len + 1));
        if (dst == nullptr)
            return nullptr;
    }
    char *w = dst;
    const char *r = text;
    for (size_t i = 0; i < k; i++) {
        // Cannot be NULL: k is at most the count found by the same left-to-right search.
        const char *p = strstr(r, old);
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, rep, lr);
        w += lr;
        r = p + lo;
    }
    // Copies what follows the last hit, or the whole text when there was none, together with the
    // NUL.
    memcpy(w, r, strlen(r) + 1);
    if (out != nullptr && dst != out) {
        memcpy(out, dst, new_len + 1);
        os_free(dst);
        dst = out;
    }
    return dst;
}

char *str_replace_buf(const char *text, const char *old, const char *rep, char *out, size_t out_size)
{
    return str_replace_imp(text, old, rep, 0, out, out_size);
}

char *str_replace_all(const char *text, const char *old, const char *rep)
{
    return str_replace_imp(text, old, rep, 0, nullptr, 0);
}

char *str_replace_chr(char *text, int a, int b) { return str_replace_chr_n(text, 0, a, b); }

// b may be 0: the scan steps past the new NUL and goes on, so replacing ',' by 0 splits "a,b,c"
// into three consecutive strings.
char *str_replace_chr_n(char *text, size_t n, int a, int b)
{
    size_t done = 0;
    for (char *p = text; *p && (n == 0 || done < n); p++) {
        // The cast lets a code above 127 match where char is signed.
        if (*p == static_cast<char>(a)) {
            *p = static_cast<char>(b);
            done++;
        }
    }
    return text;
}

uint32_t *str_replace_chr32(uint32_t *text, uint32_t a, uint32_t b)
{
    for (uint32_t *p = text; *p; p++) {
        if (*p == a)
            *p = b;
    }
    return text;
}

char *str_set_last_chr(char *text, int c)
{
    size_t n = strlen(text);
    if (n > 0)
        text[n - 1] = static_cast<char>(c);
    return text;
}

char *str_quote_if(const char *text, const char *set, int quote, char *buf, size_t size)
{
    if (text == nullptr || *text == 0)
        str_sprintf_s(buf, size, "%c%c", quote, quote);
    else if (str_chr_set(text, set) != nullptr && text[0] != static_cast<char>(quote))
        str_sprintf_s(buf, size, "%c%s%c", quote, text, quote);
    else
        str_safecopy(buf, size, text);
    return buf;
}

char *str_dquote(const char *text, char *buf, size_t size) { return str_quote_if(text, " \t;", '"', buf, size); }
char *str_squote(const char *text, char *buf, size_t size) { return str_quote_if(text, " \t;", '\'', buf, size); }
char *str_dquote_var(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t$%;", '"', buf, size);
}
char *str_squote_var(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t$%;", '\'', buf, size);
}
char *str_dquote_ini(const char *text, char *buf, size_t size) { return str_quote_if(text, " #;", '"', buf, size); }

// Comparing lengths is enough to see a change, because trimming and stripping only remove
// characters. For "'a'" in blanks the first pass leaves a, and the second finds nothing more and
// ends the loop.
char *str_unquote_all(char *text)
{
    for (;;) {
        size_t before = strlen(text);
        str_trim(text);
        str_strip_pair(text, '"', '"');
        str_strip_pair(text, '\'', '\'');
        str_trim(text);
        str_strip_pair(text, '"', '"');
        str_strip_pair(text, '\'', '\'');
        if (strlen(text) == before)
            return text;
    }
}

// A shell takes everything between single quotes literally except the single quote itself, so the
// text is cut into runs with and without it. it's becomes 'it'\''s'. After a NULL result dst may
// hold an unterminated beginning.
char *str_shell_quote(const char *text, char *dst, size_t size)
{
    size_t w = 0;
    auto put = [&](const char *s, size_t n) {
        // Keeps one byte free for the final NUL at every step.
        if (w + n + 1 > size)
            return false;
        memcpy(dst + w, s, n);
        w += n;
        return true;
    };
    for (const char *p = text; *p;) {
        size_t n;
        if (*p == '\'') {
            n = strspn(p, "'");
            // A lone quote is written as \' and a longer run is put in double quotes.
            bool ok = n == 1 ? put("\\'", 2) : (put("\"", 1) && put(p, n) && put("\"", 1));
            if (!ok)
                return nullptr;
        } else {
            n = strcspn(p, "'");
            if (!(put("'", 1) && put(p, n) && put("'", 1)))
                return nullptr;
        }
        p += n;
    }
    // An empty text still has to reach the command as one (empty) argument.
    if (*text == 0 && !put("''", 2))
        return nullptr;
    if (w + 1 > size)
        return nullptr;
    dst[w] = 0;
    return dst;
}
