// File metadata, links, locks and the recreation of paths.
#include "roreri/os/os_file.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "roreri/comm/verr.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_file_xattr.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_zz.h"

namespace {

// Wraps the system's file calls and converts metadata to and from the project's own structures.
// What stat reads goes through os_stat_2_info; in the other direction an os_file_attr is applied
// to a path by os_set_file_lstat or to an open file by os_file_set_attr. os_create_zz and
// os_file_delete first split a name of several parts, then pass a plain path to
// os_create_file_or_dir or os_remove and an attribute name to the extended-attribute calls. For
// times set by path, a seconds value of 0 leaves that time as it is. Range locks share one helper
// that repeats interrupted calls.
int set_path_times(const char *path, const os_file_time *t, int flags) {
    struct timespec ts[2];
    ts[0].tv_sec = t[0].sec;
    ts[0].tv_nsec = t[0].sec ? t[0].nsec : UTIME_OMIT;
    ts[1].tv_sec = t[1].sec;
    ts[1].tv_nsec = t[1].sec ? t[1].nsec : UTIME_OMIT;
    return utimensat(AT_FDCWD, path, ts, flags);
}

// stdio mode with close-on-exec; NULL when the mode text is too long.
const char *cloexec_mode(const char *mode, char *buf, size_t size) {
    // A missing mode means reading; "rb" becomes "rbe", and a mode that already holds "e" stays as
    // it is.
    if (!mode) mode = "r";
    if (str_safecopy(buf, size, mode) != 0) return nullptr;
    if (!strchr(buf, 'e') && str_safecat(buf, size, "e") != 0) return nullptr;
    return buf;
}

}  // namespace

void os_stat_2_info(const struct stat *st, os_stat_info *info) {
    memset(info, 0, sizeof(*info));
    // Anything but a directory counts as 2 here, devices included; a symbolic link seen through
    // lstat gives 0x102.
    info->type = S_ISDIR(st->st_mode) ? 1 : 2;
    if (S_ISLNK(st->st_mode)) info->type |= 0x100;
    info->mode = st->st_mode;
    info->uid = st->st_uid;
    info->gid = st->st_gid;
    info->size = st->st_size;
    info->atime_sec = st->st_atim.tv_sec;
    info->atime_nsec = (uint32_t)st->st_atim.tv_nsec;
    info->mtime_sec = st->st_mtim.tv_sec;
    info->mtime_nsec = (uint32_t)st->st_mtim.tv_nsec;
    info->ctime_sec = st->st_ctim.tv_sec;
    info->ctime_nsec = (uint32_t)st->st_ctim.tv_nsec;
    info->nlink = st->st_nlink;
    info->dev = st->st_dev;
    info->rdev = st->st_rdev;
    info->ino = st->st_ino;
    info->blksize = st->st_blksize;
    info->blocks = st->st_blocks;
}

void os_info_2_stat(const os_stat_info *info, struct stat *st) {
    memset(st, 0, sizeof(*st));
    // With bit 0x800 the stored mode is not used: the low byte alone picks a directory or a
    // regular file, so type 0x801 gives a directory with 0775.
    if (info->type & 0x800)
        st->st_mode = ((info->type & 0xff) == 1 ? S_IFDIR : S_IFREG) | 0775;
    else
        st->st_mode = info->mode;
    st->st_uid = info->uid;
    st->st_gid = info->gid;
    st->st_size = info->size;
    st->st_atim.tv_sec = info->atime_sec;
    st->st_atim.tv_nsec = info->atime_nsec;
    st->st_mtim.tv_sec = info->mtime_sec;
    st->st_mtim.tv_nsec = info->mtime_nsec;
    st->st_ctim.tv_sec = info->ctime_sec;
    st->st_ctim.tv_nsec = info->ctime_nsec;
    st->st_nlink = info->nlink;
    st->st_dev = info->dev;
    st->st_rdev = info->rdev;
    st->st_ino = info->ino;
    st->st_blksize = info->blksize;
    st->st_blocks = info->blocks;
}

void os_statvfs_info_2_os(const os_statvfs_info *info, struct statvfs *out) {
    memset(out, 0, sizeof(*out));
    out->f_bsize = info->bsize;
    out->f_frsize = info->frsize;
    out->f_blocks = info->blocks;
    out->f_bfree = info->bfree;
    out->f_bavail = info->bavail;
    out->f_files = info->files;
    out->f_ffree = info->ffree;
    out->f_favail = info->favail;
    out->f_fsid = info->fsid;
    out->f_flag = info->flag;
    out->f_namemax = info->namemax;
}

int os_stat(const char *path, os_stat_info *info) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    os_stat_2_info(&st, info);
    return 0;
}

int os_lstat(const char *path, os_stat_info *info) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return -1;
    os_stat_2_info(&st, info);
    return 0;
}

