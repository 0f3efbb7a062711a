// The "file" table: regular files and block devices.
#include "roreri/os/posix/os_file2.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file_flag.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Descriptor 0 is valid, so handles are shifted by one and 0 is left to mean "no file".
inline int fd_of(uintptr_t file) { return (int)(file - 1); }

// Serves as both the length and the alignment of the probe buffer, so the reads also suit direct
// I/O.
constexpr int64_t PROBE_BLOCK = 4096;
constexpr int64_t PROBE_MAX_GOOD = 102401;
// Bounds the doubling in os_local_file_probe_size: the largest offset tried is 2^62, and p never
// overflows.
constexpr int64_t PROBE_LIMIT = (int64_t)1 << 62;

// Only objects that seek are probed: reading a FIFO or a socket would eat
// data that belongs to the caller.
bool probe_allowed(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
    return lseek(fd, 0, SEEK_CUR) >= 0;
}

// A short read counts as a failure, so a partial last block is not taken as readable. The shared
// file position moves, and the callers put it back.
bool read_full_at(int fd, void *buf, int64_t pos) {
    if (lseek(fd, pos, SEEK_SET) < 0) return false;
    return read(fd, buf, PROBE_BLOCK) == PROBE_BLOCK;
}

// t[0] is the access time and t[1] the modification time; a seconds value of 0 means "leave this
// one alone". Returns 1 or 0.
int set_times(int fd, const os_file_time *t) {
    struct timespec ts[2];
    ts[0].tv_sec = t[0].sec;
    ts[0].tv_nsec = t[0].sec ? t[0].nsec : UTIME_OMIT;
    ts[1].tv_sec = t[1].sec;
    ts[1].tv_nsec = t[1].sec ? t[1].nsec : UTIME_OMIT;
    if (futimens(fd, ts) == 0) return 1;
    // Fallback at microsecond precision; futimes cannot leave a time unchanged,
    // so an omitted time keeps its current value.
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    struct timeval tv[2];
    tv[0].tv_sec = t[0].sec ? t[0].sec : st.st_atim.tv_sec;
    // timeval counts microseconds: 2500 ns becomes 2.
    tv[0].tv_usec = (t[0].sec ? t[0].nsec : st.st_atim.tv_nsec) / 1000;
    tv[1].tv_sec = t[1].sec ? t[1].sec : st.st_mtim.tv_sec;
    tv[1].tv_usec = (t[1].sec ? t[1].nsec : st.st_mtim.tv_nsec) / 1000;
    return futimes(fd, tv) == 0 ? 1 : 0;
}

// Pipes, FIFOs, sockets and the character devices that do not seek
// (terminals) are streams: no size, no position, data in order.
bool is_stream(int fd, const struct stat &st) {
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    return S_ISCHR(st.st_mode) && lseek(fd, 0, SEEK_CUR) < 0;
}

bool fd_is_stream(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && is_stream(fd, st);
}

int get_info(int fd, os_file_info *info) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    // Streams are answered before anything below can seek or probe them.
    if (is_stream(fd, st)) {
        info->type = OS_FILE_TYPE_STREAM;
        info->sector_size = 512;
        info->size = 0;
        info->offset = 0;
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_size = 512;
    } else if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ss = 0;
        if (ioctl(fd, BLKSSZGET, &ss) == 0) info->sector_size = (uint32_t)ss;
    } else {
        info->type = OS_FILE_TYPE_FILE;
        // Zero sends the file to the probe below.
        info->sector_size = 0;
    }
    if (info->sector_size == 0) {
        // The probes take a handle, so the descriptor is shifted by one again. An object too short
        // for a 512-byte read gives 0 and ends up with 512.
        int64_t s = os_local_file_probe_sector((uintptr_t)fd + 1);
        info->sector_size = s > 0 ? (uint32_t)s : 512;
    }
    int64_t size = st.st_size;
    // A block device reports st_size 0, as do many /proc files, so a zero is checked by the slower
    // route; a failure there is shown as size 0.
    if (size == 0) size = os_local_file_size((uintptr_t)fd + 1);
    info->size = size < 0 ? 0 : size;
    info->offset = lseek(fd, 0, SEEK_CUR);
    return 1;
}

