// The file object: table choice, opening and closing, size tracking and the
// dispatchers.
#include "roreri/os/os_file2.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file_flag.h"
#include "roreri/os/os_file_xattr.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/os_dev_info.h"
#include "roreri/os/posix/os_file2.h"
#include "roreri/os/posix/os_file_stderr.h"
#include "roreri/os/posix/os_file_stdin.h"
#include "roreri/os/posix/os_file_stdout.h"
#include "roreri/os/posix/os_file_vdev.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_zz.h"

namespace {

// Opens a path as a file object: the path is normalised and matched to a table of operations, and
// the table's open slot returns the handle that later calls pass back to it. Reads and seeks go
// straight to the slots, while writes, length changes and closing also maintain tracked_end, the
// length that closing gives a tracked regular file. Zero runs in tracked positional writes may be
// left as holes, so that last step is what makes a trailing hole part of the file. Tracking starts
// only in os_file_open, once the handle exists; the two other opens share open_other and leave it
// off.
constexpr size_t PATH_SIZE = 4096;
constexpr int MATCHER_PLACES = 4;
// Unit in which a buffer is tested for zeros, counted from the start of the buffer and not from an
// aligned file offset. It is also the size of the zero buffer that os_file_set_end writes from.
constexpr uint32_t SPARSE_PIECE = 65536;

// Places are filled from the front and never emptied, so the first empty one ends a search. Only
// the pointer is kept: a registered matcher must stay alive as long as paths are opened.
std::atomic<const os_file_matcher *> g_matchers[MATCHER_PLACES];

// Tables chosen by name below "/dev/", in the order they are compared.
struct named_table {
    const char *name;
    const os_file_ops *ops;
};
const named_table k_named[] = {
    {"file", &os_local_file_ops}, {"stdin", &os_stdin_file_ops},   {"stdout", &os_stdout_file_ops},
    {"stderr", &os_stderr_file_ops}, {"null", &os_null_file_ops}, {"zero", &os_zero_file_ops},
    {"random", &os_random_file_ops},
};

// Judged by table identity: for these tables os_file_ioctl passes the result of os_file_get_fd to
// the model query.
bool has_own_descriptor(const os_file_ctx *ctx) {
    return ctx->ops == &os_local_file_ops || ctx->ops == &os_stdin_file_ops || ctx->ops == &os_stdout_file_ops ||
           ctx->ops == &os_stderr_file_ops;
}

// Releases memory only; the table's exit slot must have been called on the handle before this.
void free_ctx(os_file_ctx *ctx) {
    os_free(ctx->path);
    os_free(ctx);
}

// The length is passed in because a zz path holds NULs, where strlen would stop after the first
// item. On false ctx->path is null and ctx still belongs to the caller.
bool store_path(os_file_ctx *ctx, const char *path, size_t len) {
    ctx->path = (char *)os_malloc(len + 1);
    if (!ctx->path) return false;
    memcpy(ctx->path, path, len);
    ctx->path[len] = 0;
    ctx->path_len = len;
    return true;
}

// A positional write on a descriptor opened for appending would land at the
// end of the file, so it is refused for untracked append objects.  The
// standard output and error open nothing (append asks only to keep what is
// there): their writes go on at the descriptor's own offset, as dd writes
// to them.
bool positional_refused(const os_file_ctx *ctx, int64_t offset) {
    // The tracking test is needed because ctx->oflag still holds OS_FILE_APPEND for a tracked
    // object, whose descriptor was opened without it.
    if (ctx->track_size || !(ctx->oflag & OS_FILE_APPEND) || offset == -1) return false;
    if (ctx->ops == &os_stdout_file_ops || ctx->ops == &os_stderr_file_ops) return false;
    errno = EINVAL;
    return true;
}

// The end only rises here: with tracked_end 1000, a rewrite ending at 400 changes nothing. A
// negative offset answer from a table is ignored the same way.
void raise_tracked_end(os_file_ctx *ctx, int64_t end) {
    if (ctx->track_size && end > ctx->tracked_end) ctx->tracked_end = end;
}

// Size tracking for writable objects whose table supports it.  A negative
// size closes the object and fails the open.
bool setup_tracking(os_file_ctx *ctx, uint32_t oflag) {
    // An object that cannot or need not be tracked is no failure: it opens with track_size 0 and
    // its writes go to the slots unchanged.
    if (!(oflag & OS_FILE_TRACK_SIZE) || !(oflag & (OS_FILE_WRONLY | OS_FILE_RDWR))) return true;
    if (os_file_can_track_size(ctx) != 1) return true;
    int64_t size = os_file_size(ctx);
    if (size < 0) return false;
    ctx->tracked_end = size;
    ctx->track_size = 1;
    ctx->punch_zero = (oflag & OS_FILE_TRUNC) ? 0 : 1;
    os_stat_info st;
    memset(&st, 0, sizeof(st));
    // A failed stat counts as not regular, which is the cautious answer: zero runs are then
    // punched or written, never just skipped, and closing sets no length.
    ctx->track_regular = (os_file_stat(ctx, &st) == 1 && S_ISREG(st.mode)) ? 1 : 0;
    // Opened without O_APPEND (positional writes must land where asked);
    // sequential writes still start at the end.
    if (oflag & OS_FILE_APPEND) os_file_seek(ctx, 0, SEEK_END);
    return true;
}

// The error line of a failed step of closing, with errno's text; errno is
// kept.
void close_failed(const os_file_ctx *ctx, const char *step) {
    int eno = errno;
    PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "%s [%s] error: ", step, os_shown(ctx->path).c);
    errno = eno;
}

}  // namespace