// Inode numbers repeat between file systems, so the device must match too. stat follows links, so
// a link and its target are the same file; a path that cannot be examined gives 0.
int os_is_same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev ? 1 : 0;
}

char *os_realpath(const char *path, char *out, size_t size) {
    char buf[PATH_MAX];
    // realpath needs an existing path; on failure, or when the result does not fit, out becomes
    // empty, so it must have room for at least one byte.
    if (!path || !realpath(path, buf) || str_safecopy(out, size, buf) != 0) out[0] = 0;
    return out;
}

char *os_realpath_max(const char *path, char *out) { return os_realpath(path, out, 4096); }

int os_readlink_or_path(const char *path, char *out, size_t size) {
    // os_readlink_abs fails for anything that is not a link, and the path itself is then the
    // answer; one link is followed, not a chain.
    if (os_readlink_abs(path, out, size) != 0) str_safecopy(out, size, path);
    return 0;
}

int os_rename(const char *old_path, const char *new_path) { return rename(old_path, new_path); }

int os_rename_ex(const char *old_path, const char *new_path, int overwrite) {
    if (!overwrite && os_is_file(new_path) != -1) {
        errno = EEXIST;
        return -1;
    }
    return rename(old_path, new_path);
}

int os_link(const char *target, const char *name) { return link(target, name); }
int os_symlink(const char *target, const char *name) { return symlink(target, name); }
int os_unlink(const char *path) { return unlink(path); }
int os_mknod(const char *path, uint32_t mode, uint64_t dev) { return mknod(path, mode, (dev_t)dev); }
int os_mkfifo(const char *path, uint32_t mode) { return mkfifo(path, mode); }
int os_truncate(const char *path, int64_t length) { return truncate(path, length); }
int os_remove(const char *path) { return remove(path); }
int os_remove_path(const char *path) { return remove(path); }
int os_file_remove(const char *path) { return remove(path); }

int os_file_delete(const char *path, int plain) {
    if (plain) return os_remove(path);
    const char *items[3] = {nullptr, nullptr, nullptr};
    int n = path ? str_split_zz(path, items, 3, nullptr) : -1;
    if (n <= 0) {
        os_verr_set(-2);
        return -1;
    }
    if (n == 1) return os_remove(items[0]);
    // A second part "X" selects an extended attribute of the first part, named by the third; the
    // file itself stays.
    if (strcmp(items[1], "X") == 0) return os_lremovexattr(items[0], n > 2 ? items[2] : "");
    os_verr_set(-37);
    return -1;
}

int os_remove_ex(const char *path, int plain) { return plain ? os_remove(path) : os_remove_zz(path); }

int os_remove_zz(const char *path) { return os_file_delete(path, 0); }

int os_chmod(const char *path, uint32_t mode) { return chmod(path, mode); }
int os_lchmod(const char *path, uint32_t mode) { return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); }
int os_chown(const char *path, uint32_t uid, uint32_t gid) { return chown(path, uid, gid); }
int os_lchown(const char *path, uint32_t uid, uint32_t gid) { return lchown(path, uid, gid); }
uint32_t os_umask(uint32_t mask) { return umask(mask); }

int os_utime(const char *path, const os_file_time times[3]) { return set_path_times(path, times, 0); }

int os_lutime(const char *path, const os_file_time times[3]) {
    return set_path_times(path, times, AT_SYMLINK_NOFOLLOW);
}

// Goes on after a failed owner or mode so that the remaining attributes are still applied, yet
// returns -1 at the end. The owner comes before the mode because a change of owner can clear the
// set-user-ID and set-group-ID bits.
int os_set_file_lstat(const char *path, const os_file_attr *attr) {
    char shown[8192];
    bool failed = false;
    uint32_t mode = (attr->flags & 0x800) ? attr->alt_mode : attr->mode;
    if (lchown(path, attr->uid, attr->gid) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "lchown [%s] uid=%u gid=%u err: ", os_path_log(path, shown), attr->uid,
                attr->gid);
        failed = true;
        // Without the intended owner these bits would grant the rights of the wrong account, so
        // 04755 is applied as 0755.
        mode &= ~(uint32_t)(04000 | 02000);
    }
    if (os_lchmod(path, mode) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "lchmod [%s] mode=0%o err: ", os_path_log(path, shown), mode);
        failed = true;
    }
    os_file_time t[3] = {{attr->atime, 0}, {attr->mtime, 0}, {0, 0}};
    if (os_lutime(path, t) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "lutime [%s] err: ", os_path_log(path, shown));
        return -1;
    }
    return failed ? -1 : 0;
}

int os_file_set_attr(os_file_ctx *file, const os_file_attr *attr) {
    uint32_t mode = (attr->flags & 0x800) ? attr->alt_mode : attr->mode;
    // Owner first: a change of owner clears the set-user-ID bits.
    int owner = os_file_chown(file, attr->uid, attr->gid);
    os_file_chmod(file, mode);
    os_file_time t[3] = {{attr->atime, 0}, {attr->mtime, 0}, {0, 0}};
    int times = os_file_set_times(file, t);
    return (owner == 1 && times == 1) ? 0 : -1;
}

