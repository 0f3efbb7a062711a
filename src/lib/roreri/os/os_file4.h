// Whole-file tasks: saving, copying, ensuring and touching files, space and
// sparse checks, the UTF-8 byte-order mark, names resolved in another
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Each creates missing parent directories first; 0 or -1.
int os_file_save_str(const char *path, const char *text);
int os_file_save_bin(const char *path, const void *buf, size_t len);
int os_file_create_empty(const char *path);  // created or emptied, mode 0644
// Copies source to dest (a dest ending in "/" or "\" gets the source's
// name).  Copying a file onto itself is refused (-1, EINVAL) before the
// destination is opened.  0 or -1.
int os_file_copy(const char *src, const char *dest);
// An existing non-directory: 0; missing: created empty (never truncated),
// 0; a directory: -1 with EACCES; other failures -1.
int os_file_ensure(const char *path);
// Access, modification and change times of an existing file to now; 0/-1.
int os_file_touch(const char *path);
// os_remove, else rmdir; 0 or -1.
int os_remove2(const char *path);
// 0 when the file (created when missing) may grow to size bytes, else -1.
int os_file_save_space_check(const char *path, int64_t size);
// 0 when the file system of the path's directory has at least need free
// bytes; 1 when less, with "<dir> free=[..]  need=[..] not enough space" in
// msg (4096 bytes); -1 when the free space cannot be read.
int os_disk_space_check(const char *path, uint64_t need, char *msg);
// Positions a stream opened at its start after a UTF-8 byte-order mark, or
// back at the start; the seek's result.
int os_fskip_utf8_bom(FILE *stream);
// Writes the mark; 1 when written, else 0.
int os_fwrite_utf8_bom(FILE *stream);
// 1 when the file system of path keeps sparse files (or the file already is
// sparse), 0 when not, -1 when it cannot be told.  The probe file is removed
// on every path.
int os_fs_sparse_test(const char *path);
int os_fs_is_sparse(const char *path);  // 1 when os_fs_sparse_test gives 1
char *os_path_to_local(const char *path, char *buf, size_t size);
// The working-directory mutex (platform start and end).
int os_cwd_lock_init();
void os_cwd_lock_exit();
// The real path of name taken relative to directory (an absolute name as it
// is) into out; "" when it cannot be resolved; out unchanged when the
// directory cannot be entered.  The process's directory is not changed.
// Returns out.
char *os_realpath_in_dir(const char *name, const char *directory, char *out, size_t size);