char *os_file_path_normalize(const char *path, uint32_t oflag, char *out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = 0;
    if (!path) return out;
    // Compared with the text as given, before any separator is changed.
    if (strcmp(path, "\\\\.\\PhysicalMemory") == 0) {
        str_safecopy(out, size, "/dev/pmem");
        return out;
    }
    str_safecopy(out, size, path);
    if (!(oflag & OS_FILE_RAW_PATH)) path_to_unix(out);
    for (char *p = out; *p; ++p)
        if (*p == '/') *p = '\\';
    size_t len = strlen(out);
    if (strncmp(out, "file:\\\\", 7) == 0) {
        memmove(out, out + 7, len - 7 + 1);
        len -= 7;
        if (strncmp(out, "\\?\\", 3) == 0) memmove(out, out + 3, len - 3 + 1);
    }
    // This also applies with OS_FILE_RAW_PATH, so a backslash inside a name always ends up as a
    // slash.
    for (char *p = out; *p; ++p)
        if (*p == '\\') *p = '/';
    return out;
}

// Registered matchers are asked before the built-in names, so one of them can take over a name
// such as "/dev/null". The first table returned wins.
const os_file_ops *os_file_ops_find(const char *path) {
    for (int i = 0; i < MATCHER_PLACES; ++i) {
        // The acquire load pairs with the exchange in os_file_ops_register, so a matcher's fields
        // are visible once its pointer is.
        const os_file_matcher *m = g_matchers[i].load(std::memory_order_acquire);
        if (!m) break;
        if (m->match) {
            const os_file_ops *ops = m->match(path);
            if (ops) return ops;
        }
    }
    // The prefix is compared without case but the name after it exactly: "/DEV/null" selects the
    // null table, while "/dev/NULL" falls through to the local one. Both prefix spellings are 5
    // characters long, so path + 5 fits either.
    if (strncasecmp(path, "/dev/", 5) == 0 || strncasecmp(path, "\\dev\\", 5) == 0) {
        for (const auto &t : k_named)
            if (strcmp(path + 5, t.name) == 0) return t.ops;
    }
    // The fallback means the result is never null unless the path matched something else first, so
    // the opens use the table without a test.
    return &os_local_file_ops;
}

