// The "zvsd" driver (type 4).  Open connects a session and opens the remote
// file; data goes through the client's reads and writes (offset
// BD_OFF_CUR: at the server's position), packed blocks through its packed
// forms, and the layer's hash, count, pattern and chained commands run on
// the server.  Offsets of pattern writes and chained batches reach this
// driver window-relative, so the window start is added here.
#include "libblock/bd_zvsd/bd_zvsd.h"

#include <cstdint>
#include <cstring>

#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "libzvsd/sd_client.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/string/str_url.h"

namespace {

// Maps the block layer's calls onto a remote file client. Open connects a session, opens the file
// in it and takes a first information record; the handle then owns session and file until close,
// which ends them in reverse order. Reads and writes pass their offsets on unchanged, while ioctl
// unpacks each command's argument and makes the matching client call. Sizes and offsets taken from
// information records go through one check before they are used.
constexpr const char *k_src = "src/lib/libblock/bd_zvsd/bd_zvsd.cpp";

// The info record is the one taken at open. Type and model are later answered from it, while size
// and offset are asked from the server again.
struct bdrv_zvsd_handle {
    zvsd_cli_ctx *session;
    zvsd_cli_file *file;
    os_file_info info;
};

// A size or offset from the server is the peer's word: one outside
// 0..2^63-1 is refused with the device's error record filled, so no failure
// is ever reported without its cause.  -1 when refused.
int check_size(bd_dev *dev, int64_t size, int line, const char *func)
{
    // Only the sign matters: 0, an empty file, passes, while a server value with all 64 bits set
    // arrives as -1 and is refused.
    if (size >= 0)
        return 0;
    BD_DBG("remote size or offset %lld refused\n", static_cast<long long>(size));
    // The line and function come from the caller, so the record points at the request that got the
    // bad value.
    errp_set(&dev->err, k_src, line, func, BD_E_HEAD, "%s", verr2str(BD_E_HEAD));
    return -1;
}

// Paths are logged only in this form. The buffer is the caller's; open passes one of URL_BUF_SIZE
// bytes.
const char *hide(const char *path, char *buf) { return url_safe_hide_fmt(path, buf); }

int bdrv_zvsd_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    if (!path)
        return 1;
    return strncmp(path, "zvp://", 6) == 0 || strncmp(path, "zvps://", 7) == 0 ? 0 : 1;
}

void *bdrv_zvsd_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    char *shown = static_cast<char *>(os_malloc0(URL_BUF_SIZE));
    char *rpath = static_cast<char *>(os_malloc0(4096));
    // The two allocations are tested together, so if one fails the other is still freed.
    if (!shown || !rpath) {
        os_free(shown);
        os_free(rpath);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    // This stays null until the handle is complete; every later exit goes through out, which frees
    // both buffers.
    void *result = nullptr;
    zvsd_cli_ctx *s = zvsd_cli_connect(path, args->abort, &dev->err);
    if (!s) {
        BD_DBG("zvsd_cli_connect [%s] failed\n", hide(path, shown));
        goto out;
    }
    if (url_get_path(path, rpath, 4096) < 0) {
        BD_DBG("url_get_path [%s] failed\n", hide(path, shown));
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        // From the connect onwards, each failure has to end the session itself, because no handle
        // owns it yet.
        zvsd_cli_exit(s);
        goto out;
    }
    {
        // The flag is set in the caller's args, not in a copy, so it remains there after open
        // returns.
        args->oflag |= BD_O_TRACK;
        zvsd_cli_file *f = zvsd_cli_open(s, rpath, int(args->oflag));
        if (!f) {
            BD_DBG("zvsd_cli_open [%s] oflag=0x%x error: %s\n", hide(path, shown), args->oflag, zvsd_cli_errstr(s));
            zvsd_cli_exit(s);
            goto out;
        }
        os_file_info info{};
        if (zvsd_cli_ioctl(f, 0, &info, int(sizeof(info))) < 0) {
            BD_DBG("zvsd_cli_ioctl get_info error: %s\n", zvsd_cli_errstr(s));
            // The file belongs to the session, so it is closed first; the same order holds in
            // bdrv_zvsd_close.
            zvsd_cli_close(f);
            zvsd_cli_exit(s);
            goto out;
        }
        if (info.size < 0) {
            // the session writes into the device's error record as it
            // closes: the cause goes in after it
            zvsd_cli_close(f);
            zvsd_cli_exit(s);
            check_size(dev, info.size, __LINE__, __func__);
            goto out;
        }
        auto *h = static_cast<bdrv_zvsd_handle *>(safe_malloc(sizeof(bdrv_zvsd_handle)));
        // The handle takes over session and file here, and from now on only bdrv_zvsd_close
        // releases them.
        h->session = s;
        h->file = f;
        h->info = info;
        dev->fsize = uint64_t(info.size);
        // A sector size already set on the device wins: 4096 stays even if the server reports 512,
        // and only 0 is replaced.
        if (dev->sector_size == 0)
            dev->sector_size = int32_t(info.sector_size);
        dev->keep_pos = 1;
        result = h;
    }
out:
    os_free(shown);
    os_free(rpath);
    return result;
}

