// The "file" driver: a local file, block device or standard stream behind the
// block-device interface, through the platform's file object.  Files are
// always opened with size tracking, so positional writes land where they are
// asked to even when the caller wants the contents kept (no O_APPEND).
#include "libblock/bd_file/bd_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/tframe/file_chain.h"

namespace {

// Place named in the error records of this driver.
constexpr const char *k_src = "src/lib/libblock/bd_file";

// Largest single transfer: results must fit the slots' 32-bit counts.
constexpr uint32_t k_max_io = 0x7FFFF000u;

struct bdrv_file_handle {
    os_file_ctx *file;
    os_file_info info;  // taken at open
    uint64_t wend;      // end of the furthest data written through this handle, or of a truncation since
    uint8_t truncated;  // opened with truncation: finishing may cut to wend
};

// The device's error record from the current errno.
void err_from_errno(bd_dev *dev, int line, const char *func) {
    int eno = errno;
    verr code = os_verr_get(eno);
    // A failure never goes out with the success code.
    if (code == 0) code = -1;
    errp_set(&dev->err, k_src, line, func, code, "%s", os_errno2str(eno));
    errno = eno;
}

#define FILE_ERRNO(dev) err_from_errno((dev), __LINE__, __func__)
#define IOCTL_ERRNO(dev) err_from_errno((dev), __LINE__, "bdrv_file_ioctl")

// The paths this driver serves: plain local paths (device paths such as
// /dev/stdin among them) and the "file" scheme.  Any other scheme belongs to
// a driver of its own; without one the open fails, it never becomes a local
// path.
bool file_serves(const char *path) {
    if (url_is_plain_path(path)) return true;
    char scheme[URL_PART_SIZE];
    return url_get_proto(path, scheme) == 0 && strcasecmp(scheme, "file") == 0;
}

int bdrv_file_probe(const char *path, uint32_t flags, void *opaque) {
    (void)flags;
    (void)opaque;
    return path && file_serves(path) ? 0 : -1;
}

void *bdrv_file_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    os_heap_rec<url_text> local_buf;
    if (!local_buf.p) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    char *local = local_buf->t;
    if (!file_serves(path)) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NOT_SUPPORTED, "%s", bd_no_driver_text(path, local));
        return nullptr;
    }
    if (url_get_path(path, local, URL_BUF_SIZE) != 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, nullptr);
        return nullptr;
    }
    args->oflag |= OS_FILE_TRACK_SIZE;
    os_file_ctx *file = os_file_open(local, args->oflag);
    if (!file) {
        BD_LOG(LOG2_VERB | LOG_F_ERRNO, "os_file_open [%s] error: ", os_shown(local).c);
        FILE_ERRNO(dev);
        return nullptr;
    }
    os_file_info info;
    memset(&info, 0, sizeof(info));
    if (os_file_ioctl(file, OS_FILE_GET_INFO, &info, sizeof(info)) != 1) {
        BD_LOG(LOG2_DBG | LOG_F_ERRNO, "OS_FILE_GET_INFO error: ");
        FILE_ERRNO(dev);
        os_file_close(file);
        return nullptr;
    }
    // Seconds from the path, kept in int range before they become ms; the
    // file object clamps them to its own bounds.
    auto ms_of = [](int32_t seconds) {
        int64_t ms = (int64_t)seconds * 1000;
        if (ms > INT_MAX) ms = INT_MAX;
        if (ms < 0) ms = 0;
        return (int)ms;
    };
    os_file_read_timeout(file, ms_of(url_get_query_int(path, "read_timeout", 15)));
    os_file_write_timeout(file, ms_of(url_get_query_int(path, "write_timeout", 8)));
    bdrv_file_handle *h = (bdrv_file_handle *)os_malloc0(sizeof(bdrv_file_handle));
    if (!h) {
        os_file_close(file);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->file = file;
    h->info = info;
    h->truncated = (args->oflag & OS_FILE_TRUNC) ? 1 : 0;
    if (dev->sector_size == 0) dev->sector_size = (int32_t)info.sector_size;
    dev->fsize = (uint64_t)info.size;
    dev->keep_pos = 1;
    return h;
}

int bdrv_file_close(void *handle) {
    bdrv_file_handle *h = (bdrv_file_handle *)handle;
    if (!h) return 0;
    int r = os_file_close(h->file);
    os_free(h);
    // The close of a written file may be where a deferred write error shows.
    return r == 1 ? 0 : -1;
}

