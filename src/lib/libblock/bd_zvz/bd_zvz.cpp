// The "zvz" driver.  The container stores whole blocks only (a short block
// seals it), while the copy engine writes in lengths of its own: the plain
// write slot therefore takes any length at the current end, stores the
// whole blocks and keeps the rest (less than one block) here until later
// writes complete the block, the copy is finished or the device is closed.
// The size, the current offset and the raw information count the kept
// bytes.  The packed slots move one whole record per call.
#include "libblock/bd_zvz/bd_zvz.h"

#include <cstring>

#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "libzvz/libzvz.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_zvz";
constexpr size_t k_path_size = 4096;
constexpr uint32_t k_default_block_len = 2u << 20;

struct bdrv_zvz_handle {
    zvz_ctx *ctx;
    uint8_t *keep;      // block_len bytes, from the first write
    uint32_t keep_len;  // bytes kept, always below block_len
    uint32_t keep_cap;
};

bdrv_zvz_handle *H(void *h) { return static_cast<bdrv_zvz_handle *>(h); }

uint64_t drv_offset(bdrv_zvz_handle *h) { return zvz_get_offset(h->ctx) + h->keep_len; }

// Writes the kept bytes as a block of their own (a short one seals the
// container).
int flush_kept(bdrv_zvz_handle *h) {
    if (h->keep_len == 0) return 0;
    int32_t r = zvz_pwrite(h->ctx, ZVZ_OFF_CUR, h->keep, h->keep_len);
    if (r < 0) return -1;
    h->keep_len = 0;
    return 0;
}

int bdrv_zvz_probe(const char *path, uint32_t flags, void *opaque) {
    (void)flags;
    (void)opaque;
    return bd_probe_local(path, k_path_size, [](const char *local) { return str_iend_with(local, ".zvz") != 0; });
}

void *bdrv_zvz_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    char local[k_path_size];
    if (url_get_path(path, local, sizeof(local)) != 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, nullptr);
        return nullptr;
    }
    path_to_unix(local);
    zvz_ctx *ctx = zvz_open(local, args->oflag, &dev->err);
    if (!ctx) return nullptr;
    int64_t size = zvz_size(ctx);
    if (size < 0) {
        BD_ERR("zvz_size failed\n");
        zvz_close(ctx);
        return nullptr;
    }
    auto *h = static_cast<bdrv_zvz_handle *>(os_malloc0(sizeof(bdrv_zvz_handle)));
    if (!h) {
        zvz_close(ctx);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->ctx = ctx;
    // A rescue keeps what an unfinished container holds, and is told so.
    if (zvz_is_unfinished(ctx))
        os_color_fprintf(stderr, 8, "unfinished container: %lld bytes readable; complete it with conv=resume\n",
                         (long long)size);
    dev->fsize = (uint64_t)size;
    dev->keep_pos = 1;
    return h;
}

int bdrv_zvz_close(void *handle) {
    bdrv_zvz_handle *h = H(handle);
    // a record still held or a container that cannot take its length is
    // not what was written: the close fails
    int r = flush_kept(h);
    if (zvz_close(h->ctx) != 0) r = -1;
    os_free_align(h->keep);
    os_free(h);
    return r;
}

int32_t bdrv_zvz_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len) {
    (void)dev;
    bdrv_zvz_handle *h = H(handle);
    if (offset == BD_OFF_CUR) offset = zvz_get_offset(h->ctx);
    return zvz_pread(h->ctx, offset, buf, len);
}

int32_t bdrv_zvz_readz(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len, uint32_t *packed_len) {
    (void)dev;
    bdrv_zvz_handle *h = H(handle);
    if (offset == BD_OFF_CUR) offset = zvz_get_offset(h->ctx);
    int32_t r = zvz_preadz(h->ctx, offset, buf, len, packed_len);
    if (r > 0) zvz_set_offset(h->ctx, offset + (uint32_t)r);
    return r;
}

int32_t bdrv_zvz_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len) {
    bdrv_zvz_handle *h = H(handle);
    if (offset == BD_OFF_CUR) offset = drv_offset(h);
    if (len == 0) return 0;
    if (zvz_is_sealed(h->ctx)) {
        errp_set(&dev->err, k_src, __LINE__, __func__, -113, nullptr);
        return -1;
    }
    // A new container that nobody gave a block length (no pack-information
    // handshake, e.g. with pack transport disabled) takes the engine's
    // default block size rather than refusing every write.
    if (zvz_get_block_len(h->ctx) == 0 && zvz_is_new(h->ctx) &&
        zvz_set_pack_info(h->ctx, zvz_get_pack_type(h->ctx), (uint32_t)dev->sector_size, k_default_block_len) != 0)
        return -1;
    const uint64_t end = (uint64_t)zvz_size(h->ctx) + h->keep_len;
    const uint32_t bl = zvz_get_block_len(h->ctx);
    if (offset != end || bl == 0 || len > 0x7FFFFFFFu) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID,
                 offset != end ? "Only supports tail write data" : nullptr);
        return -1;
    }
    auto *src = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    if (h->keep_cap < bl) {
        // the block length is only fixed once the first block is stored
        uint8_t *keep = static_cast<uint8_t *>(os_malloc_align(bl, 64));
        if (!keep) {
            errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
            return -1;
        }
        if (h->keep_len) memcpy(keep, h->keep, h->keep_len);
        os_free_align(h->keep);
        h->keep = keep;
        h->keep_cap = bl;
    }
    if (h->keep_len > 0) {
        uint32_t c = bl - h->keep_len < len ? bl - h->keep_len : len;
        memcpy(h->keep + h->keep_len, src, c);
        h->keep_len += c;
        done = c;
        if (h->keep_len < bl) return (int32_t)len;
        if (zvz_pwrite(h->ctx, ZVZ_OFF_CUR, h->keep, bl) < 0) {
            h->keep_len -= c;
            return -1;
        }
        h->keep_len = 0;
    }
    while (len - done >= bl) {
        if (zvz_pwrite(h->ctx, ZVZ_OFF_CUR, src + done, bl) < 0) return -1;
        done += bl;
    }
    if (done < len) {
        memcpy(h->keep, src + done, len - done);
        h->keep_len = len - done;
    }
    return (int32_t)len;
}

