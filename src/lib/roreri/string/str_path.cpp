/*
 * Rewrites, joins, splits and compares path names as texts, mostly in the caller's own buffer and
 * with both slashes counted as separators. The absolute forms take the longest route: the path is
 * kept, expanded from the home directory or joined to a base in a work buffer, brought to forward
 * slashes, then folded segment by segment into the output. Copies and appends go through the
 * strict str_safe calls, which empty their target on overflow, so later steps are skipped after a
 * failed copy rather than run on an empty text. The one state kept between calls is a per-thread
 * buffer for a directory result.
 */
#include "roreri/string/str_path.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "roreri/env/os_malloc.h"
#include "roreri/hash/guid.h"
#include "roreri/os/os_file.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_edit.h"
#include "roreri/string/str_escape.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Scans forward and remembers the latest separator of either kind, which a single strrchr could
// not do. Null means that the path has no separator; the callers below each treat that case in
// their own way.
char *last_sep(const char *path)
{
    const char *last = nullptr;
    for (const char *p = path; *p; p++) {
        if (is_sep(*p))
            last = p;
    }
    return const_cast<char *>(last);
}

// Every run of c becomes one c.
void squeeze(char *s, char c)
{
    // w never runs ahead of r, so the text can shrink in place, and w > s keeps w[-1] inside the
    // buffer.
    char *w = s;
    for (const char *r = s; *r; r++) {
        if (*r == c && w > s && w[-1] == c)
            continue;
        *w++ = *r;
    }
    *w = 0;
}

void replace_chr(char *s, char a, char b)
{
    for (; *s; s++) {
        if (*s == a)
            *s = b;
    }
}

}  // namespace