int32_t bdrv_file_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len) {
    bdrv_file_handle *h = (bdrv_file_handle *)handle;
    if (len > k_max_io) len = k_max_io;
    int64_t n = offset == BD_OFF_CUR ? os_file_read(h->file, buf, len)
                                     : os_file_pread(h->file, buf, len, (int64_t)offset);
    if (n < 0) {
        FILE_ERRNO(dev);
        return -1;
    }
    return (int32_t)n;
}

int32_t bdrv_file_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len) {
    bdrv_file_handle *h = (bdrv_file_handle *)handle;
    if (len > k_max_io) len = k_max_io;
    int64_t n;
    if (offset == BD_OFF_CUR) {
        n = os_file_write(h->file, buf, len);
        if (n > 0) {
            // Sequential data count for finishing too: it must never cut them.
            int64_t at = os_file_offset(h->file);
            if (at > 0 && (uint64_t)at > h->wend) h->wend = (uint64_t)at;
        }
    } else {
        n = os_file_pwrit(h->file, buf, len, (int64_t)offset);
        if (n >= 0 && offset + (uint64_t)n > h->wend) h->wend = offset + (uint64_t)n;
    }
    if (n < 0) {
        FILE_ERRNO(dev);
        return -1;
    }
    return (int32_t)n;
}

int64_t bdrv_file_size(bd_dev *dev, void *handle) {
    bdrv_file_handle *h = (bdrv_file_handle *)handle;
    int64_t n = os_file_size(h->file);
    if (n < 0) {
        FILE_ERRNO(dev);
        return -1;
    }
    return n;
}

// Completes an output that received all its data.  Truncated at open: the
// file ends where the furthest data written ends.  Otherwise it is never
// shortened: it only grows to that end (zero runs left as holes at the end).
// Only a regular file has a length to set; devices and streams are done.
int file_finish(bd_dev *dev, bdrv_file_handle *h) {
    os_stat_info st;
    memset(&st, 0, sizeof(st));
    if (os_file_stat(h->file, &st) != 1 || !S_ISREG(st.mode)) return 0;
    int64_t target = (int64_t)h->wend;
    if (!h->truncated) {
        int64_t size = os_file_size(h->file);
        if (size < 0) {
            IOCTL_ERRNO(dev);
            return -1;
        }
        if (size >= target) return 0;
    }
    if (os_file_set_end(h->file, target) != 1) {
        IOCTL_ERRNO(dev);
        return -1;
    }
    return 0;
}

// A stream (a pipe, FIFO, socket or terminal) has no positions: it is
// always at its start, and its transfers go on in order.
bool is_stream(const bdrv_file_handle *h) { return h->info.type == OS_FILE_TYPE_STREAM; }

int raw_info(bd_dev *dev, bdrv_file_handle *h, os_file_info *info) {
    int64_t offset = is_stream(h) ? 0 : os_file_offset(h->file);
    if (offset < 0) {
        IOCTL_ERRNO(dev);
        return -1;
    }
    int64_t size = os_file_size(h->file);
    if (size < 0) {
        IOCTL_ERRNO(dev);
        return -1;
    }
    info->type = h->info.type;
    info->size = size;
    info->offset = offset;
    info->sector_size = (uint32_t)dev->sector_size;
    str_safecopy(info->model, sizeof(info->model), h->info.model);
    return 0;
}

// The chained commands: each entry at base + delta of the window, with the
// window start added once; a partition window serves an entry only up to
// its end, so a short entry never runs over what follows.
struct file_chain_user {
    bd_dev *dev;
    bdrv_file_handle *h;
};

// The absolute offset of a window-relative one and the bytes the window
// holds from there; false when it does not fit.
bool chain_window(const bd_dev *dev, uint64_t off, uint32_t *len, int64_t *abs) {
    if (off > (uint64_t)INT64_MAX - dev->vol_start) return false;
    *abs = (int64_t)(dev->vol_start + off);
    if (dev->vol_fixed) {
        uint64_t room = off >= dev->vol_size ? 0 : dev->vol_size - off;
        if (room < *len) *len = (uint32_t)room;
    }
    return true;
}

