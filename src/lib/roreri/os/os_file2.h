// The file object: one interface to regular files, block devices, the
// standard streams, the null, zero and random devices and extended
// attributes.  os_file_open picks an operation table by the path; every
// other call is a thin dispatcher to the slot of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct pl_err;
struct os_stat_info;

// Open flags (oflag).
#define OS_FILE_RDONLY 0x1u
#define OS_FILE_WRONLY 0x2u
#define OS_FILE_RDWR 0x4u
#define OS_FILE_CREATE 0x8u
#define OS_FILE_APPEND 0x10u
#define OS_FILE_TRUNC 0x20u
#define OS_FILE_DIRECT 0x40u
#define OS_FILE_SYNC 0x800u
#define OS_FILE_VSS 0x10000u
#define OS_FILE_TRACK_SIZE 0x20000u
#define OS_FILE_NO_PUNCH 0x40000u  // tracked writes: zero runs written, never punched
#define OS_FILE_ZZ_PATH 0x80000u
#define OS_FILE_RAW_PATH 0x200000u

// Control commands of os_file_ioctl.
enum {
    OS_FILE_GET_INFO = 0,
    OS_FILE_GET_ERR_CLASS = 1,
    OS_FILE_GET_STAT = 2,
    OS_FILE_GET_SPARSE_RANGES = 3,
    OS_FILE_CAN_TRACK_SIZE = 4,
    OS_FILE_PUNCH_HOLE = 5,
    OS_FILE_SET_TIMES = 6,
    OS_FILE_LOCK = 7,
    OS_FILE_SET_READ_TIMEOUT = 8,
    OS_FILE_SET_WRITE_TIMEOUT = 9,
    OS_FILE_RESERVED_10 = 10,
    OS_FILE_RESERVED_11 = 11,
    OS_FILE_CHMOD = 12,
    OS_FILE_CHOWN = 13,
};

// Types of os_file_info.
enum { OS_FILE_TYPE_DIR = 1, OS_FILE_TYPE_FILE = 2, OS_FILE_TYPE_STREAM = 3, OS_FILE_TYPE_BLOCK = 5 };

// Answer of OS_FILE_GET_INFO; the caller zero-fills it and passes its size.
struct os_file_info {
    uint32_t type;         // 1 directory, 2 file or other, 3 stream/virtual device, 5 block device
    int64_t size;          // bytes, 0 when unknown
    int64_t offset;        // current offset
    uint32_t sector_size;  // bytes
    char model[128];       // device identification text, empty when none
};
static_assert(sizeof(os_file_info) == 160, "os_file_info has a fixed layout");

// {seconds, nanoseconds}; OS_FILE_SET_TIMES takes three: access, modification, change.
struct os_file_time {
    int64_t sec;
    int64_t nsec;
};
// Argument of OS_FILE_PUNCH_HOLE.
struct os_file_punch {
    const void *data;
    int64_t offset;
    int64_t length;
};
// Argument of OS_FILE_LOCK; type low nibble 1 = shared, else exclusive; 0x10 = do not wait.
struct os_file_lock_arg {
    uint32_t type;
    int64_t offset;
    int64_t length;
};
// Argument of OS_FILE_CHOWN.
struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
};

// A table of operations; handles are pointer-sized words, 0 = not open.
struct os_file_ops {
    const char *name;
    uintptr_t (*init)(const char *path, uint32_t oflag);
    uintptr_t (*init_access)(const char *path, uint32_t access, uint32_t share, uint32_t creation,
                             uint32_t attributes);
    uintptr_t (*init_mode)(const char *path, int flags, int mode);
    uintptr_t (*init_zz)(const char *file, const char *type, const char *extra, uint32_t oflag);
    int (*exit)(uintptr_t h);
    int64_t (*read)(uintptr_t h, void *buf, uint32_t len);
    int64_t (*writ)(uintptr_t h, const void *buf, uint32_t len);
    int64_t (*pread)(uintptr_t h, void *buf, uint32_t len, int64_t offset);
    int64_t (*pwrit)(uintptr_t h, const void *buf, uint32_t len, int64_t offset);
    int64_t (*readv)(uintptr_t h, const struct iovec *list, int count);
    int64_t (*writv)(uintptr_t h, const struct iovec *list, int count);
    int64_t (*preadv)(uintptr_t h, const struct iovec *list, int count, int64_t offset);
    int64_t (*pwritv)(uintptr_t h, const struct iovec *list, int count, int64_t offset);
    int (*sync)(uintptr_t h);
    int (*truncate)(uintptr_t h, int64_t length);
    int64_t (*seek)(uintptr_t h, int64_t offset, int whence);
    int64_t (*offset)(uintptr_t h);
    int64_t (*size)(uintptr_t h);
    int (*ioctl)(uintptr_t h, int cmd, void *arg, uint32_t arg_size);
};

// The pwrit slot type, as handed to os_file_pwrit_sparse.
typedef int64_t (*os_file_pwrit_fn)(uintptr_t h, const void *buf, uint32_t len, int64_t offset);