// A FIFO opened without blocking has no peer yet: its reader sees the end at
// once (a copy of nothing that reports success) and its writer fails.  So a
// FIFO is opened as a plain open does, waiting for the other end.
bool is_fifo(const char *path) {
    struct stat st;
    // A path that does not exist yet is no FIFO, so a file about to be created is opened with
    // O_NONBLOCK.
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// FIFOs and character devices (terminals, serial lines, whose open must not
// wait for a carrier) read and write blocking once open, so that "no data
// yet" is never taken for an error or for the end.  Regular files and block
// devices never block anyway.
void make_blocking(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
    int fl = fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is taken out; the other status flags, such as O_APPEND, must survive.
    if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

int open_local(const char *path, int flags, int mode) {
    int fd = open(path, flags, mode);
    // Runs on success only, so errno from a failed open reaches os_local_file_init unchanged.
    if (fd >= 0) make_blocking(fd);
    return fd;
}

}  // namespace

uintptr_t os_local_file_init(const char *path, uint32_t oflag) {
    PAL_CHK_ASSERT(path, 0);
    int flags = O_RDONLY;
    // The access flags are tested in this order: read-only wins when several are set, and it is
    // also the default when none is.
    if (oflag & OS_FILE_RDONLY)
        flags = O_RDONLY;
    else if (oflag & OS_FILE_WRONLY)
        flags = O_WRONLY;
    else if (oflag & OS_FILE_RDWR)
        flags = O_RDWR;
    int mode = 0;
    if (oflag & OS_FILE_CREATE) {
        flags |= O_CREAT;
        mode = 0644;
    }
    if (oflag & OS_FILE_APPEND) flags |= O_APPEND;
    if (oflag & OS_FILE_TRUNC) flags |= O_TRUNC;
    if (oflag & OS_FILE_SYNC) flags |= O_SYNC;
    if (oflag & OS_FILE_DIRECT) flags |= O_DIRECT;
    flags |= O_LARGEFILE | O_CLOEXEC;
    if (!is_fifo(path)) flags |= O_NONBLOCK;
    int fd = open_local(path, flags, mode);
    if (fd >= 0) return (uintptr_t)fd + 1;
    // Retrying is pointless without permission. For other errors on a creating open, a missing
    // parent directory is the likely cause, so the parents are made and the open is repeated once.
    // errno must be read before os_mkdirs_parent, which may change it.
    if (!(oflag & OS_FILE_CREATE) || errno == EPERM || errno == EACCES) return 0;
    os_mkdirs_parent(path);
    fd = open_local(path, flags, mode);
    return fd >= 0 ? (uintptr_t)fd + 1 : 0;
}

uintptr_t os_local_file_init_access(const char *path, uint32_t access, uint32_t share, uint32_t creation,
                                    uint32_t attributes) {
    (void)share;
    (void)attributes;
    PAL_CHK_ASSERT(path, 0);
    struct stat st;
    // Creation 1 asks for a new file, so an existing path is refused with EEXIST. The other modes
    // are left to win_access_2_pf; share and attributes have no effect.
    if (creation == 1 && stat(path, &st) == 0) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, win_access_2_pf(access, creation));
}

uintptr_t os_local_file_init_mode(const char *path, int flags, int mode) {
    PAL_CHK_ASSERT(path, 0);
    // Takes the system's own open flags: unlike os_local_file_init it adds only O_CLOEXEC, makes
    // no parent directories and does not switch the descriptor to blocking.
    int fd = open(path, flags | O_CLOEXEC, mode);
    return fd >= 0 ? (uintptr_t)fd + 1 : 0;
}

