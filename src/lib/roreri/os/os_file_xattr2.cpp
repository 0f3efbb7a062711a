// Extended-attribute system calls, their set flag and the listings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/xattr.h>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file_xattr.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_buf.h"

// An unknown flag is logged and becomes 0, so the write still goes ahead as create-or-replace.
int pl_setxattr_flag_2_os(int flag) {
    switch (flag) {
    case 0: return 0;
    case 1: return XATTR_CREATE;
    case 2: return XATTR_REPLACE;
    default: PAL_ERR("flag=%d error: unspport\n", flag); return 0;
    }
}

int os_setxattr_flag_2_pl(int flag) {
    switch (flag) {
    case 0: return 0;
    case XATTR_CREATE: return 1;
    case XATTR_REPLACE: return 2;
    default: PAL_ERR("flag=%d error: unspport\n", flag); return 0;
    }
}

int64_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size) {
    return lgetxattr(path, name, buf, size);
}

int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flag) {
    return lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(flag));
}

int os_lremovexattr(const char *path, const char *name) { return lremovexattr(path, name); }

int64_t os_llistxattr(const char *path, char *buf, size_t size) { return llistxattr(path, buf, size); }

namespace {
// The name list of a path (*len bytes, NULL when empty); *ok is false when
// the list cannot be read.
char *name_list(const char *path, size_t *len, bool *ok) {
    *len = 0;
    *ok = false;
    // A zero size only asks how many bytes the list needs; nothing is written.
    int64_t n = os_llistxattr(path, nullptr, 0);
    if (n < 0) return nullptr;
    *ok = true;
    // *ok is already true here, which lets callers tell a path without attributes from a failed
    // read, since both return NULL.
    if (n == 0) return nullptr;
    char *names = (char *)os_malloc((size_t)n);
    if (!names) {
        *ok = false;
        return nullptr;
    }
    // Attributes can change between the two calls. If the list grew past the buffer the call fails
    // and *ok becomes false; if it shrank, the new n is the length that counts.
    n = os_llistxattr(path, names, (size_t)n);
    if (n <= 0) {
        *ok = n == 0;
        os_free(names);
        return nullptr;
    }
    *len = (size_t)n;
    return names;
}
}  // namespace

char *os_get_file_xattr_info(const char *path) {
    bool ok;
    size_t total;
    char *names = name_list(path, &total, &ok);
    if (!names) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) {
        os_free(names);
        return nullptr;
    }
    for (size_t i = 0; i < total;) {
        const char *name = names + i;
        // Names lie back to back, each ended by a zero byte. With "user.a" and "user.b" total is
        // 14: the first len is 6, i moves to 7, then to 14 and the loop ends. The bound keeps the
        // scan inside the list.
        size_t len = strnlen(name, total - i);
        i += len + 1;
        if (len == 0) continue;
        int64_t size = os_lgetxattr(path, name, nullptr, 0);
        // An attribute may vanish after it was listed, so a failure skips that one name and keeps
        // the rest.
        if (size < 0) {
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getxattr");
            continue;
        }
        str_buf_printf(b, "%s\t%s\t%lld\n", name, "X", (long long)size);
    }
    os_free(names);
    return str_buf_detach(b);
}

int os_llistxattr2(const char *path) {
    bool ok;
    size_t total;
    char *names = name_list(path, &total, &ok);
    // An empty list passes this test with total 0, so the loop does not run and the result is 0.
    if (!ok) return -1;
    for (size_t i = 0; i < total;) {
        const char *name = names + i;
        size_t len = strnlen(name, total - i);
        i += len + 1;
        if (len == 0) continue;
        printf("%s: ", name);
        int64_t size = os_lgetxattr(path, name, nullptr, 0);
        if (size < 0) {
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getxattr");
            continue;
        }
        if (size == 0) continue;
        // Values are raw bytes without a terminator; the extra byte makes room for one.
        char *v = (char *)os_malloc((size_t)size + 1);
        if (!v) continue;
        int64_t got = os_lgetxattr(path, name, v, (size_t)size);
        if (got < 0) {
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getxattr");
        } else {
            // The terminator goes at got, not size, because the value may have become shorter
            // since the size query. Printing stops at the first zero byte inside a value.
            v[got] = 0;
            printf("%s", v);
        }
        os_free(v);
    }
    os_free(names);
    return 0;
}
