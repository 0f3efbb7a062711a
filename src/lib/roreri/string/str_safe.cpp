// Bounded strings.  Copies and appends run byte by byte in one pass; the
// source is measured only for the overflow report.
#include "roreri/string/str_safe.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_tool.h"

// A failed check stops the process; should the stop ever return, the call
// fails with EINVAL.  The expression text is taken here, before any macro in
// it is expanded.
#define STR_CHECK(expr)                                                                                   \
    do {                                                                                                  \
        if (!(expr)) {                                                                                    \
            log2_printf(NULL, LOG2_ERR, PAL_LOG_TAG, __FILE__, __LINE__, __func__, "expr[%s]: %s\n",        \
                        "_Expr_val", #expr);                                                              \
            pl_assert_abort();                                                                            \
            errno = EINVAL;                                                                               \
            return EINVAL;                                                                                \
        }                                                                                                 \
    } while (0)

namespace {

// Reads at most n bytes. A result equal to n means that no terminator was found, which
// str_safecat_imp and strcat_vprintf use to detect a buffer without a terminated text.
size_t bounded_strlen(const char *s, size_t n) {
    const void *z = memchr(s, 0, n);
    return z != nullptr ? static_cast<size_t>(static_cast<const char *>(z) - s) : n;
}

// Strict overflow: report, empty dest, ERANGE.
int str_overflow(char *dest, size_t size, size_t need, const char *src) {
    char head[32];
    str_get_head(src, head, sizeof(head));
    PAL_ERR("buf_size=%zu need_size=%zu head=[%s]\n", size, need, head);
    pl_dump_stack();
    dest[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

}  // namespace

int str_safecopy_imp(char *dest, size_t size, const char *src, size_t n, int strict) {
    // Copying a text onto itself counts as done, before any check of the size. path_join_imp can
    // thus be given its own buffer as the directory.
    if (dest == src) return 0;
    STR_CHECK((dest) != NULL && (size) > 0);
    // dest is emptied before the check, so it holds a valid text even if the stop returns and the
    // call ends with EINVAL.
    if (src == nullptr) {
        dest[0] = '\0';
        STR_CHECK((src) != NULL);
    }
    if (n == STR_SAFE_WHOLE) {
        // Leaving the loop without a return means that size bytes were written and none was a
        // terminator. With size 3 and "abc" the buffer is full: the non-strict form then cuts it
        // to "ab", the strict one empties it.
        for (size_t i = 0; i < size; i++) {
            if ((dest[i] = src[i]) == '\0') return 0;
        }
        if (!strict) {
            dest[size - 1] = '\0';
            return 0;
        }
        return str_overflow(dest, size, strlen(src) + 1, src);
    }
    // Counted mode does not look for a terminator, so src must have n readable bytes and zero
    // bytes among them are copied too. n = 3 needs a size of at least 4.
    if (n < size) {
        memcpy(dest, src, n);
        dest[n] = '\0';
        return 0;
    }
    if (!strict) {
        memcpy(dest, src, size - 1);
        dest[size - 1] = '\0';
        return 0;
    }
    return str_overflow(dest, size, n + 1, src);
}

int str_safecat_imp(char *dest, size_t size, const char *src, size_t n, int strict) {
    STR_CHECK((dest) != NULL && (size) > 0);
    if (src == nullptr) {
        dest[0] = '\0';
        STR_CHECK((src) != NULL);
    }
    // The search stops at size, so a dest without a terminator is found instead of read past its
    // end.
    size_t len = bounded_strlen(dest, size);
    if (len == size) {
        dest[0] = '\0';
        // The condition is constantly false; its text is there to appear in the log line that
        // STR_CHECK writes.
        STR_CHECK(("String is not null terminated" && 0));
    }
    if (n == STR_SAFE_WHOLE) {
        // The last byte is kept for the terminator, and *s then tells whether the source was used
        // up. With size 4, dest "ab" and src "cd", only 'c' fits; the strict form reports a need
        // of 5 and empties all of dest, the earlier text included.
        size_t i = len;
        const char *s = src;
        while (i < size - 1 && *s != '\0') dest[i++] = *s++;
        dest[i] = '\0';
        if (*s == '\0') return 0;
        if (!strict) return 0;
        return str_overflow(dest, size, len + strlen(src) + 1, src);
    }
    // len < size holds here, so the subtraction cannot wrap. With size 8 and 5 characters present,
    // up to 2 more fit beside the terminator.
    if (n < size - len) {
        memcpy(dest + len, src, n);
        dest[len + n] = '\0';
        return 0;
    }
    if (!strict) {
        memcpy(dest + len, src, size - 1 - len);
        dest[size - 1] = '\0';
        return 0;
    }
    return str_overflow(dest, size, len + n + 1, src);
}

int str_safecopy(char *dest, size_t size, const char *src) { return str_safecopy_imp(dest, size, src, STR_SAFE_WHOLE, 1); }

int str_safecopy_trunc(char *dest, size_t size, const char *src) {
    return str_safecopy_imp(dest, size, src, STR_SAFE_WHOLE, 0);
}

int str_safencopy(char *dest, size_t size, const char *src, size_t n) {
    return str_safecopy_imp(dest, size, src, n, 1);
}

int str_safecopy_trunc_len(char *dest, size_t size, const char *src) {
    int r = str_safecopy_imp(dest, size, src, STR_SAFE_WHOLE, 0);
    if (r != 0) return r;
    return static_cast<int>(bounded_strlen(dest, size));
}

int str_safecat(char *dest, size_t size, const char *src) { return str_safecat_imp(dest, size, src, STR_SAFE_WHOLE, 1); }

int str_safecat_trunc(char *dest, size_t size, const char *src) {
    return str_safecat_imp(dest, size, src, STR_SAFE_WHOLE, 0);
}

int str_safencat(char *dest, size_t size, const char *src, size_t n) { return str_safecat_imp(dest, size, src, n, 1); }

int str_safecat_chr(char *dest, size_t size, char c) {
    // Made into a text so that the append rules apply unchanged; a c of zero therefore appends
    // nothing.
    const char s[2] = {c, '\0'};
    return str_safecat_imp(dest, size, s, STR_SAFE_WHOLE, 1);
}

// Shared core of the printf forms. It consumes ap, and the caller that started the list must end
// it. A size of 0 is allowed here, hence the guards before each write to buf[0].
int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int strict) {
    int count = os_vsnprintf(buf, size, fmt, ap);
    if (count < 0) {
        // Saved at once, because the calls that build the report may change errno.
        int eno = errno;
        if (size > 0) buf[0] = '\0';
        char etext[256];
        PAL_ERR("buf_size=%zu fmt=[%s] eno=[%d] [%s]\n", size, fmt, eno, os_errno2str_buf(eno, etext, sizeof(etext)));
        pl_dump_stack();
        return count;
    }
    if (static_cast<size_t>(count) < size) return count;
    // The strict result is the full length needed, so a caller recognises failure by a value not
    // below size: 10 characters into 8 bytes return 10 and leave an empty buffer.
    if (strict) {
        if (size > 0) buf[0] = '\0';
        PAL_ERR("buf_size=%zu need_size=%zu fmt=[%s]\n", size, static_cast<size_t>(count) + 1, fmt);
        pl_dump_stack();
        return count;
    }
    // The text was cut to size - 1 characters, and that length is returned, bounded to what an int
    // can hold.
    return size > 0 ? static_cast<int>(size - 1 > INT_MAX ? INT_MAX : size - 1) : 0;
}

int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap) {
    return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}

int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap) {
    return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char *dest, size_t size, const char *fmt, ...) {
    // Checked before va_start, since a failing STR_CHECK returns and would skip va_end.
    STR_CHECK((dest) != NULL && (size) > 0);
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(dest, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int str_sprintf_s2(char *dest, size_t size, const char *fmt, ...) {
    STR_CHECK((dest) != NULL && (size) > 0);
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(dest, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

namespace {

// Formats into the space behind the existing text, which a strict overflow leaves untouched. With
// size 8 and "abcde" present, room is 3. Appending "xyz" makes the strict form return 5 + 3 = 8,
// which signals failure, while the non-strict form keeps "xy" and returns 7.
int strcat_vprintf(char *buf, size_t size, const char *fmt, va_list ap, int strict) {
    size_t len = bounded_strlen(buf, size);
    if (len >= size) return -1;
    size_t room = size - len;
    int r = str_vsprintf_s_imp(buf + len, room, fmt, ap, strict);
    if (r < 0) return -1;
    // A strict overflow left the appended part empty and gives a value not
    // below size, so the caller sees that the append failed.
    long long total = static_cast<long long>(len) + r;
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

}  // namespace

// dest must already hold a terminated text, so a fresh buffer needs its first byte set to 0 before
// the first append.
int strcat_printf(char *dest, size_t size, const char *fmt, ...) {
    STR_CHECK((dest) != NULL && (size) > 0);
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(dest, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int strcat_printf2(char *dest, size_t size, const char *fmt, ...) {
    STR_CHECK((dest) != NULL && (size) > 0);
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(dest, size, fmt, ap, 0);
    va_end(ap);
    return r;
}
