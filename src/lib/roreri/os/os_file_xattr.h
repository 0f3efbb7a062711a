// Extended attributes as small files: the "xattr" table of the file object
// (a zz path of file path, "X" and the attribute name), the system-call
// wrappers and the listings.  All calls act on the path itself, never on the
// target of a final symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/os/os_file2.h"

extern const os_file_ops os_xattr_file_ops;

// Handle of an "xattr" object.
struct os_xattr_file {
    char *file_path;
    char *attr_name;
    char *value;         // read at open with OS_FILE_RDONLY, else NULL
    uint32_t value_len;
    uint32_t pos;        // read position
};

uintptr_t os_xattr_file_init(const char *file, const char *type, const char *name, uint32_t oflag);
int os_xattr_file_exit(uintptr_t h);
int64_t os_xattr_file_read(uintptr_t h, void *buf, uint32_t n);
int64_t os_xattr_file_writ(uintptr_t h, const void *buf, uint32_t n);
int64_t os_xattr_file_pread(uintptr_t h, void *buf, uint32_t n, int64_t offset);
int64_t os_xattr_file_pwrit(uintptr_t h, const void *buf, uint32_t n, int64_t offset);
int os_xattr_file_sync(uintptr_t h);
int os_xattr_file_truncate(uintptr_t h, int64_t length);
int64_t os_xattr_file_seek(uintptr_t h, int64_t offset, int whence);
int64_t os_xattr_file_offset(uintptr_t h);
int64_t os_xattr_file_size(uintptr_t h);
int os_xattr_file_ioctl(uintptr_t h, int cmd, void *arg, uint32_t arg_size);

// System-call wrappers: a byte count or 0, -1 with errno.
int64_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size);
int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flag);
int os_lremovexattr(const char *path, const char *name);
int64_t os_llistxattr(const char *path, char *buf, size_t size);

// Set flags: 0 create or replace, 1 create only, 2 replace only.
int pl_setxattr_flag_2_os(int flag);
int os_setxattr_flag_2_pl(int flag);

// "%s\t%s\t%lld\n" per attribute (name, "X", value size), a new text; NULL
// when there is none or the list cannot be read.
char *os_get_file_xattr_info(const char *path);
// Prints every attribute as "name: value" to standard output; 0 or -1.
int os_llistxattr2(const char *path);
