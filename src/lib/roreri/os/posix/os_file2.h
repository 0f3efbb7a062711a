// The "file" table of the file object: regular files and block devices as
// POSIX descriptors.  The handle is the descriptor plus one.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

extern const os_file_ops os_local_file_ops;

// Opens non-blocking, except a FIFO, which waits for its other end; FIFOs and
// character devices then read and write blocking.
uintptr_t os_local_file_init(const char *path, uint32_t oflag);
uintptr_t os_local_file_init_access(const char *path, uint32_t access, uint32_t share, uint32_t creation,
                                    uint32_t attributes);
uintptr_t os_local_file_init_mode(const char *path, int flags, int mode);
int os_local_file_exit(uintptr_t file);
int64_t os_local_file_read(uintptr_t file, void *data, uint32_t len);
int64_t os_local_file_writ(uintptr_t file, const void *data, uint32_t len);
int64_t os_local_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset);
int64_t os_local_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset);
int64_t os_local_file_readv(uintptr_t file, const struct iovec *list, int size);
int64_t os_local_file_writv(uintptr_t file, const struct iovec *list, int size);
int64_t os_local_file_preadv(uintptr_t file, const struct iovec *list, int size, int64_t offset);
int64_t os_local_file_pwritv(uintptr_t file, const struct iovec *list, int size, int64_t offset);
int os_local_file_sync(uintptr_t file);
int os_local_file_truncate(uintptr_t file, int64_t length);
int64_t os_local_file_seek(uintptr_t file, int64_t offset, int whence);
int64_t os_local_file_offset(uintptr_t file);
int64_t os_local_file_size(uintptr_t file);
int os_local_file_ioctl(uintptr_t file, int cmd, void *arg, uint32_t arg_size);

// End of the last readable whole 4096-byte block of an object that reports
// no size; 0 for objects that do not seek (FIFOs, sockets) and for endless
// ones.
int64_t os_local_file_probe_size(uintptr_t file);
// First of 512, 1024, 2048 and 4096 that a read from offset 0 returns in
// full; 0 when none does or the object does not seek.
int64_t os_local_file_probe_sector(uintptr_t file);