int os_local_file_exit(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    return close(fd_of(file)) == 0 ? 1 : 0;
}

int64_t os_local_file_read(uintptr_t file, void *data, uint32_t len) {
    PAL_CHK_ASSERT(file && data, -1);
    // May return fewer bytes than len, and 0 at the end; callers have to loop if they need all of
    // them.
    return read(fd_of(file), data, len);
}

// A direct-I/O descriptor refuses a transfer whose length or offset is not
// aligned (the last, partial block of a copy): direct I/O is switched off
// for it and the transfer made again.  True when it was switched off.
static bool direct_off_for_tail(int fd, uint32_t len, int64_t offset) {
    // A negative offset means the position is unknown and only the length is judged. 1000 bytes
    // (1000 % 512 = 488) pass this test; 1024 bytes at offset 512 do not, since alignment to 512
    // cannot explain that EINVAL. errno must still be that of the failed transfer.
    if (errno != EINVAL || (len % 512 == 0 && (offset < 0 || offset % 512 == 0))) return false;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || !(fl & O_DIRECT)) return false;
    // The change lasts: later transfers on this descriptor go through the page cache too.
    if (fcntl(fd, F_SETFL, fl & ~O_DIRECT) != 0) return false;
    errno = 0;
    return true;
}

int64_t os_local_file_writ(uintptr_t file, const void *data, uint32_t len) {
    PAL_CHK_ASSERT(file && data, -1);
    int64_t n = write(fd_of(file), data, len);
    // The refused write moved nothing, so the same bytes can be sent again from the start.
    if (n < 0 && direct_off_for_tail(fd_of(file), len, -1)) n = write(fd_of(file), data, len);
    return n;
}

// A stream has no positions: its transfers go on in order, whatever offset
// they are given (as the standard streams' tables do).
int64_t os_local_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset) {
    PAL_CHK_ASSERT(file && data, -1);
    int64_t n = pread(fd_of(file), data, len, offset);
    // ESPIPE is the answer of pread on an object that cannot seek.
    if (n < 0 && errno == ESPIPE) n = read(fd_of(file), data, len);
    return n;
}

int64_t os_local_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset) {
    PAL_CHK_ASSERT(file && data, -1);
    int64_t n = pwrite(fd_of(file), data, len, offset);
    // Returns at once, so that the direct I/O test below only sees an errno left by pwrite.
    if (n < 0 && errno == ESPIPE) return write(fd_of(file), data, len);
    if (n < 0 && direct_off_for_tail(fd_of(file), len, offset)) n = pwrite(fd_of(file), data, len, offset);
    return n;
}

int64_t os_local_file_readv(uintptr_t file, const struct iovec *list, int size) {
    PAL_CHK_ASSERT(file && list && size, -1);
    return readv(fd_of(file), list, size);
}

int64_t os_local_file_writv(uintptr_t file, const struct iovec *list, int size) {
    PAL_CHK_ASSERT(file && list && size, -1);
    return writev(fd_of(file), list, size);
}

// The positional vector calls of the system leave the shared offset alone.
int64_t os_local_file_preadv(uintptr_t file, const struct iovec *list, int size, int64_t offset) {
    PAL_CHK_ASSERT(file && list && size, -1);
    // Only tests that the object can seek; the position itself is not used. A stream therefore
    // gets -1 here, whereas os_local_file_pread falls back to reading in order.
    int64_t current = lseek(fd_of(file), 0, SEEK_CUR);
    PAL_CHK_ASSERT(current >= 0, -1);
    return preadv(fd_of(file), list, size, offset);
}

int64_t os_local_file_pwritv(uintptr_t file, const struct iovec *list, int size, int64_t offset) {
    PAL_CHK_ASSERT(file && list && size, -1);
    // Same test as in os_local_file_preadv: streams are refused, not written in order.
    int64_t current = lseek(fd_of(file), 0, SEEK_CUR);
    PAL_CHK_ASSERT(current >= 0, -1);
    return pwritev(fd_of(file), list, size, offset);
}

