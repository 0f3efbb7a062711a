// Whole-file tasks.
#include "roreri/os/os_file4.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "roreri/env/pl_proc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_fsinfo.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"

namespace {

// Carries out whole-file tasks; the functions that open a stream or descriptor also close it
// before they return. The savers, the copier and the ensurer create missing parent directories
// before they open their target. The stream writers count a failed fclose as a failed write, since
// buffered bytes may reach the system only then. The growth and sparse checks try the operation on
// a real file, then put its length back or delete the probe. The one piece of shared state is the
// working-directory mutex, made and freed here.
int save(const char *path, const char *mode, const void *buf, size_t len)
{
    os_mkdirs_parent(path);
    FILE *f = os_fopen(path, mode);
    if (f == nullptr)
        return -1;
    // With len 0 fwrite is not called, so buf is not read and may be null.
    const bool ok = len == 0 || fwrite(buf, 1, len, f) == len;
    // Done in its own statement so that the stream is closed even after a short write.
    const bool closed = fclose(f) == 0;
    return ok && closed ? 0 : -1;
}

pl_mutex g_cwd_lock = nullptr;

}  // namespace

int os_file_save_str(const char *path, const char *text)
{
    return save(path, "w", text, strlen(text));
}

int os_file_save_bin(const char *path, const void *buf, size_t len)
{
    return save(path, "wb", buf, len);
}

int os_file_create_empty(const char *path)
{
    os_mkdirs_parent(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int os_file_copy(const char *src, const char *dest)
{
    // The source is opened before anything is created, so a missing source leaves no new directory
    // or file behind.
    FILE *in = os_fopen(src, "rb");
    if (in == nullptr)
        return -1;
    char target[PL_PATH_MAX];
    if (path_has_sep_tail(dest))
        path_join(target, sizeof(target), dest, path_get_name(src));
    else
        str_safecopy(target, sizeof(target), dest);
    if (target[0] == '\0') {
        fclose(in);
        errno = ENAMETOOLONG;
        return -1;
    }
    // "wb+" empties the destination: never open the source that way.
    if (os_is_same_file(src, target) == 1) {
        fclose(in);
        errno = EINVAL;
        return -1;
    }
    os_mkdirs_parent(target);
    FILE *out = os_fopen(target, "wb+");
    if (out == nullptr) {
        // fclose may change errno, so the reason for the failed open is kept across it.
        const int e = errno;
        fclose(in);
        errno = e;
        return -1;
    }
    int result = 0;
    char chunk[4096];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof(chunk), in);
        // fread gives 0 both at the end and on an error, and ferror tells them apart; a short
        // non-zero read is still written.
        if (n == 0) {
            if (ferror(in))
                result = -1;
            break;
        }
        if (fwrite(chunk, 1, n, out) != n) {
            result = -1;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0)
        result = -1;
    return result;
}

int os_file_ensure(const char *path)
{
    const int d = os_is_dir(path);
    if (d == 1) {
        errno = EACCES;
        return -1;
    }
    if (d == 0)
        return 0;
    os_mkdirs_parent(path);
    // Without O_TRUNC, a file that another process creates after the os_is_dir test keeps its
    // content.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int os_file_touch(const char *path)
{
    os_file_ctx *f = os_file_open(path, 0);
    if (f == nullptr)
        return -1;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const os_file_time times[3] = {{now, 0}, {now, 0}, {now, 0}};
    const int rc = os_file_set_times(f, times);
    os_file_close(f);
    return rc > 0 ? 0 : -1;
}

int os_remove2(const char *path)
{
    if (os_remove(path) == 0)
        return 0;
    return rmdir(path);
}

int os_file_save_space_check(const char *path, int64_t size)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) == 0) {
        if (st.st_size >= size) {
            result = 0;
        } else if (ftruncate(fd, size) == 0) {
            // A 100-byte file tested for 1000 bytes is set to 1000 and then back to 100. ftruncate
            // writes no data, so this tests the permitted length and not the free space.
            if (ftruncate(fd, st.st_size) != 0)
                PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "ftruncate error:");
            result = 0;
        }
    }
    close(fd);
    return result;
}