int os_file_ops_register(const os_file_matcher *matcher) {
    for (int i = 0; i < MATCHER_PLACES; ++i) {
        // Reset on each turn, because a failed exchange stores the place's current pointer in
        // expected. The exchange also keeps two threads from claiming the same place.
        const os_file_matcher *expected = nullptr;
        if (g_matchers[i].compare_exchange_strong(expected, matcher)) return 0;
    }
    return -1;
}

// On success the caller owns the object and ends it with os_file_close; on failure everything
// acquired so far is released and NULL is returned.
os_file_ctx *os_file_open(const char *path, uint32_t oflag) {
    os_file_ctx *ctx = (os_file_ctx *)os_malloc0(sizeof(os_file_ctx));
    if (!ctx) return nullptr;
    // Kept as asked for, not as passed to the slot: os_file_pwrit reads OS_FILE_NO_PUNCH from it
    // and positional_refused reads OS_FILE_APPEND.
    ctx->oflag = oflag;
    if (oflag & OS_FILE_ZZ_PATH) {
        const char *items[3] = {nullptr, nullptr, nullptr};
        int total = 0;
        int n = path ? str_split_zz(path, items, 3, &total) : -1;
        if (n <= 0) {
            os_free(ctx);
            os_verr_set(-2);
            return nullptr;
        }
        if (n > 1) {
            if (strcmp(items[1], "X") != 0) {
                os_free(ctx);
                os_verr_set(-37);
                return nullptr;
            }
            ctx->ops = &os_xattr_file_ops;
            ctx->handle = ctx->ops->init_zz(items[0], items[1], n > 2 ? items[2] : "", oflag);
            if (!ctx->handle) {
                os_free(ctx);
                return nullptr;
            }
            // The whole list is stored, not just the first item, because a delete at close hands
            // it to os_file_delete, which needs the attribute's name as well.
            if (!store_path(ctx, path, total)) {
                ctx->ops->exit(ctx->handle);
                os_free(ctx);
                return nullptr;
            }
            // Returns before setup_tracking, so OS_FILE_TRACK_SIZE has no effect on an attribute
            // object.
            return ctx;
        }
        // A list with a single item is opened like plain text from here on.
        path = items[0];
    }
    char *norm = (char *)os_malloc(PATH_SIZE);
    if (!norm) {
        os_free(ctx);
        return nullptr;
    }
    os_file_path_normalize(path, oflag, norm, PATH_SIZE);
    ctx->ops = os_file_ops_find(norm);
    uint32_t init_flags = oflag;
    // A tracked object takes positional writes, which an O_APPEND descriptor
    // would move to the end of the file.
    if ((oflag & OS_FILE_TRACK_SIZE) && (oflag & (OS_FILE_WRONLY | OS_FILE_RDWR))) init_flags &= ~OS_FILE_APPEND;
    ctx->handle = ctx->ops->init(norm, init_flags);
    // Two failures meet here. If a handle exists, the open worked and the path copy failed, so the
    // handle must be closed; ctx->path is null in both cases. errno is saved because the cleanup
    // may change it.
    if (!ctx->handle || !store_path(ctx, norm, strlen(norm))) {
        int eno = errno;
        if (ctx->handle && ctx->ops->exit) ctx->ops->exit(ctx->handle);
        os_free(norm);
        os_free(ctx);
        errno = eno;
        return nullptr;
    }
    os_free(norm);
    // By now ctx owns its path as well, hence free_ctx instead of a plain os_free on failure.
    if (!setup_tracking(ctx, oflag)) {
        int eno = errno;
        if (ctx->ops->exit) ctx->ops->exit(ctx->handle);
        free_ctx(ctx);
        errno = eno;
        return nullptr;
    }
    return ctx;
}