int path_is_absolute(const char *path)
{
    PL_CHK_ASSERT_TAG(PAL_LOG_TAG, path, 0);
    if (is_sep(path[0]))
        return 1;
    // The colon alone decides, so "c:x" counts as absolute just like "c:/x".
    if (is_alpha(path[0]) && path[1] == ':')
        return 1;
    // The scheme mark may stand anywhere in the text, and such a path is not joined to a base by
    // path_get_abs_imp.
    return strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

int path_is_win_abs(const char *path) { return pl_glob_match("?:*", path, 1, 0) || path[0] == '\\'; }

int path_is_root_win(const char *path)
{
    // The longest root form has four characters. Refusing eight or more up front guarantees that
    // the n + 1 bytes copied below, terminator included, fit into b.
    char b[8];
    size_t n = strnlen(path, sizeof(b));
    if (n >= sizeof(b))
        return 0;
    memcpy(b, path, n + 1);
    replace_chr(b, '/', '\\');
    return strcmp(b, "\\") == 0 || strcmp(b, "\\\\") == 0 || strcmp(b, "\\\\\\") == 0 ||
           strcmp(b, "\\\\.\\") == 0 || strcmp(b, "\\\\?\\") == 0;
}

int path_has_sep_tail(const char *path)
{
    size_t n = strlen(path);
    return n > 0 && is_sep(path[n - 1]);
}

int path_has_sep_head(const char *path) { return is_sep(path[0]); }

int path_has_no_sep(const char *text) { return strpbrk(text, "/\\") == nullptr; }

int path_same_dir(const char *a, const char *b)
{
    char da[PL_PATH_MAX], db[PL_PATH_MAX];
    str_safecopy(da, sizeof(da), a);
    str_safecopy(db, sizeof(db), b);
    // path_get_dir accepts both separators, so the slashes can be unified afterwards: "a/x" and
    // "a\y" both end as "a/". Two bare names both give an empty directory and count as the same.
    // Dots are not folded, so "a/./x" and "a/x" differ.
    path_to_unix(path_get_dir(da));
    path_to_unix(path_get_dir(db));
    return strcmp(da, db) == 0;
}

char *path_to_unix(char *path)
{
    str_trim(path);
    replace_chr(path, '\\', '/');
    if (path[0] != 0 && strspn(path, "/") == strlen(path)) {
        path[1] = 0;
        return path;
    }
    // Has to run before squeeze, which would reduce the two slashes of the prefix to one and hide
    // it from this test. The moved length includes the terminator.
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    squeeze(path, '/');
    return path;
}

char *path_to_unix_buf(const char *path, char *buf, size_t size)
{
    if (str_safecopy(buf, size, path) == 0)
        path_to_unix(buf);
    return buf;
}

char *path_drive_to_root(char *path, size_t size)
{
    // The result is written back over path with a slash in front, so the source text must first be
    // moved out of the way.
    char copy[PL_PATH_MAX];
    if (str_safecopy(copy, sizeof(copy), path) != 0) {
        path[0] = 0;
        return path;
    }
    // Replaces the second character whatever it is; path_drive_to_unix checks for a drive before
    // it calls. "c:/x" becomes "c_/x" here and "/c_/x" below, one byte longer than the input.
    if (copy[0] != 0 && copy[1] != 0)
        copy[1] = '_';
    str_sprintf_s(path, size, "/%s", copy);
    return path;
}

char *path_drive_to_unix(char *path, size_t size)
{
    str_trim(path);
    path_unify_slash(path);
    // Runs on unified slashes, so "\c:\x" is recognised too. Here the root slash is already
    // present and the colon can be replaced in place without growing the text.
    if (pl_glob_match("/?:*", path, 1, 0))
        path[2] = '_';
    else if (pl_glob_match("?:*", path, 1, 0))
        path_drive_to_root(path, size);
    return path;
}

char *path_drive_to_unix_buf(const char *path, char *buf, size_t size)
{
    if (str_safecopy(buf, size, path) == 0)
        path_drive_to_unix(buf, size);
    return buf;
}

char *path_unify_sep(char *path, int sep)
{
    char c = static_cast<char>(sep);
    // Only the other separator is replaced, then runs are collapsed. A leading double separator
    // therefore shrinks to one as well.
    replace_chr(path, c == '/' ? '\\' : '/', c);
    squeeze(path, c);
    return path;
}

char *path_unify_slash(char *path) { return path_unify_sep(path, '/'); }

uint32_t *path_unify_sep_wide(uint32_t *path)
{
    // Replacement and collapsing share one pass, so a mixed run such as "/\" is seen as two
    // backslashes and kept once.
    uint32_t *w = path;
    for (const uint32_t *r = path; *r; r++) {
        uint32_t c = *r == '/' ? '\\' : *r;
        if (c == '\\' && w > path && w[-1] == '\\')
            continue;
        *w++ = c;
    }
    *w = 0;
    return path;
}

// Works on text alone and expects '/' as the separator. out must not be the same buffer as path,
// since out[0] is cleared before path is read. Trailing slashes survive: "/a/./b/../c/" gives
// "/a/c/", and "a/b/.." gives "a/".
char *path_normalize_dots(char *out, size_t size, const char *path)
{
    if (size == 0)
        return nullptr;
    size_t w = 0;
    out[0] = 0;
    if (path[0] == '/') {
        if (size < 2)
            return nullptr;
        out[w++] = '/';
    }
    // Length of the fixed front part, 1 for a rooted path and 0 for a relative one. It also tells
    // the ".." branch which kind it has.
    const size_t root = w;
    // Starts of the segments added, so that ".." can take the last one back.
    size_t cap = strlen(path) / 2 + 1;
    // Each segment but the last needs a character and a slash, so half the length plus one is
    // enough: "a/b/c" has length 5 and needs 3 entries.
    size_t *stack = static_cast<size_t *>(os_malloc(cap * sizeof(size_t)));
    if (stack == nullptr)
        return nullptr;
    size_t depth = 0;
    char *result = out;
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == 0)
            break;
        const char *e = strchr(p, '/');
        if (e == nullptr)
            e = p + strlen(p);
        size_t n = static_cast<size_t>(e - p);
        if (n == 1 && p[0] == '.') {
            // dropped
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (depth > 0) {
                w = stack[--depth];
            } else if (root == 0) {
                // A relative path with nothing left to take back keeps its "..". It is not put on
                // the stack, so a following ".." cannot cancel it: "a/../../b" gives "../b".
                if (w + 3 >= size) {
                    result = nullptr;
                    break;
                }
                memcpy(out + w, "../", 3);
                w += 3;
            } else {
                // Above the root there is nothing, so "/../a" gives "/a".
                w = root;
            }
        } else {
            // The slash is copied only when the input has one after the segment; >= in the test
            // below reserves the byte for the terminator.
            size_t k = n + (*e == '/');
            if (depth + 1 >= size || w + k >= size) {
                result = nullptr;
                break;
            }
            stack[depth++] = w;
            memcpy(out + w, p, k);
            w += k;
        }
        p = e;
    }
    os_free(stack);
    out[w] = 0;
    // Everything cancelled out, as in "a/..": the current directory is written as "./", which
    // takes three bytes.
    if (result != nullptr && w == 0) {
        if (size < 3)
            return nullptr;
        memcpy(out, "./", 3);
    }
    return result;
}

