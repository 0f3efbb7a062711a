// Directory tests and creation, link targets.
#include "roreri/os/os_dir.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"

// Tests for directories, creates single directories or whole paths, and reads link targets. The
// creating functions all end in os_mkdir_chown, which settles what already exists through
// os_is_dir before it calls mkdir. os_mkdirs cuts a private copy of the path at each separator and
// creates one level after another, so the caller's text stays unchanged.
int os_is_dir(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int os_mkdir_chown(const char *path, uint32_t mode, uint32_t uid, uint32_t gid) {
    int d = os_is_dir(path);
    if (d == 1) return 0;
    if (d == 0) {
        errno = EACCES;
        return -1;
    }
    if (mkdir(path, mode) != 0) return -1;
    // Either id at -1 skips the chown as a whole, so one id alone cannot be changed here.
    if (uid == (uint32_t)-1 || gid == (uint32_t)-1) return 0;
    return chown(path, uid, gid);
}

int os_mkdir(const char *path, uint32_t mode) { return os_mkdir_chown(path, mode, (uint32_t)-1, (uint32_t)-1); }

int os_mkdir_default(const char *path) { return os_mkdir(path, 0755); }

int os_mkdirs(const char *path) {
    char buf[4096];
    if (!path || str_safecopy(buf, sizeof(buf), path) != 0 || !buf[0]) return -1;
    // Starts at the second character so that a leading "/" is not cut to an empty text; for "/a/b"
    // the loop handles "/a" and the call after it "/a/b".
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/' && *p != '\\') continue;
        *p = 0;
        if (access(buf, F_OK) != 0) {
            if (os_mkdir_default(buf) != 0) return -1;
        } else if (os_is_dir(buf) == 0) {
            errno = EACCES;
            return -1;
        }
        *p = '/';
    }
    return os_mkdir_default(buf);
}

int os_mkdirs_parent(const char *path) {
    char buf[4096];
    if (!path || str_safecopy(buf, sizeof(buf), path) != 0) return -1;
    char *a = strrchr(buf, '/'), *b = strrchr(buf, '\\');
    char *sep = a > b ? a : b;
    if (!sep) return -1;
    if (sep == buf) return 0;  // the root
    *sep = 0;
    return os_mkdirs(buf);
}

int os_rmdir(const char *path) { return rmdir(path); }

int os_readlink(const char *path, char *buf, size_t size) {
    if (!path || !buf || size == 0) return -1;
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) return -1;
    buf[n] = 0;
    return (int)n;
}

int os_readlink_abs(const char *path, char *buf, size_t size) {
    char target[4096];
    if (os_readlink(path, target, sizeof(target)) < 0) return -1;
    if (path_is_absolute(target)) return str_safecopy(buf, size, target) == 0 ? 0 : -1;
    char dir[4096];
    if (str_safecopy(dir, sizeof(dir), path) != 0) return -1;
    path_get_dir(dir);
    path_join(buf, size, dir, target);
    return 0;
}
