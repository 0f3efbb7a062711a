// The descriptor table: small integer descriptors over file objects with
// POSIX-shaped calls; descriptors 0, 1 and 2 start as the standard streams.
// Set up by pl_fd_init at platform start and torn down by pl_fd_exit.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

struct os_stat_info;

int pl_fd_init();
int pl_fd_exit();
int pl_open(const char *path, uint32_t pl_flags, int mode);  // the new descriptor, or -1
int pl_close(int fd);
int64_t pl_read(int fd, void *buf, uint32_t len);
int64_t pl_write(int fd, const void *buf, uint32_t len);
int64_t pl_pread(int fd, void *buf, uint32_t len, int64_t offset);
int64_t pl_pwrite(int fd, const void *buf, uint32_t len, int64_t offset);
int64_t pl_lseek(int fd, int64_t offset, int whence);
int pl_dup2(int old_fd, int new_fd);  // new_fd, or -1 (also for a free new_fd)
// The object behind a descriptor, NULL for a free one.
os_file_ctx *pl_fd_get(int fd);

int pl_access(const char *path, int mode);
int pl_mkdir(const char *path, uint32_t mode);
int pl_unlink(const char *path);
int pl_remove(const char *path);
int pl_rmdir(const char *path);
int pl_rename(const char *old_path, const char *new_path);
int pl_link(const char *target, const char *name);
int pl_symlink(const char *target, const char *name);
int pl_stat(const char *path, os_stat_info *info);   // not implemented: -1
int pl_lstat(const char *path, os_stat_info *info);  // not implemented: -1

// Redirection of the standard streams: the read and write procedures belong
// to the table, so every object of that type uses them.
typedef int64_t (*os_file_read_fn)(uintptr_t h, void *buf, uint32_t len);
typedef int64_t (*os_file_writ_fn)(uintptr_t h, const void *buf, uint32_t len);
int os_file_set_std_fd_proc(os_file_ctx *file, uintptr_t handle, os_file_read_fn read_proc,
                            os_file_writ_fn write_proc);
// The three standard objects of the table get their handles and procedures
// back; the result of the "stderr" step.
int os_file_reset_std_fd_proc();
