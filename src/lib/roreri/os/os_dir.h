// Directories: tests, creation of single directories and whole paths,
// removal, and symbolic-link targets.
#pragma once

#include <cstddef>
#include <cstdint>

int os_is_dir(const char *path);  // 1 directory, 0 other, -1 when stat fails
// An existing directory gives 0 at once, an existing non-directory -1 with
// EACCES; otherwise mkdir, then chown unless uid or gid is -1.
int os_mkdir_chown(const char *path, uint32_t mode, uint32_t uid, uint32_t gid);
int os_mkdir(const char *path, uint32_t mode);
int os_mkdir_default(const char *path);  // mode 0755
// Creates the directory and every missing parent; "\" is a separator too
// and becomes "/".
int os_mkdirs(const char *path);
// os_mkdirs of the directory part of a file path; -1 when it has none.
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);
// Target of a symbolic link with its terminator; its length, or -1.
int os_readlink(const char *path, char *buf, size_t size);
// The target, joined to the link's directory when relative; 0 or -1.
int os_readlink_abs(const char *path, char *buf, size_t size);