// Asks the file system and resolves symbolic links, unlike path_normalize_dots. With a null buf,
// realpath allocates the result with malloc and the caller must free it; otherwise buf needs
// PATH_MAX bytes.
char *path_realpath(const char *path, char *buf) { return realpath(path, buf); }

char *path_get_name(const char *path)
{
    char *p = last_sep(path);
    return p == nullptr ? const_cast<char *>(path) : p + 1;
}

char *path_cut_name(char *path)
{
    // The separator goes too: "a/b" becomes "a" and "/a" becomes empty. A path without a separator
    // stays whole, whereas path_get_dir empties it.
    char *p = last_sep(path);
    if (p != nullptr)
        *p = 0;
    return path;
}

char *path_get_dir(char *path)
{
    char *p = last_sep(path);
    if (p == nullptr)
        path[0] = 0;
    else
        p[1] = 0;
    return path;
}

char *path_get_dir_static(const char *path)
{
    // The next call on the same thread overwrites the result.
    static thread_local char buf[PL_PATH_MAX];
    if (str_safecopy(buf, sizeof(buf), path) == 0)
        path_get_dir(buf);
    return buf;
}

char *path_cut_ext(char *path)
{
    // Searching only the name leaves dots in directories alone: "a.b/c" is unchanged, "x.tar.gz"
    // becomes "x.tar".
    char *dot = strrchr(path_get_name(path), '.');
    if (dot != nullptr)
        *dot = 0;
    return path;
}

char *path_del_sep_tail(char *path)
{
    size_t n = strlen(path);
    // n > 1 keeps the root "/" from becoming an empty path.
    if (n > 1 && is_sep(path[n - 1]))
        path[n - 1] = 0;
    return path;
}

int path_count_sep(const char *path)
{
    char copy[PL_PATH_MAX];
    if (str_safecopy(copy, sizeof(copy), path) != 0)
        return 0;
    replace_chr(copy, '\\', '/');
    int n = 0;
    for (const char *p = copy; *p; p++)
        n += *p == '/';
    return n;
}

char *path_add_sep_not_exist_tail2(char *path, size_t olen, int sep)
{
    size_t len = strlen(path);
    if (len > 0 && is_sep(path[len - 1]))
        return path;
    PL_ASSERT_TAG(PAL_LOG_TAG, len+2<=olen);
    path[len] = static_cast<char>(sep);
    path[len + 1] = 0;
    return path;
}

char *path_add_sep_not_exist_tail(char *path, size_t olen) { return path_add_sep_not_exist_tail2(path, olen, '/'); }

char *path_cat(char *buf, size_t size, const char *name)
{
    size_t n = strlen(buf);
    // A failed append has emptied buf, so the name must not follow.
    if ((n == 0 || !is_sep(buf[n - 1])) && str_safecat(buf, size, "/") != 0)
        return buf;
    str_safecat(buf, size, is_sep(name[0]) ? name + 1 : name);
    return buf;
}

char *path_join_imp(char *buf, size_t size, const char *dir, const char *name)
{
    int r = str_safecopy(buf, size, dir);
    // After a failed copy buf is empty, and appending would turn the name into a path below the
    // root. dir may be buf itself, as str_safecopy accepts equal pointers.
    if (dir[0] == 0 || r == 0)
        path_cat(buf, size, name);
    return buf;
}

char *path_join(char *buf, size_t size, const char *dir, const char *name)
{
    return path_join_imp(buf, size, dir, name);
}

char *path_build_unescape_name(char *buf, size_t len, const char *path, const char *ename)
{
    int r = str_safecopy(buf, len, path);
    if ((path[0] != 0 && r != 0) || ename[0] == 0)
        return buf;
    size_t n = strlen(buf);
    if (n == 0 || !is_sep(buf[n - 1])) {
        str_safecat(buf, len, "/");
        if (path[0] != 0 && buf[0] == 0)
            return buf;
    }
    char name[PL_PATH_MAX];
    size_t nlen = 1;
    // Decoded into its own buffer first, so that the tests for an empty name and a leading
    // separator see the real characters.
    str_unescape_cstr_buf(ename, name, sizeof(name), &nlen);
    if (name[0] == 0) {
        buf[0] = 0;
        return buf;
    }
    size_t blen = strlen(buf);
    if (len < blen + (nlen - 1) + 2) {
        PAL_ERR("path=[%s] escape_name=[%s] error: too long!!", path, ename);
        pl_dump_stack();
        buf[0] = 0;
        return buf;
    }
    str_safecat(buf, len, is_sep(name[0]) ? name + 1 : name);
    return buf;
}

