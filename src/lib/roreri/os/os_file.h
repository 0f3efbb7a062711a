// File metadata in portable records, permissions, owners, times, links,
// renames and removals, byte-range locks, the working directory and the
// stdio open; recreating a path from a description of its attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct stat;
struct statvfs;
struct os_file_time;

// Portable status record.
struct os_stat_info {
    uint32_t type;  // low byte 1 directory, 2 other; +0x100 symbolic link; 0x800 make up the mode
    uint32_t mode;  // st_mode, file-type bits included
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    int64_t atime_sec;
    uint32_t atime_nsec;
    int64_t mtime_sec;
    uint32_t mtime_nsec;
    int64_t ctime_sec;
    uint32_t ctime_nsec;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    int64_t blksize;
    uint64_t blocks;  // allocated 512-byte blocks
};

// Description from which a path is recreated.
struct os_file_attr {
    const char *link_target;  // target of a symbolic link
    uint32_t flags;           // low byte 1 directory; 0x100 link; 0x200 junction; 0x800 use alt_mode
    uint32_t mode;
    uint32_t alt_mode;
    uint32_t uid;
    uint32_t gid;
    int64_t atime;  // seconds
    int64_t mtime;  // seconds
    int64_t ctime;  // kept, not applied here
};

// Portable file-system statistics.
struct os_statvfs_info {
    uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};

// Status.
int os_stat(const char *path, os_stat_info *info);
int os_lstat(const char *path, os_stat_info *info);
void os_stat_2_info(const struct stat *st, os_stat_info *info);
void os_info_2_stat(const os_stat_info *info, struct stat *st);
void os_statvfs_info_2_os(const os_statvfs_info *info, struct statvfs *out);
int os_is_same_file(const char *a, const char *b);

// Names and links.
char *os_realpath(const char *path, char *out, size_t size);  // out: at least 4096 bytes
char *os_realpath_max(const char *path, char *out);
int os_readlink_or_path(const char *path, char *out, size_t size);
int os_rename(const char *old_path, const char *new_path);
int os_rename_ex(const char *old_path, const char *new_path, int overwrite);
int os_link(const char *target, const char *name);
int os_symlink(const char *target, const char *name);
int os_unlink(const char *path);
int os_mknod(const char *path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char *path, uint32_t mode);
int os_truncate(const char *path, int64_t length);
int os_remove(const char *path);
int os_remove_path(const char *path);
int os_file_remove(const char *path);
// Removes a path, or for a zz path of type "X" the named attribute.
int os_file_delete(const char *path, int plain);
int os_remove_ex(const char *path, int plain);
int os_remove_zz(const char *path);

// Permissions, owner and times.
int os_chmod(const char *path, uint32_t mode);
int os_lchmod(const char *path, uint32_t mode);
int os_chown(const char *path, uint32_t uid, uint32_t gid);
int os_lchown(const char *path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);
// Access and modification times from the first two pairs; a pair whose
// seconds are 0 is left unchanged.
int os_utime(const char *path, const os_file_time times[3]);
int os_lutime(const char *path, const os_file_time times[3]);

// Recreating paths.
int os_set_file_lstat(const char *path, const os_file_attr *attr);
struct os_file_ctx;
int os_file_set_attr(os_file_ctx *file, const os_file_attr *attr);
int os_symlink_attr(const char *target, const char *path, const os_file_attr *attr);
int os_create_file_or_dir(const char *path, const os_file_attr *attr);
int os_create_zz(const char *path, const os_file_attr *attr);

// Record locks on a descriptor: type low nibble 1 shared, else exclusive;
// 0x10 does not wait.
int os_file_lock_range(int fd, uint32_t type, int64_t offset, int64_t length);
int os_file_unlock_range(int fd, uint32_t type, int64_t offset, int64_t length);

// Working directory and streams (close-on-exec).
int os_access(const char *path, int mode);
int os_chdir(const char *path);
// getcwd into buf (size bytes): buf, or NULL with errno.
char *os_getcwd(char *buf, size_t size);
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fsopen(const char *path, const char *mode, int share);
int os_get_exist_parent(const char *path, char *out, size_t size);