int32_t bdrv_zvz_writez(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t plain_len,
                        uint32_t packed_len) {
    bdrv_zvz_handle *h = H(handle);
    if (offset == BD_OFF_CUR) offset = drv_offset(h);
    if (h->keep_len > 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Only supports tail write data");
        return -1;
    }
    int32_t r = zvz_pwritez(h->ctx, offset, buf, plain_len, packed_len);
    return r < 0 ? -1 : r;
}

int64_t bdrv_zvz_size(bd_dev *dev, void *handle) {
    (void)dev;
    bdrv_zvz_handle *h = H(handle);
    int64_t n = zvz_size(h->ctx);
    return n < 0 ? n : n + h->keep_len;
}

int bdrv_zvz_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len) {
    (void)arg_len;
    bdrv_zvz_handle *h = H(handle);
    zvz_ctx *ctx = h->ctx;
    const bool needs_arg = cmd == BLOCK_SET_OFFSET || cmd == BLOCK_TRUNCATE || cmd == BLOCK_GET_PACK_TYPE ||
                           cmd == BLOCK_GET_PACK_INFO || cmd == BLOCK_SET_PACK_INFO || cmd == BLOCK_GET_RAW_INFO;
    if (needs_arg && !arg) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, nullptr);
        return -1;
    }
    switch (cmd) {
    case BLOCK_SYNC:
        return zvz_sync(ctx) == 1 ? 0 : -1;
    case BLOCK_SET_OFFSET: {
        uint64_t off;
        memcpy(&off, arg, sizeof(off));
        if (h->keep_len > 0) {
            if (off == drv_offset(h)) return 0;
            errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Offset cannot be greater than file length");
            return -1;
        }
        return zvz_set_offset(ctx, off) < 0 ? -1 : 0;
    }
    case BLOCK_TRUNCATE: {
        uint64_t size;
        memcpy(&size, arg, sizeof(size));
        if (zvz_truncate(ctx, size) != 1) return -1;
        h->keep_len = 0;
        return 0;
    }
    case BLOCK_FINISH:
        if (flush_kept(h) != 0) return -1;
        return zvz_woff_cache_write_to_file(ctx);
    case BLOCK_GET_PACK_TYPE: {
        uint32_t t = zvz_get_pack_type(ctx);
        memcpy(arg, &t, sizeof(t));
        return 0;
    }
    case BLOCK_GET_PACK_INFO: {
        bd_pack_info info = {zvz_is_new(ctx) && h->keep_len == 0 ? 1 : 0, zvz_get_pack_type(ctx),
                             (uint32_t)dev->sector_size, zvz_get_block_len(ctx)};
        memcpy(arg, &info, sizeof(info));
        return 0;
    }
    case BLOCK_SET_PACK_INFO: {
        bd_pack_info info;
        memcpy(&info, arg, sizeof(info));
        if (h->keep_len > 0 || zvz_set_pack_info(ctx, info.codec_id, info.sector_size, info.block_len) != 0) {
            if (h->keep_len > 0) errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, nullptr);
            return -1;
        }
        if (bd_sector_size_valid(zvz_get_sector_size(ctx))) dev->sector_size = (int32_t)zvz_get_sector_size(ctx);
        return 0;
    }
    case BLOCK_GET_RAW_INFO: {
        auto *info = static_cast<os_file_info *>(arg);
        uint64_t off = drv_offset(h);
        info->offset = (int64_t)off < 0 ? -1 : (int64_t)off;
        info->type = zvz_raw_type(ctx);
        str_safecopy(info->model, sizeof(info->model), "bd_type=zvz");
        return 0;
    }
    default:
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

}  // namespace

const bd_drv bdrv_zvz_drv = {
    .type = BD_TYPE_ZVZ,
    .name = "zvz",
    .probe = bdrv_zvz_probe,
    .open = bdrv_zvz_open,
    .close = bdrv_zvz_close,
    .read = bdrv_zvz_read,
    .bdrv_readz = bdrv_zvz_readz,
    .write = bdrv_zvz_write,
    .bdrv_writez = bdrv_zvz_writez,
    .size = bdrv_zvz_size,
    .ioctl = bdrv_zvz_ioctl,
};
