// Substrings and typed separated-value records.
#include "roreri/string/str_kv2.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_escape.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_vector.h"

namespace {

// Converts between one separated text and a set of typed C variables, and cuts substrings. Reading
// splits the text and the '|' type list into two vectors, pairs them by position and passes each
// pair to scan_field, which stores through the next out pointer of the argument list. Writing
// walks the type list alone, gathers the record in a growing buffer and copies it out once its
// full length is known. The variadic functions just open the argument list for the matching _imp
// function, so the caller's arguments must follow the type list exactly in order and width.
const verr k_invalid_parameter = -2;

// Converts one field into out.  made receives a string this call allocated
// (copy form).  0, or -1 after the failure was reported.
int scan_field(char *field, const char *type, void *out, int copy, int sizes, size_t vlen, char **made)
{
    *made = nullptr;
    if (strcmp(type, "u64") == 0 || strcmp(type, "x64") == 0) {
        if (sizes)
            PAL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
        // Both 64-bit types share this branch; the first letter alone picks decimal or
        // hexadecimal, so "10" stores 10 as u64 and 16 as x64.
        uint64_t v = type[0] == 'u' ? str_ato64u(field) : str_ato64x(field);
        // The value goes out by memcpy, so exactly its own size is written and out needs no
        // particular alignment.
        memcpy(out, &v, sizeof(v));
    } else if (strcmp(type, "u32") == 0 || strcmp(type, "x32") == 0) {
        if (sizes)
            PAL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
        uint32_t v = type[0] == 'u' ? str_ato32u(field) : str_ato32x(field);
        memcpy(out, &v, sizeof(v));
    } else if (strcmp(type, "int") == 0) {
        if (sizes)
            PAL_CHK_ASSERT(vlen==sizeof(int), -1);
        int v = str_atoi(field);
        memcpy(out, &v, sizeof(v));
    } else if (strcmp(type, "str") == 0) {
        char *v = field;
        // In the copy form field belongs to the vector that the caller tears down before it
        // returns, so the result needs a string of its own. In place, field points into the
        // caller's text and can be handed out directly.
        if (copy) {
            v = os_strdup(field);
            if (v == nullptr)
                return -1;
            *made = v;
        }
        memcpy(out, &v, sizeof(v));
    } else if (strcmp(type, "estr") == 0) {
        char *v;
        if (copy) {
            v = str_unescape_cstr_alloc(field, nullptr);
            *made = v;
        } else {
            // Resolving the escapes here rewrites the caller's text a second time, after the split
            // has already cut it.
            v = str_unescape_cstr_inplace(field, nullptr);
        }
        memcpy(out, &v, sizeof(v));
    } else {
        PAL_ERR("invalid param [%s]", type);
        os_verr_set(k_invalid_parameter);
        return -1;
    }
    return 0;
}

}  // namespace

// Takes the smallest of three limits: what is left after offset, length, and size - 1. With
// "abcdef", offset 2, length 10 and size 4 these are 4, 10 and 3, so buf gets "cde". The two
// assertions run before the check of buf, so they also apply when buf is NULL.
char *str_substr_buf(const char *srcstr, size_t offset, size_t length, char *buf, size_t size)
{
    PAL_ASSERT(length > 0);
    PAL_ASSERT(srcstr != NULL);
    if (buf == nullptr || size == 0)
        return buf;
    size_t slen = strlen(srcstr);
    size_t n = 0;
    if (offset < slen) {
        n = slen - offset;
        if (n > length)
            n = length;
        if (n > size - 1)
            n = size - 1;
        memcpy(buf, srcstr + offset, n);
    }
    buf[n] = '\0';
    return buf;
}

char *str_substr(const char *srcstr, size_t offset, size_t length)
{
    PAL_ASSERT(length > 0);
    PAL_ASSERT(srcstr != NULL);
    size_t slen = strlen(srcstr);
    if (offset >= slen)
        return nullptr;
    size_t n = slen - offset;
    // Comparing the rest with length, instead of adding offset and length, keeps a huge length
    // from wrapping: "abcdef" from 4 with SIZE_MAX gives "ef".
    return os_strndup(srcstr + offset, n < length ? n : length);
}

