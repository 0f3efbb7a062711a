// Opening buffered streams, the standard streams, the stream buffer size
// and archive volumes of an optional virtual-file-system driver.
#pragma once

#include <cstdint>

#include "roreri/vfile/zvfile_comm.h"
#include "roreri/vfile/zvread.h"

struct os_file_ctx;

// Streams over the file objects of descriptors 0, 1 and 2 (own 0).
extern zvfile_ctx *zv_stdin;
extern zvfile_ctx *zv_stdout;
extern zvfile_ctx *zv_stderr;

// By path or URL (a local path is cut at its first "?").  Query keys: "type"
// and "cp" with a given driver, "alg" and "key" with a crypt-open callback.
zvfile_ctx *zvsopen(const char *path, const char *mode, int share);
zvfile_ctx *zvopen(const char *path, const char *mode);
zvfile_ctx *zvopen_drv(const char *path, const char *mode, zvfile_drv *drv);
// Read stream over a NUL-terminated text that must outlive the stream.
zvfile_ctx *zvopen_str(const char *text);
// Read-write binary stream over a new anonymous temporary file.
zvfile_ctx *zvtmpfile();
// Stream over the output of a shell command; the mode sets only flags.
zvfile_ctx *zvpopen(const char *command, const char *mode);
// Stream over an existing handle of driver id (no driver open is called).
zvfile_ctx *zvfile_wrap(uintptr_t handle, int drv_id, uint32_t own, const char *mode);
zvfile_ctx *zvdopen(int fd, const char *mode);

int zvfile_init();
int zvfile_exit();
// Makes missing standard streams again and drops zv_stdin's buffered input;
// zv_stderr.
zvfile_ctx *zvfile_init_std_env();

// Makes a file object the file of the standard buffered stream of that
// number (0, 1 or 2; buffered data is not flushed first); 0, or -1 for
// another number.
int zvfile_set_std(int n, os_file_ctx *file);
// Buffer size of streams made from now on; below 262144 it warns.  0.
int zvfile_set_rw_bsize(int size);
uint32_t zvfile_get_rw_bsize();

// Archive volumes.  The driver needs mount and umount (hard assertions).
void zvfile_vfs_set_drv(zvfile_drv *drv);
// Mounts an archive; its volume number printed into out (4096 bytes): 0 or -1.
int zvfile_vfs_mount(const char *path, char *out, uintptr_t a, uintptr_t b);
int zvfile_vfs_umount(const char *number);
int zvfile_vfs_umount_all();
// Handle inside an archive ("N:inner" or "x.zip/inner"), 0 on failure, -1
// for a path that names no archive.
intptr_t zvfile_vfs_open(const char *path, uint32_t oflag, zvfile_drv **drv, uintptr_t *volume);
// Number of mounted volumes.
uint32_t zvfile_vfs_count();