int os_disk_space_check(const char *path, uint64_t need, char *msg)
{
    char dir[4096];
    if (path == nullptr || str_safecopy(dir, sizeof(dir), path) != 0)
        return -1;
    path_get_dir(dir);
    // A bare name such as "a.txt" leaves no directory part, so the current directory is asked
    // about.
    if (dir[0] == 0)
        str_safecopy(dir, sizeof(dir), ".");
    os_fs_info info;
    if (get_popen_val(dir, &info) != 0)
        return -1;
    if (info.free >= need)
        return 0;
    if (msg != nullptr) {
        str_sprintf_s2(msg, 4096, "%s free=[%s] ", dir, str_fmt_size_tmp(info.free, 0));
        char tail[64];
        str_sprintf_s2(tail, sizeof(tail), " need=[%s] not enough space", str_fmt_size_tmp(need, 0));
        str_safecat_trunc(msg, 4096, tail);
    }
    return 1;
}

int os_fskip_utf8_bom(FILE *stream)
{
    unsigned char b[3];
    const size_t n = fread(b, 1, 3, stream);
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return fseek(stream, 3, SEEK_SET);
    // The seek is absolute, so a file shorter than three bytes is also rewound, but the stream
    // must be seekable.
    return fseek(stream, 0, SEEK_SET);
}

int os_fwrite_utf8_bom(FILE *stream)
{
    static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
    return fwrite(kBom, 1, 3, stream) == 3 ? 1 : 0;
}

int os_fs_sparse_test(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size))
        return 1;
    char probe[PL_PATH_MAX];
    path_make_guid_name(path, probe);
    const int fd = open(probe, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // One byte after a 16384-byte gap makes the size 16385. With 4096-byte blocks, a file system
    // that keeps holes may use one block, and 4096 < 16385 gives 1; one that fills them uses five,
    // and 20480 gives 0.
    const bool wrote = lseek(fd, 16384, SEEK_SET) == 16384 && write(fd, "x", 1) == 1;
    const bool closed = close(fd) == 0;
    const bool statted = wrote && closed && stat(probe, &st) == 0;
    unlink(probe);  // on every path
    if (!statted)
        return -1;
    return static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size) ? 1 : 0;
}

int os_fs_is_sparse(const char *path)
{
    return os_fs_sparse_test(path) == 1 ? 1 : 0;
}

char *os_path_to_local(const char *path, char *buf, size_t size)
{
    str_safecopy(buf, size, path);
    return buf;
}

int os_cwd_lock_init()
{
    // A repeated call keeps the existing mutex. The test itself is not locked, so call this before
    // other threads do.
    if (g_cwd_lock == nullptr)
        g_cwd_lock = mutex_malloc();
    return g_cwd_lock != nullptr ? 0 : -1;
}

void os_cwd_lock_exit()
{
    mutex_free(g_cwd_lock);
    g_cwd_lock = nullptr;
}

char *os_realpath_in_dir(const char *name, const char *directory, char *out, size_t size)
{
    // realpath of the joined name: the same answer as entering the
    // directory, without borrowing the process's working directory.
    struct stat st;
    // These are the conditions for entering a directory: it exists, is a directory and grants
    // search permission.
    if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode) || access(directory, X_OK) != 0)
        return out;
    char joined[PL_PATH_MAX];
    if (path_is_absolute(name))
        str_safecopy(joined, sizeof(joined), name);
    else
        path_join(joined, sizeof(joined), directory, name);
    char real[PATH_MAX];
    if (joined[0] == '\0' || realpath(joined, real) == nullptr)
        str_safecopy(out, size, "");
    else
        str_safecopy(out, size, real);
    return out;
}
