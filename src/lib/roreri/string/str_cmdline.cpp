/*
 * Splits command lines into argument vectors, joins vectors back into a line, and edits or reads
 * the first word directly in a line. Splitting runs the same parser with or without storage, so a
 * caller first asks for the sizes, allocates, and calls again with the same line. The input checks
 * all rest on one character-set search that treats a NULL text as free of forbidden characters.
 * Nothing is kept between calls, and results go into caller memory.
 */
#include "roreri/string/str_cmdline.h"

#include <cstring>

#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

const char name_set[] = ";/\\\"'?:@# ";
const char key_set[] = ";/\\\"'?:@# &=";

constexpr size_t JOIN_WORK = 4096;

inline bool is_quote(char c) { return c == '"' || c == '\''; }
inline bool is_sep(char c) { return c == ' ' || c == '\t'; }

const char *find_blank(const char *s) {
    for (; *s; s++)
        if (str_is_space((unsigned char)*s)) return s;
    return NULL;
}

bool has_any(const char *text, const char *set) { return text && strpbrk(text, set) != NULL; }

// Output of the splitter: counts, and writes when storage is given.
struct argv_out {
    char *storage;
    size_t size;
    // size advances even without storage, which is what makes the counting pass report exactly the
    // bytes the writing pass will need.
    void put(char c) {
        if (storage) storage[size] = c;
        size++;
    }
};

}  // namespace

char *str_cmdline_cut_first(char *line) {
    char *p;
    if (line[0] == '"') {
        char *q = strchr(line + 1, '"');
        if (!q) return NULL;
        p = q + 1;
        // Nothing behind the closing quote: no rest to hand back.
        if (!*p) return NULL;
    } else {
        p = const_cast<char *>(find_blank(line));
        if (!p) return NULL;
    }
    *p = 0;
    return p;
}

// Quotes have no meaning here: a line starting with "a b" in quotes gives the opening quote and a.
// A word that is too long is cut to size - 1 bytes.
char *str_cmdline_get_first(const char *line, char *buf, size_t size) {
    if (!size) return buf;
    const char *b = find_blank(line);
    if (!b) {
        str_safecopy(buf, size, line);
        return buf;
    }
    size_t n = (size_t)(b - line);
    if (n > size - 1) n = size - 1;
    memcpy(buf, line, n);
    buf[n] = 0;
    return buf;
}

char *str_cmdline_set_first(const char *line, const char *prog, char *buf, size_t size) {
    if (str_safecopy(buf, size, prog) != 0) return buf;
    const char *b = find_blank(line);
    // The copied rest starts with its own blank, so no separator is added: "foo -x" with prog
    // "bar" becomes "bar -x".
    if (b) str_safecat(buf, size, b);
    return buf;
}

int str_argv_join(int argc, char *const *argv, char *out, size_t size) {
    out[0] = 0;
    char work[JOIN_WORK];
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        int r;
        if (strchr(a, ' ')) {
            r = str_sprintf_s(work, sizeof(work), "\"%s\"", a);
            // The formatted length must stay below the work size, so a quoted argument may hold at
            // most 4093 characters, however large out is.
            r = (r < 0 || (size_t)r >= sizeof(work)) ? -1 : 0;
        } else {
            r = str_safecopy(work, sizeof(work), a);
        }
        if (r != 0 || str_safecat(out, size, work) != 0 || str_safecat(out, size, " ") != 0) {
            // A line without its later arguments, or without its
            // beginning, would run a different command.
            out[0] = 0;
            return -1;
        }
    }
    return 0;
}

// For prog "a b" c\"d the storage receives prog, a b and c"d, each with its NUL: size is 5 + 4 + 4
// = 13 and count is 4 with the final NULL.
int str_cmdline_to_argv(const char *line, char **argv, char *storage, int *count, size_t *size) {
    argv_out o{storage, 0};
    // The program word is counted up front, so even an empty line gives an empty argv[0] and a
    // count of 2.
    int n = 1;
    if (argv) argv[0] = storage;
    const char *p = line;
    bool inq = false;
    // The program word: quotes group and are dropped, backslashes are plain.
    for (; *p; p++) {
        if (!inq && is_sep(*p)) break;
        if (is_quote(*p)) {
            inq = !inq;
            continue;
        }
        o.put(*p);
    }
    o.put(0);
    if (*p) p++;
    for (;;) {
        while (is_sep(*p)) p++;
        if (!*p) break;
        if (argv) argv[n] = storage + o.size;
        n++;
        inq = false;
        for (;;) {
            size_t bs = 0;
            while (p[bs] == '\\') bs++;
            // Backslashes that do not lead up to a quote are ordinary characters and are all kept.
            if (bs && !is_quote(p[bs])) {
                for (size_t k = 0; k < bs; k++) o.put('\\');
                p += bs;
                continue;
            }
            if (is_quote(p[bs])) {
                // Before a quote, each pair of backslashes gives one. An odd one left over makes
                // the quote literal: \\\" yields \".
                for (size_t k = 0; k < bs / 2; k++) o.put('\\');
                p += bs;
                if (bs & 1) {
                    o.put(*p);
                    // Inside quotes, two quotes in a row give one literal quote and the quoted
                    // part goes on.
                    p++;
                } else if (inq && is_quote(p[1])) {
                    o.put(*p);
                    p += 2;
                } else {
                    // The quote itself is dropped, so "" alone still produces an empty argument.
                    inq = !inq;
                    p++;
                }
                continue;
            }
            if (!*p || (!inq && is_sep(*p))) break;
            o.put(*p);
            p++;
        }
        o.put(0);
    }
    if (argv) argv[n] = NULL;
    n++;
    *count = n;
    *size = o.size;
    return 0;
}

int str_is_digits(const char *text) {
    for (; *text; text++)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}

// Two colons need not be adjacent: "a:b" gives 0, "a:b:c" and "::1" give 1.
int str_has_multi_colon(const char *text) {
    const char *c = strchr(text, ':');
    return c && strchr(c + 1, ':') ? 1 : 0;
}

int str_name_is_valid(const char *name) { return has_any(name, name_set) ? 0 : 1; }

int str_key_is_valid(const char *key) { return has_any(key, key_set) ? 0 : 1; }

int str_val_is_valid(const char *value) { return has_any(value, "&") ? 0 : 1; }

// The first failing check decides the message, and msg is left untouched on success. The key flag
// tests only & and =, whereas str_key_is_valid also refuses the name characters; set
// STR_CHECK_NAME too for the wider test.
int str_check_input(const char *text, unsigned flags, char *msg) {
    if ((flags & STR_CHECK_NOT_EMPTY) && (!text || !*text)) {
        str_safecopy(msg, STR_CHECK_MSG_SIZE, "Can't be empty");
        return 0;
    }
    const char *found = NULL;
    if ((flags & STR_CHECK_NAME) && has_any(text, name_set))
        found = name_set;
    else if ((flags & STR_CHECK_KEY) && has_any(text, "&="))
        found = "&=";
    else if ((flags & STR_CHECK_VAL) && has_any(text, "&"))
        found = "&";
    else if ((flags & STR_CHECK_BRACKET) && has_any(text, "[]"))
        found = "[]";
    if (found) {
        str_sprintf_s(msg, STR_CHECK_MSG_SIZE, "Can't Contain [%s]", found);
        return 0;
    }
    return 1;
}
