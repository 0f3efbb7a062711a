// The "xattr" table.
#include "roreri/os/os_file_xattr.h"

#include <cerrno>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"

namespace {

// Presents one extended attribute of a file as a file object, with an allocated record cast to
// uintptr_t as its handle. Init copies the whole value into the record when the read flag is set;
// reads, size and position then work on that copy alone. Writes go directly to the attribute and
// leave the copy as it was, so a handle does not read back what it wrote. Exit frees the record,
// after which the handle must not be used.
os_xattr_file *rec(uintptr_t h) { return (os_xattr_file *)h; }

// Init also calls this on half-filled records; os_malloc0 has zeroed them, so each pointer is
// either null or owned by the record.
void free_rec(os_xattr_file *x) {
    os_free(x->file_path);
    os_free(x->attr_name);
    os_free(x->value);
    os_free(x);
}

}  // namespace

uintptr_t os_xattr_file_init(const char *file, const char *type, const char *name, uint32_t oflag) {
    (void)type;
    os_xattr_file *x = (os_xattr_file *)os_malloc0(sizeof(os_xattr_file));
    if (!x) return 0;
    if (oflag & OS_FILE_RDONLY) {
        // Asks without a buffer first to learn the size. A value over UINT32_MAX is refused
        // because its length is kept as a uint32_t.
        int64_t size = os_lgetxattr(file, name, nullptr, 0);
        if (size < 0 || size > UINT32_MAX) {
            int eno = size < 0 ? errno : E2BIG;
            free_rec(x);
            errno = eno;
            return 0;
        }
        // At least one byte, so that an empty value opens with size 0.
        x->value = (char *)os_malloc(size > 0 ? (size_t)size : 1);
        if (!x->value) {
            free_rec(x);
            return 0;
        }
        int64_t got = size > 0 ? os_lgetxattr(file, name, x->value, (size_t)size) : 0;
        if (got < 0) {
            int eno = errno;
            free_rec(x);
            errno = eno;
            return 0;
        }
        // got can be less than size when the value shrank between the two calls.
        x->value_len = (uint32_t)got;
    }
    x->file_path = os_strdup(file);
    x->attr_name = os_strdup(name);
    if (!x->file_path || !x->attr_name) {
        free_rec(x);
        return 0;
    }
    return (uintptr_t)x;
}

int os_xattr_file_exit(uintptr_t h) {
    PAL_CHK_ASSERT(h, 0);
    free_rec(rec(h));
    return 1;
}

int64_t os_xattr_file_read(uintptr_t h, void *buf, uint32_t n) {
    PAL_CHK_ASSERT(h && buf, -1);
    os_xattr_file *x = rec(h);
    if (!x->value || x->pos >= x->value_len) return 0;
    // With a 10-byte value and pos 8, a read of 4 copies 2 bytes and moves pos to 10; the next
    // read gives 0.
    uint32_t k = x->value_len - x->pos;
    if (k > n) k = n;
    memcpy(buf, x->value + x->pos, k);
    x->pos += k;
    return k;
}

int64_t os_xattr_file_writ(uintptr_t h, const void *buf, uint32_t n) {
    PAL_CHK_ASSERT(h && buf, -1);
    if (n == 0) return 0;
    os_xattr_file *x = rec(h);
    // Replaces the whole attribute value with buf, so successive writes do not append.
    if (os_lsetxattr(x->file_path, x->attr_name, buf, n, 0) != 0) return -1;
    return n;
}

int64_t os_xattr_file_pread(uintptr_t h, void *buf, uint32_t n, int64_t offset) {
    PAL_CHK_ASSERT(h && buf, -1);
    // pos stays moved after the call, so the next plain read goes on from there.
    rec(h)->pos = (uint32_t)offset;
    return os_xattr_file_read(h, buf, n);
}

int64_t os_xattr_file_pwrit(uintptr_t h, const void *buf, uint32_t n, int64_t offset) {
    PAL_CHK_ASSERT(h && buf, -1);
    rec(h)->pos = (uint32_t)offset;
    return os_xattr_file_writ(h, buf, n);
}

int os_xattr_file_sync(uintptr_t h) {
    (void)h;
    // Nothing is held back for a sync, as writes reach os_lsetxattr at once.
    return 0;
}

int os_xattr_file_truncate(uintptr_t h, int64_t length) {
    (void)h;
    (void)length;
    return 0;
}

int64_t os_xattr_file_seek(uintptr_t h, int64_t offset, int whence) {
    (void)h;
    (void)offset;
    (void)whence;
    return -1;
}

int64_t os_xattr_file_offset(uintptr_t h) {
    PAL_CHK_ASSERT(h, -1);
    return rec(h)->pos;
}

int64_t os_xattr_file_size(uintptr_t h) {
    PAL_CHK_ASSERT(h, -1);
    return rec(h)->value_len;
}

int os_xattr_file_ioctl(uintptr_t h, int cmd, void *arg, uint32_t arg_size) {
    (void)arg_size;
    PAL_CHK_ASSERT(h, 0);
    if (cmd == OS_FILE_GET_INFO && arg) {
        os_file_info *info = (os_file_info *)arg;
        info->type = OS_FILE_TYPE_FILE;
        info->size = rec(h)->value_len;
        info->offset = rec(h)->pos;
        info->sector_size = 512;
        return 1;
    }
    // Classifies the current errno, so ask before another call changes it.
    if (cmd == OS_FILE_GET_ERR_CLASS && arg) {
        *(uint32_t *)arg = (uint32_t)os_file_err_class(2, errno);
        return 1;
    }
    return 0;
}

const os_file_ops os_xattr_file_ops = {
    .name = "xattr", .init = nullptr, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = os_xattr_file_init, .exit = os_xattr_file_exit, .read = os_xattr_file_read,
    .writ = os_xattr_file_writ, .pread = os_xattr_file_pread, .pwrit = os_xattr_file_pwrit,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = os_xattr_file_sync, .truncate = os_xattr_file_truncate, .seek = os_xattr_file_seek,
    .offset = os_xattr_file_offset, .size = os_xattr_file_size, .ioctl = os_xattr_file_ioctl,
};
