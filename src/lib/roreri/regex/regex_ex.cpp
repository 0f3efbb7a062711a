// Regular-expression matching and replacement.
#include "roreri/regex/regex_ex.h"

#include <regex.h>

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_buf.h"

namespace {

// Frees the compiled expression at the end of a scope.
struct regex_holder {
    // The object must stay in place from regcomp to regfree, so it is declared in the function
    // that uses it and covers all of its return paths.
    regex_t re;
    bool ok = false;
    ~regex_holder()
    {
        // After a failed regcomp the contents of re are undefined and must not go to regfree, so
        // ok turns true only once the compile has succeeded.
        if (ok)
            regfree(&re);
    }
};

} // namespace

int regmatch_imp(const char *pattern, const char *text, int icase)
{
    if (pattern == nullptr || text == nullptr)
        return 0;
    regex_holder h;
    int flags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
    int rc = regcomp(&h.re, pattern, flags);
    if (rc != 0) {
        char err[256];
        regerror(rc, &h.re, err, sizeof(err));
        PAL_ERR("regcomp [%s] error: %s\n", pattern, err);
        return 0;
    }
    h.ok = true;
    // REG_NOSUB asks for no match offsets, hence the zero count and null array. An execution error
    // gives 0 just as a missing match does.
    return regexec(&h.re, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

// The arguments swap here: the wrappers take the text first, regmatch_imp the pattern.
int regmatch(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 0); }

int regmatch_icase(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 1); }

char *cns_reg(const char *text, const char *pattern, const char *replacement)
{
    if (text == nullptr || pattern == nullptr || replacement == nullptr)
        return nullptr;
    // This is a plain comparison of the two strings made before compiling, so even a pattern that
    // would not compile, such as "(" with replacement "(", yields a copy.
    if (strcmp(pattern, replacement) == 0)
        return os_strdup(text);
    regex_holder h;
    int rc = regcomp(&h.re, pattern, REG_EXTENDED);
    if (rc != 0) {
        char err[129];
        regerror(rc, &h.re, err, sizeof(err));
        PAL_ERR("%s: regex '%s'\n", err, pattern);
        return nullptr;
    }
    h.ok = true;
    str_buf *out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    const size_t len = strlen(text);
    const size_t rlen = strlen(replacement);
    size_t pos = 0;           // where the search goes on
    // No real offset equals SIZE_MAX, so an empty match at the very start is still replaced.
    size_t prev_end = SIZE_MAX; // end of the previous replaced match
    int fail = 0;
    // Each round copies the text before the match, then the replacement, then moves pos. With
    // pattern "x*" and replacement "-", "abxc" becomes "-a-b-c-": the empty match at 3 is skipped
    // because the "x" match ended there.
    for (;;) {
        regmatch_t m[10];
        // Offsets in m are relative to text + pos. REG_NOTBOL keeps '^' from matching at each new
        // search position.
        rc = regexec(&h.re, text + pos, 10, m, pos > 0 ? REG_NOTBOL : 0);
        if (rc == REG_NOMATCH)
            break;
        if (rc != 0) {
            char err[129];
            regerror(rc, &h.re, err, sizeof(err));
            PAL_ERR("%s: regcomp('%s')\n", err, text);
            fail = 1;
            break;
        }
        size_t so = pos + (size_t)m[0].rm_so;
        size_t eo = pos + (size_t)m[0].rm_eo;
        fail |= str_buf_append(out, text + pos, so - pos);
        if (so == eo && so == prev_end) {
            // An empty match right behind the previous one stays as it is.
        } else {
            fail |= str_buf_append(out, replacement, rlen);
            prev_end = eo;
        }
        if (so == eo) {
            // After an empty match the next character is copied and the
            // search resumes behind it.
            if (so >= len) {
                pos = len;
                break;
            }
            fail |= str_buf_append(out, text + so, 1);
            pos = so + 1;
        } else {
            pos = eo;
        }
        if (fail != 0)
            break;
    }
    // What follows the last match is copied unchanged; without a match that is the whole text.
    if (fail == 0 && pos < len)
        fail |= str_buf_append(out, text + pos, len - pos);
    if (fail != 0) {
        str_buf_free(out);
        return nullptr;
    }
    return str_buf_detach_str(out);
}
