// Reading directories entry by entry with types and metadata; pruning old
// files by count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/os/os_file.h"

// Type bits of os_dirent (in its stat type field).
#define OS_DIRENT_DIR 1u
#define OS_DIRENT_FILE 2u
#define OS_DIRENT_OTHER 3u       // character or block device, FIFO, socket
#define OS_DIRENT_LINK 0x100u    // symbolic link (type of its target) or mount point
#define OS_DIRENT_SPARSE 0x400u  // allocated blocks * 512 below the size
#define OS_DIRENT_HAS_SUBDIR 0x1000u

// Flags of os_opendir_flags.
#define OS_DIR_LINK_ABS 0x2u      // link targets resolved against the link's directory
#define OS_DIR_XATTR 0x4u         // fetch the extended-attribute summary
#define OS_DIR_SUBDIR 0x20u       // test subdirectories for subdirectories
#define OS_DIR_MOUNT 0x10000u     // mark subdirectories on another device

// One entry; zero-filled before each read.
struct os_dirent {
    os_stat_info st;   // st.type holds the type bits above
    char *xattr_info;  // with OS_DIR_XATTR; freed by the next read or the close
    char link[4096];   // target of a symbolic link; "." for a mount point
    char name[512];
};

struct os_dir_ctx;

// A handle, or NULL.  pattern (may be NULL): glob the names must match.
// A symbolic link as path is followed.
os_dir_ctx *os_opendir_flags(const char *path, const char *pattern, uint32_t flags);
os_dir_ctx *os_opendir(const char *path);
os_dir_ctx *os_opendir_pattern(const char *path, const char *pattern);
// The next entry ("." and ".." included), owned by the handle and valid
// until the next call; NULL at the end (errno 0) or on failure (errno set).
os_dirent *os_readdir(os_dir_ctx *dir);
// Moves to the index-th raw entry; going back reopens the directory.  0 or -1.
int os_seekdir(os_dir_ctx *dir, int64_t index);
int64_t os_telldir(os_dir_ctx *dir);
const char *os_dir_get_path(os_dir_ctx *dir);
int os_closedir(os_dir_ctx *dir);  // 0
// 1 directory, 2 regular file, link or unknown (logged), 3 device/FIFO/socket.
int get_file_type(os_dir_ctx *dir, uint32_t mode);
// 1 when the directory holds a subdirectory (not a link to one), 0 when not,
// -1 when it cannot be opened.
int os_dir_is_has_subdir(const char *path);
// Fills an entry for one path; 0, or -1 when lstat fails.
int os_ldirent(const char *path, uint32_t flags, os_dirent *entry);
// Keeps the last `keep` (in byte order) regular files matching pattern and
// removes the others; 0, or -1 when the directory cannot be opened.
int os_dir_prune(const char *dir, const char *pattern, int keep);