// One open object.
struct os_file_ctx {
    uintptr_t handle;          // what the table's open slot returned
    const os_file_ops *ops;    // table chosen for the path
    char *path;                // normalised path; a zz path whole, NULs included
    size_t path_len;           // bytes of path (a zz path holds NULs)
    int64_t tracked_end;       // size tracking: size at open or last truncation, raised by writes
    uint8_t delete_on_close;   // remove the path (or the attribute) at close
    uint8_t track_size;        // size tracking is on
    uint8_t punch_zero;        // zero runs that may hold old data are punched
    uint8_t track_regular;     // tracked object is a regular file (zero runs past the end may stay holes)
    uint32_t oflag;            // flags the object was opened with
};

// A path matcher: takes the normalised path, returns a table or NULL.
struct os_file_matcher {
    const char *name;  // not read
    const os_file_ops *(*match)(const char *path);
};

// Opening and closing.
os_file_ctx *os_file_open(const char *path, uint32_t oflag);
// 1 when the table's exit succeeded and, for a tracked object, the final
// length and the sync did too (a sync that the object does not support,
// EINVAL, is no failure); 0 with errno otherwise.  The object is freed.
int os_file_close(os_file_ctx *file);
int os_file_ops_register(const os_file_matcher *matcher);  // 0, or -1 when all 4 places are taken
// Normalised path of a text (into out, 4096 bytes) as the opens see it; returns out.
char *os_file_path_normalize(const char *path, uint32_t oflag, char *out, size_t size);
// Table that a normalised path selects.
const os_file_ops *os_file_ops_find(const char *path);

// Dispatchers.
int64_t os_file_read(os_file_ctx *file, void *buf, uint32_t len);
int64_t os_file_write(os_file_ctx *file, const void *buf, uint32_t len);
int64_t os_file_pread(os_file_ctx *file, void *buf, uint32_t len, int64_t offset);
int64_t os_file_pwrit(os_file_ctx *file, const void *buf, uint32_t len, int64_t offset);
int64_t os_file_readv(os_file_ctx *file, const struct iovec *list, int count);
int64_t os_file_writv(os_file_ctx *file, const struct iovec *list, int count);
int64_t os_file_preadv(os_file_ctx *file, const struct iovec *list, int count, int64_t offset);
int64_t os_file_pwritv(os_file_ctx *file, const struct iovec *list, int count, int64_t offset);
int os_file_fsync(os_file_ctx *file);
int os_file_ftruncate(os_file_ctx *file, int64_t length);
// The length a written file ends with: os_file_ftruncate, except that a
// growth refused by a file-size limit (EFBIG) writes the zeros instead, up
// to where the limit stops them, so the file keeps what a plain copy would
// have kept.  1 when the file has the length, else 0 with errno.
int os_file_set_end(os_file_ctx *file, int64_t length);
int64_t os_file_seek(os_file_ctx *file, int64_t offset, int whence);
int64_t os_file_offset(os_file_ctx *file);
int64_t os_file_size(os_file_ctx *file);
int os_file_ioctl(os_file_ctx *file, int cmd, void *arg, uint32_t arg_size);  // NULL file: 0

// Command wrappers (the os_file_ioctl result).
int os_file_stat(os_file_ctx *file, os_stat_info *info);
int os_file_set_times(os_file_ctx *file, const os_file_time times[3]);
int os_file_lock(os_file_ctx *file, uint32_t type, int64_t offset, int64_t length);
int os_file_chmod(os_file_ctx *file, uint32_t mode);
int os_file_chown(os_file_ctx *file, uint32_t uid, uint32_t gid);
int os_file_get_sparse_ranges(os_file_ctx *file, void *out);
int os_file_can_track_size(os_file_ctx *file);
int os_file_punch_hole(os_file_ctx *file, const void *data, int64_t offset, int64_t length);
int os_file_read_write_timeout(os_file_ctx *file, int is_read, int ms);
int os_file_read_timeout(os_file_ctx *file, int ms);
int os_file_write_timeout(os_file_ctx *file, int ms);
int os_file_reserved_10(os_file_ctx *file, int32_t a, int32_t b);
int os_file_reserved_11(os_file_ctx *file, uintptr_t value);
int os_file_get_info_path(const char *path, os_file_info *info);

// Path kinds: 0 plain (one item), 1 "S", 2 "A", 3 "X", -1 otherwise.
int os_file_zz_type(const char *path);

// Accessors.
int os_file_get_fd(const os_file_ctx *file);
uintptr_t os_file_get_handle(const os_file_ctx *file);
const char *os_file_get_path(const os_file_ctx *file);
int os_file_set_delete_on_close(os_file_ctx *file, int flag);

// Errors.
int os_file_last_vperror(os_file_ctx *file, pl_err *errp);
int32_t os_last_verr();
// 0 none, 1 medium error, 2 device gone, 3 other; kind 1 = a Windows system code.
int os_file_err_class(int kind, int code);

// Tracked sparse write (used by os_file_pwrit while size tracking is on):
// all-zero 64 KiB pieces are left out where nothing was ever written and
// punched (or, when punching fails, written) elsewhere.  The count of bytes
// done contiguously from the start, or -1.
int64_t os_file_pwrit_sparse(os_file_ctx *file, int punch, os_file_pwrit_fn slot, uintptr_t h,
                             const void *buf, uint32_t len, int64_t offset);

// Further opens (no size tracking): from portable flags with a permission
// mode, and from the arguments of a Windows-style create call.
os_file_ctx *os_file_open_mode(const char *path, uint32_t pl_flags, int mode);
os_file_ctx *os_file_open_access(const char *path, uint32_t access, uint32_t share, void *security,
                                 uint32_t creation, uint32_t attributes);