int os_local_file_sync(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    return fsync(fd_of(file)) == 0 ? 1 : 0;
}

int os_local_file_truncate(uintptr_t file, int64_t length) {
    PAL_CHK_ASSERT(file, 0);
    return ftruncate(fd_of(file), length) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(uintptr_t file, int64_t offset, int whence) {
    PAL_CHK_ASSERT(file, -1);
    return lseek(fd_of(file), offset, whence);
}

int64_t os_local_file_offset(uintptr_t file) {
    PAL_CHK_ASSERT(file, -1);
    // Gives -1 for an object that does not seek.
    return lseek(fd_of(file), 0, SEEK_CUR);
}

// Goes from cheap to costly: seek to the end, then the block device ioctls, then st_size, then
// probing by reads. An empty regular file passes through all the steps that apply to it and still
// yields 0.
int64_t os_local_file_size(uintptr_t file) {
    PAL_CHK_ASSERT(file, -1);
    int fd = fd_of(file);
    int64_t cur = lseek(fd, 0, SEEK_CUR);
    if (cur >= 0) {
        int64_t end = lseek(fd, 0, SEEK_END);
        // The position is shared with the caller's reads and writes, so it is put back before the
        // result is looked at.
        lseek(fd, cur, SEEK_SET);
        // 0 may mean "empty" or "unknown", so it is not accepted yet.
        if (end != 0 && end != -1) return end;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return (int64_t)bytes;
        unsigned long sectors = 0;
        // This older call counts 512-byte sectors: 2048 gives 1048576 bytes.
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0) return (int64_t)((uint64_t)sectors * 512u);
        return 0;
    }
    if (st.st_size != 0) return st.st_size;
    return os_local_file_probe_size(file);
}

// Doubles the offset until a block cannot be read, then halves the gap between the last good and
// the first bad offset. With 20480 readable bytes, 4096, 8192 and 16384 succeed and 32768 fails;
// the search then tries 24576 (bad), 16384 (good) and 20480 (bad) and returns 20480.
int64_t os_local_file_probe_size(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    int fd = fd_of(file);
    if (!probe_allowed(fd)) return 0;
    // The probe moves the shared position until the end of the function, so nothing else may use
    // this descriptor's position meanwhile.
    int64_t noted = lseek(fd, 0, SEEK_CUR);
    char *buf = (char *)os_malloc_align(PROBE_BLOCK, PROBE_BLOCK);
    if (!buf) return 0;
    int64_t good = 0, p = PROBE_BLOCK, reads = 0, lo = 0;
    bool endless = false;
    while (read_full_at(fd, buf, p)) {
        good = p;
        // Still readable at this point means no end can be found; such an object is reported as
        // size 0.
        if (++reads >= PROBE_MAX_GOOD || p > PROBE_LIMIT / 2) {
            endless = true;
            break;
        }
        p *= 2;
    }
    if (!endless) {
        lo = good;
        int64_t hi = p;
        while (lo <= hi) {
            // Halves the sum and rounds down to a whole block in one step: 16384 + 20480 = 36864,
            // 36864 / 8192 = 4, and 4 * 4096 = 16384.
            int64_t mid = ((lo + hi) / 8192) * PROBE_BLOCK;
            if (read_full_at(fd, buf, mid)) {
                // lo moves past the block just read, so it ends up as the end of the readable data
                // and not as the start of its last block.
                lo = mid + PROBE_BLOCK;
            } else {
                // Not even the first block is readable; going on would make hi negative.
                if (mid == 0) break;
                hi = mid - PROBE_BLOCK;
            }
        }
        if (read_full_at(fd, buf, lo)) lo += PROBE_BLOCK;
    }
    lseek(fd, noted, SEEK_SET);
    os_free_align(buf);
    return endless ? 0 : lo;
}