char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen)
{
    PAL_ASSERT(blen>=2);
    if (text == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    // The copy comes first, so the search below sees just the part that fits. For "a,bc,def" with
    // blen 7 the copy is "a,bc,d" and the result "a,bc"; without a separator in that part the cut
    // text stays whole.
    str_safecopy_trunc(buf, blen, text);
    char *p = strrchr(buf, sep);
    if (p != nullptr)
        *p = '\0';
    return buf;
}

int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int sizes, const char *types, va_list ap)
{
    if (text == nullptr || seps == nullptr || types == nullptr) {
        os_verr_set(k_invalid_parameter);
        return -1;
    }
    str_vector fields, tlist;
    // Both vectors are set up before anything can fail, so the common exit can release them on
    // every path.
    str_vector_init(&fields, 0);
    str_vector_init(&tlist, 0);
    int rc = copy ? str_split(text, seps, &fields) : str_split_inplace(text, seps, &fields);
    if (rc == 0)
        rc = str_split(types, "|", &tlist);
    // The shorter list decides. Two fields against three types read two values, and the arguments
    // for the third type are never fetched.
    int n = fields.count < tlist.count ? fields.count : tlist.count;
    // Strings this call made, with the pointers they were stored through,
    // so that a failure can take them back.
    char ***outs = nullptr;
    if (rc == 0 && copy && n > 0) {
        // Zeroed slots mean "no string made here", which is how the cleanup tells strings from
        // numbers and from fields not reached.
        outs = static_cast<char ***>(os_calloc(static_cast<size_t>(n), sizeof(char **)));
        if (outs == nullptr)
            rc = -1;
    }
    for (int i = 0; rc == 0 && i < n; i++) {
        void *out = va_arg(ap, void *);
        // The size argument is fetched before any check of out, so each field takes two arguments
        // when sizes is set and one otherwise.
        size_t vlen = sizes ? va_arg(ap, size_t) : 0;
        if (out == nullptr) {
            os_verr_set(k_invalid_parameter);
            rc = -1;
            break;
        }
        char *made = nullptr;
        if (scan_field(fields.items[i], tlist.items[i], out, copy, sizes, vlen, &made) != 0) {
            rc = -1;
            break;
        }
        if (made != nullptr)
            outs[i] = static_cast<char **>(out);
    }
    // Takes back just the strings. Reading "7,ab,9" as "u64|str|bad" fails at the third type: the
    // copy "ab" is freed and its pointer set to NULL, while the 7 already stored stays. In the
    // in-place form outs is NULL and the text remains cut.
    if (rc != 0 && outs != nullptr) {
        for (int i = 0; i < n; i++) {
            if (outs[i] != nullptr) {
                os_free(*outs[i]);
                *outs[i] = nullptr;
            }
        }
    }
    os_free(outs);
    str_vector_exit(&fields);
    str_vector_exit(&tlist);
    return rc == 0 ? n : -1;
}

int str_scanf_sep_val(const char *text, const char *seps, int sizes, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    // The const_cast holds because copy is 1, which sends the text to str_split and not to the
    // splitter that cuts in place.
    int rc = str_scanf_sep_val_imp(const_cast<char *>(text), 1, seps, sizes, types, ap);
    va_end(ap);
    return rc;
}

int str_scanf_sep_val_inplace(char *text, const char *seps, int sizes, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int rc = str_scanf_sep_val_imp(text, 0, seps, sizes, types, ap);
    va_end(ap);
    return rc;
}

int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types, va_list ap)
{
    if (out == nullptr || size == 0)
        return -1;
    // Emptied before any other check, so each later failure leaves an empty text instead of old
    // content.
    out[0] = '\0';
    if (sep == nullptr || types == nullptr)
        return -1;
    str_vector tlist;
    str_vector_init(&tlist, 0);
    str_buf *b = str_buf_new();
    int rc = (b != nullptr && str_split(types, "|", &tlist) == 0) ? 0 : -1;
    int written = 0;
    for (int i = 0; rc == 0 && i < tlist.count; i++) {
        const char *t = tlist.items[i];
        int r;
        if (strcmp(t, "u64") == 0) {
            // Every value is written with the separator behind it and the last one is removed
            // after the loop. The va_arg type must match what the caller passed: a plain int given
            // for u64 would be misread and could shift the arguments after it.
            r = str_buf_printf(b, "%llu%s", va_arg(ap, unsigned long long), sep);
        } else if (strcmp(t, "x64") == 0) {
            r = str_buf_printf(b, "%llx%s", va_arg(ap, unsigned long long), sep);
        } else if (strcmp(t, "u32") == 0) {
            r = str_buf_printf(b, "%u%s", va_arg(ap, unsigned), sep);
        } else if (strcmp(t, "x32") == 0) {
            r = str_buf_printf(b, "%x%s", va_arg(ap, unsigned), sep);
        } else if (strcmp(t, "int") == 0) {
            r = str_buf_printf(b, "%d%s", va_arg(ap, int), sep);
        } else if (strcmp(t, "str") == 0) {
            // A NULL text is written as an empty field, so the positions of the following fields
            // do not move.
            const char *s = va_arg(ap, const char *);
            r = str_buf_printf(b, "%s%s", s != nullptr ? s : "", sep);
        } else {
            PAL_ERR("invalid param [%s]", t);
            os_verr_set(k_invalid_parameter);
            r = -1;
        }
        if (r < 0)
            rc = -1;
        else
            written++;
    }
    if (rc == 0) {
        size_t slen = strlen(sep);
        // Drops the one separator too many: 7 and "ab" with sep "|" give "7|ab|", then "7|ab". An
        // empty sep has nothing to drop.
        if (slen > 0 && b->len >= slen && memcmp(b->data + b->len - slen, sep, slen) == 0)
            str_buf_cut_tail(b, slen);
        // The terminating NUL counts, so "7|ab" needs a size of 5. The record is copied whole or
        // not at all.
        if (b->len + 1 > size) {
            PAL_ERR("buf_size=%zu need_size=%zu head=[]\n", size, b->len + 1);
            pl_dump_stack();
            // Set after the log and the stack dump, since those calls may change errno themselves.
            errno = ERANGE;
            rc = -1;
        } else {
            memcpy(out, b->data, b->len + 1);
        }
    }
    if (b != nullptr)
        str_buf_free(b);
    str_vector_exit(&tlist);
    return rc == 0 ? written : -1;
}

int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int rc = str_sprintf_sep_val_imp(out, size, sep, types, ap);
    va_end(ap);
    return rc;
}
