// The null, zero and random devices, and the slots that they share with the
// standard streams.  The random device's bytes come from the fast data
// generator: they are not for keys or anything secret.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

extern const os_file_ops os_null_file_ops;
extern const os_file_ops os_zero_file_ops;
extern const os_file_ops os_random_file_ops;

uintptr_t os_vdev_file_init(const char *path, uint32_t oflag);  // 1
int os_vdev_file_exit(uintptr_t file);                          // 1
int64_t os_null_file_read(uintptr_t file, void *data, uint32_t len);
int64_t os_null_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset);
int64_t os_null_file_writ(uintptr_t file, const void *data, uint32_t len);
int64_t os_null_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset);
int64_t os_zero_file_read(uintptr_t file, void *data, uint32_t len);
int64_t os_zero_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset);
int64_t os_random_file_read(uintptr_t file, void *buf, uint32_t len);
int64_t os_random_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset);

// Shared slots: sync and truncate do nothing (1); seek, offset and size are
// 0; ioctl answers GET_INFO (type 3, sector size 512) and GET_ERR_CLASS (0).
int os_comm_file_sync(uintptr_t file);
int os_comm_file_truncate(uintptr_t file, int64_t length);
int64_t os_comm_file_seek(uintptr_t file, int64_t offset, int whence);
int64_t os_comm_file_offset(uintptr_t file);
int64_t os_comm_file_size(uintptr_t file);
int os_comm_file_ioctl(uintptr_t file, int cmd, void *arg, uint32_t arg_size);