int64_t os_local_file_probe_sector(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    int fd = fd_of(file);
    if (!probe_allowed(fd)) return 0;
    int64_t noted = lseek(fd, 0, SEEK_CUR);
    // Aligned, so that the probe also works on objects opened for direct I/O.
    char *buf = (char *)os_malloc_align(PROBE_BLOCK, PROBE_BLOCK);
    if (!buf) return 0;
    int64_t found = 0;
    if (lseek(fd, 0, SEEK_SET) == 0) {
        // A size the device refuses leaves the position at 0, so the next larger one is again read
        // from the start.
        for (int64_t n = 512; n <= PROBE_BLOCK; n *= 2) {
            if (read(fd, buf, n) == n) {
                found = n;
                break;
            }
        }
    }
    lseek(fd, noted, SEEK_SET);
    os_free_align(buf);
    return found;
}

// Returns 1 on success and 0 on failure. The type behind arg depends on cmd, and arg_size is not
// checked, so caller and case must agree on the structure.
int os_local_file_ioctl(uintptr_t file, int cmd, void *arg, uint32_t arg_size) {
    (void)arg_size;
    PAL_CHK_ASSERT(file, 0);
    int fd = fd_of(file);
    switch (cmd) {
    case OS_FILE_GET_INFO:
        if (!arg) return 0;
        return get_info(fd, (os_file_info *)arg);
    // Classifies the current errno, so it has to be asked right after the failing call.
    case OS_FILE_GET_ERR_CLASS:
        if (!arg) return 0;
        *(uint32_t *)arg = (uint32_t)os_file_err_class(2, errno);
        return 1;
    case OS_FILE_GET_STAT: {
        struct stat st;
        if (!arg || fstat(fd, &st) != 0) return 0;
        os_stat_2_info(&st, (os_stat_info *)arg);
        return 1;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        PAL_ERR("OS_FILE_GET_SPARSE_RANGES not imp!");
        return 0;
    case OS_FILE_CAN_TRACK_SIZE:
        // The size of a stream cannot be followed, so only streams answer 0.
        return fd_is_stream(fd) ? 0 : 1;
    case OS_FILE_PUNCH_HOLE: {
        if (!arg) return 0;
        const os_file_punch *p = (const os_file_punch *)arg;
        // Linux accepts PUNCH_HOLE only together with KEEP_SIZE; the range then reads as zeros and
        // the file length stays.
        return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p->offset, p->length) == 0 ? 1 : 0;
    }
    case OS_FILE_SET_TIMES:
        if (!arg) return 0;
        return set_times(fd, (const os_file_time *)arg);
    case OS_FILE_LOCK: {
        if (!arg) return 0;
        const os_file_lock_arg *l = (const os_file_lock_arg *)arg;
        return os_file_lock_range(fd, l->type, l->offset, l->length) == 0 ? 1 : 0;
    }
    // Accepted without effect, so that callers can set timeouts without knowing which table they
    // use.
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 1;
    case OS_FILE_CHMOD:
        // Here arg is the mode itself and not a pointer, which is why it is not tested for null: 0
        // is a valid mode.
        return fchmod(fd, (mode_t)(uintptr_t)arg) == 0 ? 1 : 0;
    case OS_FILE_CHOWN: {
        if (!arg) return 0;
        const os_file_owner *o = (const os_file_owner *)arg;
        return fchown(fd, o->uid, o->gid) == 0 ? 1 : 0;
    }
    default:
        errno = EPERM;
        return 0;
    }
}

// The entries must keep the order in which os_file_ops declares its members, as C++ requires of
// designated initializers. init_zz is null, so this table has nothing to call there.
const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .init_access = os_local_file_init_access,
    .init_mode = os_local_file_init_mode,
    .init_zz = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