int32_t chain_pread(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *u = static_cast<file_chain_user *>(user);
    int64_t abs = 0;
    if (!chain_window(u->dev, off, &len, &abs)) return 0;
    if (len > k_max_io) len = k_max_io;
    return len == 0 ? 0 : (int32_t)os_file_pread(u->h->file, buf, len, abs);
}

int32_t chain_pwrite(void *user, const void *buf, uint32_t len, uint64_t off) {
    auto *u = static_cast<file_chain_user *>(user);
    int64_t abs = 0;
    if (!chain_window(u->dev, off, &len, &abs)) return 0;
    if (len > k_max_io) len = k_max_io;
    if (len == 0) return 0;
    int64_t n = os_file_pwrit(u->h->file, buf, len, abs);
    if (n > 0 && (uint64_t)abs + (uint64_t)n > u->h->wend) u->h->wend = (uint64_t)abs + (uint64_t)n;
    return (int32_t)n;
}

void chain_error(void *user, pl_err *errp) {
    os_file_last_vperror(static_cast<file_chain_user *>(user)->h->file, errp);
}

constexpr file_chain_ops k_chain_ops = {chain_pread, chain_pwrite, chain_error};

int chain_command(bd_dev *dev, bdrv_file_handle *h, int32_t cmd, const bd_chain_arg *a) {
    file_chain_user u = {dev, h};
    if (a->req_len > INT32_MAX || a->ans_size > INT32_MAX) {
        errp_set(&dev->err, k_src, __LINE__, "bdrv_file_ioctl", BD_E_INVALID, nullptr);
        return -1;
    }
    return cmd == BLOCK_CHAIN_PREAD
               ? file_chain_cpread_buf(&u, &k_chain_ops, a->req, a->req_len, a->ans, a->ans_size, &dev->err)
               : file_chain_cpwrite_buf(&u, &k_chain_ops, a->req, a->req_len, a->ans, a->ans_size, &dev->err);
}

int bdrv_file_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len) {
    (void)arg_len;
    bdrv_file_handle *h = (bdrv_file_handle *)handle;
    const bool needs_arg = cmd == BLOCK_SET_OFFSET || cmd == BLOCK_TRUNCATE || cmd == BLOCK_GET_PACK_TYPE ||
                           cmd == BLOCK_GET_RAW_INFO;
    if (needs_arg && !arg) {
        errp_set(&dev->err, k_src, __LINE__, "bdrv_file_ioctl", BD_E_INVALID, nullptr);
        return -1;
    }
    switch (cmd) {
    case BLOCK_SYNC:
        if (os_file_fsync(h->file) != 1) {
            IOCTL_ERRNO(dev);
            return -1;
        }
        return 0;
    case BLOCK_SET_OFFSET:
        if (is_stream(h)) return 0;
        if (os_file_seek(h->file, (int64_t)*(const uint64_t *)arg, SEEK_SET) < 0) {
            IOCTL_ERRNO(dev);
            return -1;
        }
        return 0;
    case BLOCK_TRUNCATE:
        if (os_file_ftruncate(h->file, (int64_t)*(const uint64_t *)arg) != 1) {
            IOCTL_ERRNO(dev);
            return -1;
        }
        // the length set is the file's from now on: finishing keeps it
        // (dd's "count=0 seek=N" makes a file of N bytes)
        h->wend = *(const uint64_t *)arg;
        return 0;
    case BLOCK_FINISH:
        return file_finish(dev, h);
    case BLOCK_GET_PACK_TYPE:
        *(uint32_t *)arg = 0;
        return 0;
    case BLOCK_GET_RAW_INFO:
        return raw_info(dev, h, (os_file_info *)arg);
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE:
        if (!arg) {
            errp_set(&dev->err, k_src, __LINE__, "bdrv_file_ioctl", BD_E_INVALID, nullptr);
            return -1;
        }
        return chain_command(dev, h, cmd, (const bd_chain_arg *)arg);
    default:
        errp_set(&dev->err, k_src, __LINE__, "bdrv_file_ioctl", BD_E_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

}  // namespace

const bd_drv bdrv_file_drv = {
    .type = BD_TYPE_FILE,
    .name = "file",
    .probe = bdrv_file_probe,
    .open = bdrv_file_open,
    .close = bdrv_file_close,
    .read = bdrv_file_read,
    .write = bdrv_file_write,
    .size = bdrv_file_size,
    .ioctl = bdrv_file_ioctl,
};