namespace {

// Uses the table's own slot for this kind of open where there is one. Otherwise it falls back to
// init with translated flags, and then the mode, or the share and attribute arguments, are not
// passed on.
os_file_ctx *open_other(const char *path, bool by_mode, uint32_t pl_flags, int mode, uint32_t access,
                        uint32_t share, uint32_t creation, uint32_t attributes) {
    os_file_ctx *ctx = (os_file_ctx *)os_malloc0(sizeof(os_file_ctx));
    if (!ctx) return nullptr;
    char *norm = (char *)os_malloc(PATH_SIZE);
    if (!norm) {
        os_free(ctx);
        return nullptr;
    }
    os_file_path_normalize(path, 0, norm, PATH_SIZE);
    ctx->ops = os_file_ops_find(norm);
    if (by_mode) {
        // The portable form is stored even when the slot receives system flags, because
        // positional_refused tests ctx->oflag for OS_FILE_APPEND.
        ctx->oflag = pl_oflag_2_pf(pl_flags);
        if (ctx->ops->init_mode)
            ctx->handle = ctx->ops->init_mode(norm, pl_oflag_2_os(pl_flags), mode);
        else
            ctx->handle = ctx->ops->init(norm, ctx->oflag);
    } else {
        ctx->oflag = win_access_2_pf(access, creation);
        if (ctx->ops->init_access)
            ctx->handle = ctx->ops->init_access(norm, access, share, creation, attributes);
        else
            ctx->handle = ctx->ops->init(norm, ctx->oflag);
    }
    if (!ctx->handle || !store_path(ctx, norm, strlen(norm))) {
        int eno = errno;
        if (ctx->handle && ctx->ops->exit) ctx->ops->exit(ctx->handle);
        os_free(norm);
        os_free(ctx);
        errno = eno;
        return nullptr;
    }
    os_free(norm);
    return ctx;
}

}  // namespace

os_file_ctx *os_file_open_mode(const char *path, uint32_t pl_flags, int mode) {
    return open_other(path, true, pl_flags, mode, 0, 0, 0, 0);
}

os_file_ctx *os_file_open_access(const char *path, uint32_t access, uint32_t share, void *security,
                                 uint32_t creation, uint32_t attributes) {
    (void)security;
    return open_other(path, false, 0, 0, access, share, creation, attributes);
}

// The order matters: the length is set first so that the sync covers it, and both need the handle
// that exit then gives up. Exit runs and the object is freed even when an earlier step failed, so
// the pointer must not be used again whatever is returned.
int os_file_close(os_file_ctx *ctx) {
    if (!ctx) return 0;
    PAL_CHK_ASSERT(ctx->ops->exit, 0);
    // The final length and the sync of a tracked object are part of its
    // close: where either fails, data the writer counted may be missing.
    // Only a regular file has a length to set.
    bool settled = true;
    int settle_eno = 0;
    if (ctx->track_size) {
        // Example: 1048576 zero bytes written at 0 to an empty regular file are left as a hole, so
        // the size is still 0 while tracked_end is 1048576. This call grows the file to that
        // length.
        if (ctx->track_regular && ctx->ops->truncate && os_file_set_end(ctx, ctx->tracked_end) != 1) {
            settle_eno = errno;
            settled = false;
            close_failed(ctx, "truncate");
        }
        if (ctx->ops->sync && ctx->ops->sync(ctx->handle) != 1 && errno != EINVAL) {
            // The first failure is the one reported: an fsync error does not replace the errno of
            // a failed truncation.
            if (settled) settle_eno = errno;
            settled = false;
            close_failed(ctx, "fsync");
        }
    }
    int r = ctx->ops->exit(ctx->handle);
    // Taken right after exit, since the removal and the logging below can change errno.
    int eno = errno;
    if (ctx->delete_on_close) {
        // An attribute object removes the attribute, never the carrier file.
        if (ctx->ops == &os_xattr_file_ops)
            os_file_delete(ctx->path, 0);
        else
            os_remove(ctx->path);
    }
    // A failed exit outranks an earlier failure in the errno returned. errno is put back first
    // because close_failed prints its text.
    if (r == 0) {
        errno = eno;
        close_failed(ctx, "close");
    } else if (!settled) {
        r = 0;
        eno = settle_eno;
    }
    free_ctx(ctx);
    errno = eno;
    return r;
}

