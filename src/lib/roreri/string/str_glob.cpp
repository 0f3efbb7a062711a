/*
 * Matches a whole text against a wildcard pattern without recursion, and tries '|'-separated lists
 * by splitting them and running the matcher on one pattern after another until one fits. The
 * matcher walks pattern and text side by side and remembers just the latest '*'. On a mismatch it
 * returns there and lets that '*' swallow one character more.
 */
#include "roreri/string/str_glob.h"

#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/string/str_vector.h"

namespace {

inline int fold(int c, int nocase) { return (nocase && c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Reads the set that starts after '[' at p.  Returns the position behind its
// closing ']', or NULL when the pattern ends inside the set; *hit tells
// whether c is accepted.
const unsigned char *read_set(const unsigned char *p, int c, int nocase, bool *hit)
{
    // c must arrive already folded, since just the set bounds are folded here.
    bool invert = false;
    if (*p == '!') {
        invert = true;
        p++;
    }
    bool in = false;
    // A ']' in first place is a member, so "[]a]" accepts ']' and 'a'; the same holds after '!'.
    bool first = true;
    for (;;) {
        int a = *p;
        if (a == 0)
            return nullptr;
        if (a == ']' && !first)
            break;
        first = false;
        int b = a;
        // A '-' right before the closing ']' is a plain member: "[a-]" accepts 'a' and '-'.
        if (p[1] == '-' && p[2] != ']' && p[2] != 0) {
            b = p[2];
            p += 3;
        } else {
            p += 1;
        }
        if (fold(a, nocase) <= c && c <= fold(b, nocase))
            in = true;
    }
    *hit = in != invert;
    return p + 1;
}

}  // namespace

int pl_glob_match(const char *pattern, const char *text, int nocase, int debug)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *back_pat = nullptr, *back_str = nullptr;
    for (;;) {
        int c = *t;
        int d = *p++;
        switch (d) {
        case '*':
            // A final '*' takes whatever is left, even nothing.
            if (*p == 0)
                return 1;
            back_pat = p;
            back_str = t;
            continue;
        case '?':
            // No retry is needed at the end of the text: a later start for the last '*' would
            // leave even fewer characters.
            if (c == 0) {
                if (debug)
                    PAL_DBG("Wildcard: anything but nul");
                return 0;
            }
            t++;
            continue;
        case '[': {
            if (c == 0) {
                if (debug)
                    PAL_DBG("Character class: No possible match");
                return 0;
            }
            bool hit = false;
            const unsigned char *next = read_set(p, fold(c, nocase), nocase, &hit);
            if (next == nullptr)
                break;  // unclosed: an ordinary '['
            if (hit) {
                p = next;
                t++;
                continue;
            }
            goto backtrack;
        }
        case '\\':
            // A backslash that ends the pattern stands for itself.
            if (*p != 0)
                d = *p++;
            break;
        default:
            break;
        }
        // An ordinary character.
        if (fold(c, nocase) == fold(d, nocase)) {
            // Both ended together, so the whole text is covered.
            if (d == 0)
                return 1;
            t++;
            continue;
        }
    backtrack:
        if (c == 0 || back_pat == nullptr) {
            if (debug)
                PAL_DBG("d=[%c] c=[%c] back_pat=%d return false", d, c, back_pat != nullptr);
            return 0;
        }
        // With "*ab" on "aab", 'b' fails against the second 'a'; the retry starts at that 'a' and
        // matches.
        p = back_pat;
        t = ++back_str;
    }
}

int pl_glob_match_list(const char *text, const char *list, int nocase, int debug)
{
    str_vector v = {};
    int r = 0;
    // A list that cannot be split counts as no match.
    if (str_split(list, "|", &v) == 0) {
        for (int i = 0; i < v.count && r == 0; i++)
            r = pl_glob_match(v.items[i], text, nocase, debug);
    }
    str_vector_exit(&v);
    return r;
}

int pl_glob_match_any(const char *text, const char *list) { return pl_glob_match_list(text, list, 0, 0); }
int pl_glob_imatch_any(const char *text, const char *list) { return pl_glob_match_list(text, list, 1, 0); }
int pl_glob_match_any_dbg(const char *text, const char *list) { return pl_glob_match_list(text, list, 0, 1); }
int pl_glob_imatch_any_dbg(const char *text, const char *list) { return pl_glob_match_list(text, list, 1, 1); }
