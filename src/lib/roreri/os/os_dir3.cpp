// Reading directories; pruning.
#include "roreri/os/os_dir3.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file_xattr.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"

// Reads a directory one entry at a time through a handle that owns the stream, the path, the
// pattern and a single entry buffer reused by the reads. os_opendir_flags builds the handle,
// os_readdir filters names and adds types and metadata, and os_closedir releases everything, also
// after a half-finished open. The index counts raw entries, including those the pattern rejects,
// so os_seekdir and os_telldir speak of directory positions rather than matches. The subdirectory
// test and the pruning are loops over these same calls.
struct os_dir_ctx {
    DIR *stream;
    uint32_t flags;
    int fd;
    char *pattern;
    os_dirent entry;
    char *path;
    uint64_t dev;
    int64_t index;
};

namespace {

// Copies the metadata but leaves the type alone, so the bits os_readdir has already gathered there
// survive.
void fill_from_stat(os_dirent *e, const struct stat &st)
{
    os_stat_info &i = e->st;
    i.mode = st.st_mode;
    i.uid = st.st_uid;
    i.gid = st.st_gid;
    i.size = st.st_size;
    i.atime_sec = static_cast<int64_t>(st.st_atim.tv_sec);
    i.atime_nsec = static_cast<uint32_t>(st.st_atim.tv_nsec);
    i.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    i.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    i.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
    i.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    i.nlink = st.st_nlink;
    i.dev = st.st_dev;
    i.rdev = st.st_rdev;
    i.ino = st.st_ino;
    i.blksize = st.st_blksize;
    i.blocks = static_cast<uint64_t>(st.st_blocks);
}

void read_link(const char *path, uint32_t flags, os_dirent *e)
{
    if (flags & OS_DIR_LINK_ABS) {
        if (os_readlink_abs(path, e->link, sizeof(e->link)) != 0)
            e->link[0] = '\0';
    } else if (os_readlink(path, e->link, sizeof(e->link)) < 0) {
        e->link[0] = '\0';
    }
}

// os_dir_is_has_subdir opens its directory with no flags, so this test looks one level down and
// does not recurse.
void subdir_test(const char *path, os_dirent *e)
{
    const int r = os_dir_is_has_subdir(path);
    if (r < 0)
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "os_dir_is_has_subdir [%s] err: ", path);
    else if (r == 1)
        e->st.type |= OS_DIRENT_HAS_SUBDIR;
}

int type_of(const char *dir, const char *name, uint32_t mode)
{
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
        return OS_DIRENT_OTHER;
    if (S_ISDIR(mode))
        return OS_DIRENT_DIR;
    // A link's own mode lands here when its target cannot be reached, so a dangling link counts as
    // a file.
    if (S_ISREG(mode) || S_ISLNK(mode))
        return OS_DIRENT_FILE;
    PAL_ERR("dir=[%s] item=[%s] unrecognized mode 0x%x", dir, name, mode);
    return OS_DIRENT_FILE;
}

// Reads and drops up to n raw entries; the count read.
int64_t skip_raw(DIR *d, int64_t n)
{
    int64_t k = 0;
    while (k < n && readdir(d) != nullptr)
        k++;
    return k;
}

}  // namespace

int get_file_type(os_dir_ctx *dir, uint32_t mode)
{
    return type_of(dir != nullptr ? dir->path : "", dir != nullptr ? dir->entry.name : "", mode);
}

os_dir_ctx *os_opendir_flags(const char *path, const char *pattern, uint32_t flags)
{
    auto *d = static_cast<os_dir_ctx *>(os_malloc0(sizeof(os_dir_ctx)));
    if (d == nullptr)
        return nullptr;
    // Zero is a valid descriptor, so the zero-filled handle needs -1 here; os_closedir would
    // otherwise close descriptor 0 after a failed open.
    d->fd = -1;
    char real[PL_PATH_MAX];
    // The copy is what refuses a path too long for the buffer, since os_readlink_or_path returns 0
    // in every case. A link is replaced by its target, which then becomes the path that entry
    // names are joined to.
    if (str_safecopy(real, sizeof(real), path) != 0 || os_readlink_or_path(path, real, sizeof(real)) < 0) {
        os_free(d);
        return nullptr;
    }
    struct stat st;
    d->stream = opendir(real);
    if (d->stream != nullptr && stat(real, &st) == 0)
        d->fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    d->path = os_strdup(real);
    if (pattern != nullptr && pattern[0] != '\0')
        d->pattern = os_strdup(pattern);
    if (d->stream == nullptr || d->fd < 0 || d->path == nullptr ||
        (pattern != nullptr && pattern[0] != '\0' && d->pattern == nullptr)) {
        const int e = errno;
        os_closedir(d);
        errno = e;
        return nullptr;
    }
    d->dev = st.st_dev;
    d->flags = flags;
    return d;
}

os_dir_ctx *os_opendir(const char *path)
{
    return os_opendir_flags(path, nullptr, 0);
}

os_dir_ctx *os_opendir_pattern(const char *path, const char *pattern)
{
    return os_opendir_flags(path, pattern, 0);
}