int64_t os_file_read(os_file_ctx *ctx, void *buf, uint32_t len) {
    PAL_CHK_ASSERT(ctx->ops->read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file_ctx *ctx, const void *buf, uint32_t len) {
    PAL_CHK_ASSERT(ctx->ops->writ, -1);
    int64_t n = ctx->ops->writ(ctx->handle, buf, len);
    // Close cuts a tracked object at its tracked end: follow sequential writes.
    if (n > 0 && ctx->track_size && ctx->ops->offset) raise_tracked_end(ctx, ctx->ops->offset(ctx->handle));
    return n;
}

int64_t os_file_pread(os_file_ctx *ctx, void *buf, uint32_t len, int64_t offset) {
    PAL_CHK_ASSERT(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, offset);
}

int64_t os_file_pwrit(os_file_ctx *ctx, const void *buf, uint32_t len, int64_t offset) {
    PAL_CHK_ASSERT(ctx->ops->pwrit, -1);
    if (positional_refused(ctx, offset)) return -1;
    if (!ctx->track_size || offset == -1) return ctx->ops->pwrit(ctx->handle, buf, len, offset);
    // Zero runs that may cover earlier data are always punched (or written):
    // a truncation at open does not cover what this object wrote since.
    // With OS_FILE_NO_PUNCH (a wipe) the zeros are written over the old
    // blocks instead.
    const int punch = (ctx->oflag & OS_FILE_NO_PUNCH) ? 0 : 1;
    int64_t n = os_file_pwrit_sparse(ctx, punch, ctx->ops->pwrit, ctx->handle, buf, len, offset);
    // n counts skipped zeros as done, so the tracked end also covers a trailing hole that the file
    // itself does not have yet.
    if (n >= 0) raise_tracked_end(ctx, offset + n);
    return n;
}

int64_t os_file_readv(os_file_ctx *ctx, const struct iovec *list, int count) {
    PAL_CHK_ASSERT(ctx->ops->readv, -1);
    return ctx->ops->readv(ctx->handle, list, count);
}

int64_t os_file_writv(os_file_ctx *ctx, const struct iovec *list, int count) {
    PAL_CHK_ASSERT(ctx->ops->writv, -1);
    int64_t n = ctx->ops->writv(ctx->handle, list, count);
    if (n > 0 && ctx->track_size && ctx->ops->offset) raise_tracked_end(ctx, ctx->ops->offset(ctx->handle));
    return n;
}

int64_t os_file_preadv(os_file_ctx *ctx, const struct iovec *list, int count, int64_t offset) {
    PAL_CHK_ASSERT(ctx->ops->preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, count, offset);
}

int64_t os_file_pwritv(os_file_ctx *ctx, const struct iovec *list, int count, int64_t offset) {
    PAL_CHK_ASSERT(ctx->ops->pwritv, -1);
    if (positional_refused(ctx, offset)) return -1;
    int64_t n = ctx->ops->pwritv(ctx->handle, list, count, offset);
    // The list goes to the slot as it is, without a search for zero runs; only the tracked end
    // follows the bytes written.
    if (n > 0 && offset >= 0) raise_tracked_end(ctx, offset + n);
    return n;
}

int os_file_fsync(os_file_ctx *ctx) {
    PAL_CHK_ASSERT(ctx->ops->sync, 0);
    return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file_ctx *ctx, int64_t length) {
    PAL_CHK_ASSERT(ctx->ops->truncate, 0);
    int r = ctx->ops->truncate(ctx->handle, length);
    // A deliberate cut or growth is what close keeps.
    if (r == 1 && ctx->track_size) ctx->tracked_end = length;
    return r;
}

int os_file_set_end(os_file_ctx *ctx, int64_t length) {
    // a file that has its length needs no call (some file systems refuse
    // every truncation); what close keeps is as after the call
    if (os_file_size(ctx) == length) {
        // The size can match while tracked_end lies beyond it. With size 0 and a skipped run up to
        // 65536, asking for length 0 must bring tracked_end back to 0, or closing would grow the
        // file again.
        if (ctx->track_size) ctx->tracked_end = length;
        return 1;
    }
    if (os_file_ftruncate(ctx, length) == 1) return 1;
    int eno = errno;
    // Only EFBIG on a table with pwrit goes on to writing zeros. Any other error leaves -1 here
    // and fails below, as does a length at or below the current size, where there is nothing to
    // fill.
    int64_t at = eno == EFBIG && ctx->ops->pwrit ? os_file_size(ctx) : -1;
    if (at < 0 || at >= length) {
        errno = eno;
        return 0;
    }
    // Written through the table itself: zeros past the end would stay
    // holes through the tracked write.
    void *zeros = os_malloc0(SPARSE_PIECE);
    if (!zeros) {
        errno = eno;
        return 0;
    }
    while (at < length) {
        // Growing from 100000 to 200000 writes 65536 bytes, then the remaining 34464.
        uint32_t n = length - at < SPARSE_PIECE ? (uint32_t)(length - at) : SPARSE_PIECE;
        int64_t w = ctx->ops->pwrit(ctx->handle, zeros, n, at);
        if (w <= 0) {
            // A write of 0 bytes sets no errno of its own, so the one from the refused truncation
            // is reported. A negative result keeps the slot's errno.
            if (w == 0) errno = eno;
            break;
        }
        // Advances by what was really written, so a short write is continued from where it
        // stopped.
        at += w;
    }
    eno = errno;
    os_free(zeros);
    if (at < length) {
        errno = eno;
        return 0;
    }
    if (ctx->track_size) ctx->tracked_end = length;
    return 1;
}

// Moving the offset leaves tracked_end alone; only a later write can raise it.
int64_t os_file_seek(os_file_ctx *ctx, int64_t offset, int whence) {
    PAL_CHK_ASSERT(ctx->ops->seek, -1);
    return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file_ctx *ctx) {
    PAL_CHK_ASSERT(ctx->ops->offset, -1);
    return ctx->ops->offset(ctx->handle);
}

// This is the table's answer, not tracked_end, and it can be smaller while a skipped zero run
// trails the file.
int64_t os_file_size(os_file_ctx *ctx) {
    PAL_CHK_ASSERT(ctx->ops->size, -1);
    return ctx->ops->size(ctx->handle);
}

int os_file_ioctl(os_file_ctx *ctx, int cmd, void *arg, uint32_t arg_size) {
    if (!ctx) return 0;
    PAL_CHK_ASSERT(ctx->ops->ioctl, 0);
    int r = ctx->ops->ioctl(ctx->handle, cmd, arg, arg_size);
    // The model text is added here for the tables that have a descriptor. errno is restored so
    // that the caller still sees the slot's error beside its result.
    if (cmd == OS_FILE_GET_INFO && arg && has_own_descriptor(ctx)) {
        os_file_info *info = (os_file_info *)arg;
        int eno = errno;
        os_dev_get_model(os_file_get_fd(ctx), info->model, sizeof(info->model), ctx->path);
        errno = eno;
    }
    return r;
}

// Example: a regular file with tracked end 0 gets 196608 bytes at offset 0, with data in the first
// 65536 only. The data run is written, the zero run of 131072 starts at 65536, not below the old
// end, and stays a hole, and 196608 is returned.
int64_t os_file_pwrit_sparse(os_file_ctx *ctx, int punch, os_file_pwrit_fn slot, uintptr_t h, const void *buf,
                             uint32_t len, int64_t offset) {
    const uint8_t *data = (const uint8_t *)buf;
    // Read once at entry. The caller raises the tracked end only after the return, so the whole
    // buffer is judged against the state before this write.
    const int64_t old_end = ctx->tracked_end;
    const bool regular = ctx->track_regular != 0;
    // Where no zero run may stay a hole and none is punched (a wipe over old
    // blocks, or of a device), every byte is written as it is: the buffer
    // need not be looked at.
    if (!punch && (!regular || offset + (int64_t)len <= old_end)) return slot(h, data, len, offset);
    uint32_t pos = 0;
    while (pos < len) {
        // One run: consecutive pieces of the same kind.
        uint32_t first = len - pos < SPARSE_PIECE ? len - pos : SPARSE_PIECE;
        // A piece with even one non-zero byte counts as data and is written whole. The last piece
        // may be shorter and is tested at its own length.
        const bool zero = mem_is_fill(data + pos, 0, first) == 1;
        uint32_t run = first;
        while (pos + run < len) {
            uint32_t n = len - pos - run < SPARSE_PIECE ? len - pos - run : SPARSE_PIECE;
            if ((mem_is_fill(data + pos + run, 0, n) == 1) != zero) break;
            // Joining equal pieces turns a long stretch into one slot or punch call instead of one
            // for every 65536 bytes.
            run += n;
        }
        const int64_t at = offset + pos;
        bool write_it = !zero;
        // A run is judged by where it starts. With old_end 100000, a zero run of 131072 at 65536
        // starts below it, so all of it is punched or written, including the part past the end.
        if (zero) {
            // Nothing was ever written at or beyond the tracked end of a regular
            // file: the run may stay a hole.  Anywhere else the old bytes must
            // become zeros: punched, or written when punching fails.
            if (regular && at >= old_end)
                write_it = false;
            else if (punch && os_file_punch_hole(ctx, data + pos, at, run) == 1)
                write_it = false;
            else
                write_it = true;
        }
        if (write_it) {
            int64_t n = slot(h, data + pos, run, at);
            // A failure after earlier runs reports those as done: with pos 65536 the result is
            // 65536, and -1 is left for a failure in the first run.
            if (n < 0) return pos == 0 ? -1 : (int64_t)pos;
            // Later runs are not tried after a short write, because the count returned must be
            // contiguous from the start.
            if ((uint64_t)n < run) return (int64_t)pos + n;
        }
        pos += run;
    }
    return pos;
}

int os_file_stat(os_file_ctx *ctx, os_stat_info *info) {
    return os_file_ioctl(ctx, OS_FILE_GET_STAT, info, sizeof(*info));
}

int os_file_set_times(os_file_ctx *ctx, const os_file_time times[3]) {
    return os_file_ioctl(ctx, OS_FILE_SET_TIMES, (void *)times, 3 * sizeof(os_file_time));
}

int os_file_lock(os_file_ctx *ctx, uint32_t type, int64_t offset, int64_t length) {
    // The argument lives on this stack frame, so a slot may use it only during the call.
    os_file_lock_arg a = {type, offset, length};
    return os_file_ioctl(ctx, OS_FILE_LOCK, &a, sizeof(a));
}

int os_file_chmod(os_file_ctx *ctx, uint32_t mode) {
    // The mode travels in the pointer value itself with size 0, so a slot must convert arg and not
    // dereference it.
    return os_file_ioctl(ctx, OS_FILE_CHMOD, (void *)(uintptr_t)mode, 0);
}

int os_file_chown(os_file_ctx *ctx, uint32_t uid, uint32_t gid) {
    os_file_owner o = {uid, gid};
    return os_file_ioctl(ctx, OS_FILE_CHOWN, &o, sizeof(o));
}

int os_file_get_sparse_ranges(os_file_ctx *ctx, void *out) {
    return os_file_ioctl(ctx, OS_FILE_GET_SPARSE_RANGES, out, 0);
}

// Only 1 means yes: setup_tracking leaves tracking off for any other answer, including the 0 for a
// null object.
int os_file_can_track_size(os_file_ctx *ctx) { return os_file_ioctl(ctx, OS_FILE_CAN_TRACK_SIZE, nullptr, 0); }

int os_file_punch_hole(os_file_ctx *ctx, const void *data, int64_t offset, int64_t length) {
    // From the sparse write, data points at the zeros in the caller's buffer that the hole stands
    // for.
    os_file_punch p = {data, offset, length};
    return os_file_ioctl(ctx, OS_FILE_PUNCH_HOLE, &p, sizeof(p));
}

int os_file_read_write_timeout(os_file_ctx *ctx, int is_read, int ms) {
    // The timeout is forced into 1000 to 600000 milliseconds, so zero and negative values become
    // 1000. The log shows whole seconds: 999 is printed as 0.
    if (ms < 1000) {
        PAL_WARN("timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        PAL_WARN("timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(ctx, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &ms, 4);
}

int os_file_read_timeout(os_file_ctx *ctx, int ms) { return os_file_read_write_timeout(ctx, 1, ms); }

int os_file_write_timeout(os_file_ctx *ctx, int ms) { return os_file_read_write_timeout(ctx, 0, ms); }

int os_file_reserved_10(os_file_ctx *ctx, int32_t a, int32_t b) {
    int32_t v[2] = {a, b};
    return os_file_ioctl(ctx, OS_FILE_RESERVED_10, v, sizeof(v));
}

int os_file_reserved_11(os_file_ctx *ctx, uintptr_t value) {
    return os_file_ioctl(ctx, OS_FILE_RESERVED_11, (void *)value, 0);
}

// info is untouched when the open fails, so the result must be checked before it is read.
int os_file_get_info_path(const char *path, os_file_info *info) {
    os_file_ctx *f = os_file_open(path, OS_FILE_RDONLY);
    if (!f) return 0;
    int r = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
    os_file_close(f);
    return r;
}

// Type letters are compared exactly, case included. Of the kinds found here, os_file_open accepts
// only 0 and 3.
int os_file_zz_type(const char *path) {
    if (!path) return -1;
    const char *items[3] = {nullptr, nullptr, nullptr};
    int n = str_split_zz(path, items, 3, nullptr);
    if (n <= 0) return -1;
    if (n == 1) return 0;
    if (strcmp(items[1], "S") == 0) return 1;
    if (strcmp(items[1], "A") == 0) return 2;
    if (strcmp(items[1], "X") == 0) return 3;
    return -1;
}

// The handle is the descriptor plus 1, which keeps 0 free for "not open": handle 1 is descriptor
// 0. The result is meaningful only for tables that store their handle this way.
int os_file_get_fd(const os_file_ctx *ctx) { return ctx ? (int)ctx->handle - 1 : -1; }

uintptr_t os_file_get_handle(const os_file_ctx *ctx) { return ctx ? ctx->handle : 0; }

// The text belongs to the object and ends with os_file_close. Read as a C string, a zz path shows
// only its first item.
const char *os_file_get_path(const os_file_ctx *ctx) { return ctx ? ctx->path : nullptr; }

int os_file_set_delete_on_close(os_file_ctx *ctx, int flag) {
    ctx->delete_on_close = flag ? 1 : 0;
    return 1;
}

// The error comes from errno and not from the object, so this must be called before anything else
// can change errno. errno is preserved for further calls.
int os_file_last_vperror(os_file_ctx *file, pl_err *errp) {
    (void)file;
    int eno = errno;
    verr code = os_verr_get(eno);
    ERRP_SET(errp, code, "%s", os_errno2str(eno));
    errno = eno;
    return 0;
}

int32_t os_last_verr() {
    int eno = errno;
    int32_t r = os_verr_get(eno);
    errno = eno;
    return r;
}

// The kind decides how a number is read: code 2 gives 2 for kind 1, but as an errno it is ENOENT
// and gives 3.
int os_file_err_class(int kind, int code) {
    if (code == 0) return 0;
    if (kind == 1) {
        switch (code) {
        case 2:
        case 55: return 2;
        case 23:
        case 1117: return 1;
        default: return 3;
        }
    }
    if (code == EIO) return 1;
    if (code == ENXIO) return 2;
    return 3;
}