int bdrv_zvsd_close(void *handle)
{
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    if (!h)
        return 0;
    // the service's close of a written file is where its data is settled:
    // an error answer fails the close
    const int r = zvsd_cli_close(h->file) != 0 ? -1 : 0;
    // The file's result is already saved in r, so the session and the handle are released even
    // when that close failed.
    zvsd_cli_exit(h->session);
    os_free(h);
    return r;
}

int32_t bdrv_zvsd_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    (void)dev;
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    // The offset is not interpreted here, so BD_OFF_CUR reaches the client as it is.
    return int32_t(zvsd_cli_pread(h->file, buf, len, offset));
}

int32_t bdrv_zvsd_readz(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len, uint32_t *packed_len)
{
    (void)dev;
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    return int32_t(zvsd_cli_preadz(h->file, buf, int32_t(len), packed_len, offset));
}

int32_t bdrv_zvsd_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len)
{
    (void)dev;
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    return int32_t(zvsd_cli_pwrite(h->file, buf, len, offset));
}

int32_t bdrv_zvsd_writez(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t plain_len,
                         uint32_t packed_len)
{
    (void)dev;
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    // Both lengths are passed as int32_t, so callers must keep them below 2^31.
    return int32_t(zvsd_cli_pwritez(h->file, buf, int32_t(plain_len), int32_t(packed_len), offset));
}

int64_t bdrv_zvsd_size(bd_dev *dev, void *handle)
{
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    os_file_info info{};
    // The order matters: after a failed request info is still zeroed, and its size of 0 would pass
    // the check. The server is asked on each call, so the answer can differ from the dev->fsize
    // set at open.
    if (zvsd_cli_ioctl(h->file, 0, &info, int(sizeof(info))) < 0 || check_size(dev, info.size, __LINE__, __func__) != 0)
        return -1;
    return info.size;
}