int os_symlink_attr(const char *target, const char *path, const os_file_attr *attr) {
    int r = symlink(target, path);
    // The attributes go to the link itself, and a failure there does not change the result,
    // because the link has been made.
    if (r == 0 && attr) os_set_file_lstat(path, attr);
    return r;
}

int os_create_file_or_dir(const char *path, const os_file_attr *attr) {
    // The mask keeps the link bit, so 0x1 is a directory while 0x101, a link to one, goes on to
    // the branch below.
    if ((attr->flags & 0x1ff) == 1) {
        if (os_mkdirs(path) != 0) return -1;
        return os_set_file_lstat(path, attr);
    }
    if (attr->flags & 0x100) {
        if (attr->flags & 0x200) {
            char a[8192], b[8192];
            PAL_ERR("os_create_junction [%s]->[%s] error: not supported", os_path_log(path, a),
                    os_path_log(attr->link_target ? attr->link_target : "", b));
            os_verr_set(-37);
            return -1;
        }
        // symlink fails when the name exists, so an empty directory, a file or an old link is
        // cleared first; a directory with contents stays and makes symlink fail.
        if (rmdir(path) != 0) remove(path);
        return os_symlink_attr(attr->link_target, path, attr) == 0 ? 0 : -1;
    }
    os_file_ctx *f = os_file_open(path, 0x4002A);
    if (!f) return -1;
    int r = os_file_set_attr(f, attr);
    os_file_close(f);
    return r;
}

int os_create_zz(const char *path, const os_file_attr *attr) {
    const char *items[3] = {nullptr, nullptr, nullptr};
    int n = path ? str_split_zz(path, items, 3, nullptr) : -1;
    if (n == 1) return os_create_file_or_dir(items[0], attr);
    if (n == 3 && strcmp(items[1], "X") == 0) return os_lsetxattr(items[0], items[2], "", 0, 0);
    if (n >= 2 && strcmp(items[1], "S") == 0) {
        os_verr_set(-37);
        return -1;
    }
    os_verr_set(-2);
    return -1;
}

namespace {
// The range counts from the start of the file, and a length of 0 reaches to its end, however far
// it grows. These locks belong to the process: they do not hold off its own threads, and closing
// any descriptor of the file drops them.
int lock_call(int fd, int cmd, short type, int64_t offset, int64_t length) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    int r;
    // A waiting F_SETLKW fails with EINTR when a signal handler interrupts it, so it is repeated;
    // a conflict under F_SETLK ends the loop with -1.
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}
}  // namespace

int os_file_lock_range(int fd, uint32_t type, int64_t offset, int64_t length) {
    // Type 0x11 asks for a shared lock without waiting, type 2 for an exclusive one that waits
    // until the range is free.
    short t = (type & 0xf) == 1 ? F_RDLCK : F_WRLCK;
    return lock_call(fd, (type & 0x10) ? F_SETLK : F_SETLKW, t, offset, length);
}

int os_file_unlock_range(int fd, uint32_t type, int64_t offset, int64_t length) {
    (void)type;
    return lock_call(fd, F_SETLKW, F_UNLCK, offset, length);
}

int os_access(const char *path, int mode) { return access(path, mode); }
int os_chdir(const char *path) { return chdir(path); }
char *os_getcwd(char *buf, size_t size) { return getcwd(buf, size); }

FILE *os_fopen(const char *path, const char *mode) {
    char m[32];
    if (!path || !cloexec_mode(mode, m, sizeof(m))) return nullptr;
    return fopen(path, m);
}

FILE *os_fsopen(const char *path, const char *mode, int share) {
    (void)share;
    return os_fopen(path, mode);
}

int os_get_exist_parent(const char *path, char *out, size_t size) {
    char buf[4096];
    if (!path || str_safecopy(buf, sizeof(buf), path) != 0) {
        if (out && size) out[0] = 0;
        return -1;
    }
    path_del_sep_tail(buf);
    // Climbs only while the path is missing: with "/a" alone present, "/a/b/c" becomes "/a/b" and
    // then "/a". Any other error, such as a denied search, stops with the text reached.
    while (buf[0] && access(buf, F_OK) != 0 && errno == ENOENT) {
        size_t before = strlen(buf);
        path_cut_name(buf);
        // A relative path whose first component is missing cannot be cut
        // further: nothing of it exists, so the answer is the empty text.
        if (strlen(buf) == before) buf[0] = 0;
    }
    // An absolute path cut down to nothing answers with the root, which always exists.
    if (!buf[0]) {
        str_safecopy(out, size, path[0] == '/' || path[0] == '\\' ? "/" : "");
        return 0;
    }
    str_safecopy(out, size, buf);
    return 0;
}