char *path_expand_home(const char *path, char *buf, size_t size)
{
    const char *home = getenv("HOME");
    char pwbuf[1024];
    struct passwd pw, *res = nullptr;
    // pw_dir points into pwbuf, so that buffer has to live until the text is formatted below.
    if (home == nullptr) {
        if (getpwuid_r(getuid(), &pw, pwbuf, sizeof(pwbuf), &res) == 0 && res != nullptr && res->pw_dir != nullptr)
            home = res->pw_dir;
        else
            home = "";
    }
    str_sprintf_s(buf, size, "%s%s", home, path[0] == '~' ? path + 1 : path);
    return buf;
}

char *path_get_abs_imp(int flag, const char *path, const char *base, char *out, size_t size)
{
    char work[PL_PATH_MAX];
    memset(work, 0, sizeof(work));
    if (path_is_absolute(path)) {
        str_safecopy(work, sizeof(work), path);
    } else if (path[0] == '~') {
        path_expand_home(path, work, sizeof(work));
    } else {
        char cwd[PL_PATH_MAX];
        if (base == nullptr) {
            if (os_getcwd(cwd, sizeof(cwd)) == nullptr)
                cwd[0] = 0;
            base = cwd;
        }
        path_join_imp(work, sizeof(work), base, path);
    }
    if (size == 0)
        return out;
    if (flag == 1) {
        path_drive_to_unix(work, sizeof(work));
        path_normalize_dots(out, size, work);
        return out;
    }
    path_to_unix(work);
    // The drive is written first and only the rest is folded, so ".." cannot remove it: "c:/../x"
    // gives "c:/x".
    if (is_alpha(work[0]) && work[1] == ':') {
        if (size < 3) {
            out[0] = 0;
            return out;
        }
        out[0] = work[0];
        out[1] = ':';
        out[2] = 0;
        path_normalize_dots(out + 2, size - 2, work + 2);
        return out;
    }
    path_normalize_dots(out, size, work);
    return out;
}

char *path_get_abs(const char *path, const char *base, char *out, size_t size)
{
    return path_get_abs_imp(0, path, base, out, size);
}

char *path_get_abs_name(const char *path, const char *base, char *out, size_t size)
{
    return path_get_abs_imp(1, path, base, out, size);
}

int path_cmp_imp(const char *a, const char *b, int nocase)
{
    char ua[PL_PATH_MAX], ub[PL_PATH_MAX];
    path_to_unix_buf(a, ua, sizeof(ua));
    path_to_unix_buf(b, ub, sizeof(ub));
    return nocase ? strcasecmp(ua, ub) : strcmp(ua, ub);
}

int path_cmp(const char *a, const char *b) { return path_cmp_imp(a, b, 0); }

int path_casecmp(const char *a, const char *b) { return path_cmp_imp(a, b, 1); }

char *path_dquote(char *path, size_t size)
{
    char copy[PL_PATH_MAX], q[PL_PATH_MAX];
    if (str_safecopy(copy, sizeof(copy), path) != 0)
        return path;
    // path is both source and target, hence the two work buffers. If the quoted text does not fit
    // into size, the copy back leaves path empty.
    str_dquote(copy, q, sizeof(q));
    str_safecopy(path, size, q);
    return path;
}

char *path_dquote_buf(const char *path, char *buf, size_t size) { return str_dquote(path, buf, size); }

char *path_make_guid_name(const char *path, char *out)
{
    char guid[PL_GUID_MAX_STR];
    if (str_safecopy(out, PL_PATH_MAX, path) != 0)
        return out;
    // The GUID takes the place of the extension without a separator: "d/a.txt" becomes "d/a"
    // followed directly by the GUID.
    path_cut_ext(out);
    guid_get_str(guid, sizeof(guid));
    str_safecat(out, PL_PATH_MAX, guid);
    return out;
}