int32_t bdrv_zvsd_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len)
{
    (void)arg_len;
    auto *h = static_cast<bdrv_zvsd_handle *>(handle);
    zvsd_cli_file *f = h->file;
    // The command alone decides what arg points to. Since arg_len is ignored, the caller must pass
    // exactly the type that the case casts to.
    switch (cmd) {
    case BLOCK_SYNC:
        return zvsd_cli_flush(f);
    case BLOCK_SET_OFFSET:
        // Just the sign of the seek's result is kept; anything not negative becomes 0.
        return zvsd_cli_seek(f, int64_t(*static_cast<uint64_t *>(arg)), 0) < 0 ? -1 : 0;
    case BLOCK_TRUNCATE:
        return zvsd_cli_set_size(f, *static_cast<uint64_t *>(arg));
    case BLOCK_FINISH:
        // Nothing is sent for this command; an error in settling written data shows up in the
        // result of bdrv_zvsd_close.
        return 0;
    case BLOCK_GET_PACK_TYPE:
        *static_cast<int32_t *>(arg) = zvsd_cli_pack_type(f);
        return 0;
    // The yes or no is stored through arg; the return value is 0 either way.
    case BLOCK_HAS_CHAIN_IO:
        *static_cast<int32_t *>(arg) = zvsd_cli_is_ver_1_8_2(f);
        return 0;
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE: {
        // The offsets sit inside the request batch, so the window start goes along as the last
        // argument instead of being added to a single offset.
        auto *a = static_cast<bd_chain_arg *>(arg);
        int64_t n = cmd == BLOCK_CHAIN_PREAD
                        ? zvsd_cli_chain_pread(f, a->req, a->req_len, a->ans, a->ans_size, dev->vol_start)
                        : zvsd_cli_chain_pwrite(f, a->req, a->req_len, a->ans, a->ans_size, dev->vol_start);
        return int32_t(n);
    }
    case BLOCK_PWRITEX: {
        auto *a = static_cast<bd_pwritex_arg *>(arg);
        // With a window start of 1048576, offset 4096 becomes 1052672. If the unsigned sum wraps,
        // it is smaller than the offset: 2^64-4096 plus 8192 gives 4096, which the test below
        // refuses.
        uint64_t off = a->offset + dev->vol_start;
        if (off < a->offset) {
            errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
            return -1;
        }
        return int32_t(zvsd_cli_pwritex(f, a->pattern, a->len, off));
    }
    case BLOCK_HASH_INIT: {
        auto *a = static_cast<bd_hash_init_arg *>(arg);
        return zvsd_cli_hash_init(f, a->kinds, a->block_size, a->use_pool, a->text);
    }
    case BLOCK_HASH_CAL: {
        auto *a = static_cast<bd_cal_arg *>(arg);
        return zvsd_cli_hash_cal(f, a->offset, a->len, a->out, a->out_size);
    }
    case BLOCK_HASH_GET: {
        auto *a = static_cast<bd_hash_get_arg *>(arg);
        return zvsd_cli_hash_get(f, a->kinds, a->out, a->out_size);
    }
    case BLOCK_HASH_BS_GET: {
        // This shares the argument type of BLOCK_HASH_GET, but the kinds member is not read.
        auto *a = static_cast<bd_hash_get_arg *>(arg);
        return zvsd_cli_hash_get2(f, a->out, a->out_size);
    }
    case BLOCK_COUNT_INIT: {
        auto *a = static_cast<bd_count_init_arg *>(arg);
        return zvsd_cli_bcount_init(f, int(a->mode), a->block_size, a->use_pool, a->text);
    }
    case BLOCK_COUNT_CAL: {
        auto *a = static_cast<bd_cal_arg *>(arg);
        return zvsd_cli_bcount_cal(f, a->offset, a->len, a->out, a->out_size);
    }
    case BLOCK_PWRITEX_INIT: {
        auto *a = static_cast<bd_pwritex_init_arg *>(arg);
        return zvsd_cli_pwritex_init(f, a->pattern, a->block_size);
    }
    case BLOCK_GET_HASH_ALGO: {
        // A local variable receives the answer, so arg is untouched on failure, and memcpy makes
        // no demand on its alignment.
        uint64_t kinds = 0;
        if (zvsd_cli_hash_algo(f, &kinds) < 0)
            return -1;
        memcpy(arg, &kinds, sizeof(kinds));
        return 0;
    }
    case BLOCK_GET_RAW_INFO: {
        auto *out = static_cast<os_file_info *>(arg);
        os_file_info now{};
        if (zvsd_cli_ioctl(f, 0, &now, int(sizeof(now))) < 0 || check_size(dev, now.offset, __LINE__, __func__) != 0)
            return -1;
        int64_t off = now.offset;
        if (zvsd_cli_ioctl(f, 0, &now, int(sizeof(now))) < 0 || check_size(dev, now.size, __LINE__, __func__) != 0)
            return -1;
        // The caller's record is written only from here on, after both values have passed, so a
        // failure leaves it unchanged.
        out->offset = off;
        out->size = now.size;
        out->type = h->info.type;
        memcpy(out->model, h->info.model, sizeof(out->model));
        // The model text came from the server and may fill the whole array, so the last byte is
        // forced to 0 to end the string.
        out->model[sizeof(out->model) - 1] = 0;
        return 0;
    }
    default:
        errp_set(&dev->err, k_src, __LINE__, "bdrv_zvsd_ioctl", BD_E_NOT_SUPPORTED, "%s",
                 verr2str(BD_E_NOT_SUPPORTED));
        BD_ERR("invliad cmd_code=%d\n", cmd);
        return -1;
    }
}

}  // namespace

// The client's own key (the time-outs are the layer's): the transfer codec.
constexpr const char *k_zvsd_keys[] = {"pack", nullptr};

const bd_drv bdrv_zvsd_drv = {
    .type = BD_TYPE_ZVSD,
    .name = "zvsd",
    .probe = bdrv_zvsd_probe,
    .open = bdrv_zvsd_open,
    .close = bdrv_zvsd_close,
    .read = bdrv_zvsd_read,
    .bdrv_readz = bdrv_zvsd_readz,
    .write = bdrv_zvsd_write,
    .bdrv_writez = bdrv_zvsd_writez,
    .size = bdrv_zvsd_size,
    .ioctl = bdrv_zvsd_ioctl,
    .keys = k_zvsd_keys,
};

int bdrv_zvsd_init()
{
    // This sets up the client library as a whole; sessions are made per device in bdrv_zvsd_open.
    zvsd_cli_init();
    return 0;
}

int bdrv_zvsd_exit()
{
    // The counterpart of bdrv_zvsd_init; single sessions end in bdrv_zvsd_close.
    zvsd_cli_lib_exit();
    return 0;
}