os_dirent *os_readdir(os_dir_ctx *d)
{
    // readdir returns NULL both at the end and on an error and sets errno only for the latter, so
    // errno must be cleared first.
    errno = 0;
    // Freed before the memset below wipes the pointer, and set to null because os_closedir frees
    // it again when this read finds no entry.
    os_free(d->entry.xattr_info);
    d->entry.xattr_info = nullptr;
    d->entry.link[0] = '\0';
    struct dirent *raw;
    for (;;) {
        raw = readdir(d->stream);
        if (raw == nullptr)
            return nullptr;
        d->index++;
        if (d->pattern == nullptr || pl_glob_match_any(raw->d_name, d->pattern))
            break;
    }
    os_dirent *e = &d->entry;
    memset(e, 0, sizeof(*e));
    str_safecopy_trunc(e->name, sizeof(e->name), raw->d_name);
    char full[PL_PATH_MAX];
    path_join(full, sizeof(full), d->path, e->name);

    struct stat st;
    if (lstat(full, &st) != 0) {
        errno = 0;
        return e;  // vanished: the name only
    }
    e->st.type = static_cast<uint32_t>(get_file_type(d, st.st_mode));
    if (S_ISLNK(st.st_mode)) {
        read_link(full, d->flags, e);
        struct stat target;
        // The type comes from the target, while the metadata filled in below stays the link's own;
        // a link to a directory gets 0x101.
        if (stat(full, &target) == 0)
            e->st.type = static_cast<uint32_t>(get_file_type(d, target.st_mode));
        e->st.type |= OS_DIRENT_LINK;
    }
    if (d->flags & OS_DIR_XATTR)
        e->xattr_info = os_get_file_xattr_info(full);
    if (S_ISDIR(st.st_mode)) {
        // A directory on another device than the opened one is a mount point; it carries the link
        // bit too, and the text "." tells it from a symbolic link.
        if ((d->flags & OS_DIR_MOUNT) && st.st_dev != d->dev) {
            e->st.type |= OS_DIRENT_LINK;
            str_safecopy(e->link, sizeof(e->link), ".");
        }
        if (d->flags & OS_DIR_SUBDIR)
            subdir_test(full, e);
    } else if (static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size)) {
        // For example, 8 blocks cover 4096 bytes, so a file of 1048576 bytes is marked.
        e->st.type |= OS_DIRENT_SPARSE;
    }
    fill_from_stat(e, st);
    errno = 0;
    return e;
}

int os_seekdir(os_dir_ctx *d, int64_t index)
{
    errno = 0;
    if (index == d->index)
        return 0;
    if (index > d->index) {
        skip_raw(d->stream, index - d->index);
        d->index = index;
        return 0;
    }
    // The new stream is opened before the old one is closed, so a failure leaves the handle at its
    // former position.
    DIR *fresh = opendir(d->path);
    if (fresh == nullptr)
        return -1;
    closedir(d->stream);
    d->stream = fresh;
    skip_raw(d->stream, index);
    d->index = index;
    return 0;
}

int64_t os_telldir(os_dir_ctx *d)
{
    return d->index;
}

const char *os_dir_get_path(os_dir_ctx *d)
{
    return d->path;
}

int os_closedir(os_dir_ctx *d)
{
    if (d == nullptr)
        return 0;
    os_free(d->entry.xattr_info);
    if (d->fd >= 0)
        close(d->fd);
    if (d->stream != nullptr)
        closedir(d->stream);
    os_free(d->pattern);
    os_free(d->path);
    os_free(d);
    return 0;
}

int os_dir_is_has_subdir(const char *path)
{
    os_dir_ctx *d = os_opendir(path);
    if (d == nullptr)
        return -1;
    int found = 0;
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
            continue;
        if (e->st.type == OS_DIRENT_DIR) {
            found = 1;
            break;
        }
    }
    os_closedir(d);
    return found;
}

int os_ldirent(const char *path, uint32_t flags, os_dirent *e)
{
    char p[PL_PATH_MAX];
    str_safecopy(p, sizeof(p), path);
    // With a trailing separator lstat would follow a link to a directory, so the separator is cut
    // first.
    path_del_sep_tail(p);
    if (os_lstat(p, &e->st) != 0)
        return -1;
    str_safecopy_trunc(e->name, sizeof(e->name), path_get_name(p));
    if (S_ISLNK(e->st.mode))
        read_link(p, flags, e);
    if (S_ISDIR(e->st.mode) && (flags & OS_DIR_SUBDIR))
        subdir_test(p, e);
    return 0;
}

int os_dir_prune(const char *dir, const char *pattern, int keep)
{
    os_dir_ctx *d = os_opendir_pattern(dir, pattern);
    if (d == nullptr)
        return -1;
    std::vector<std::string> names;
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
            continue;
        // Equality leaves out directories, devices and links to files, whose type carries the
        // extra link bit.
        if (e->st.type == OS_DIRENT_FILE)
            names.emplace_back(e->name);
    }
    const std::string base = os_dir_get_path(d);
    os_closedir(d);
    if (keep < 0)
        keep = 0;
    if (names.size() > static_cast<size_t>(keep)) {
        std::sort(names.begin(), names.end());
        // With 5 names and keep 2, drop is 3 and the first three in byte order go, which are the
        // oldest when the names begin with a sortable date.
        const size_t drop = names.size() - static_cast<size_t>(keep);
        for (size_t i = 0; i < drop; i++) {
            char full[PL_PATH_MAX];
            path_join(full, sizeof(full), base.c_str(), names[i].c_str());
            os_remove_path(full);
        }
    }
    return 0;
}
