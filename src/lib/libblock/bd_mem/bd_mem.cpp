// The "mem" driver: a sparse disk in this process's memory, addressed as
// dev://umem_disk?size=<size>.  Pages are allocated on first write; bytes
// never written read as zeros.  The contents live until the device closes.
#include "libblock/bd_mem/bd_mem.h"

#include <cstdint>
#include <cstring>

#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_disk.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_mem";

// Owns the disk: open creates it and close releases it together with this record.
struct bdrv_mem_handle {
    mem_disk *disk;
};

int bdrv_mem_probe(const char *path, uint32_t flags, void *opaque) {
    (void)flags;
    (void)opaque;
    if (url_get_proto_type(path) != URL_PROTO_DEV) return -1;
    char host[URL_PART_SIZE];
    if (url_get_host(path, host) != 0) return -1;
    return strcmp(host, "umem_disk") == 0 ? 0 : -1;
}

void *bdrv_mem_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    int64_t size = (int64_t)url_get_query_size(path, "size", 0);
    if (size <= 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "failed to get mem disk size");
        return nullptr;
    }
    // Sizes of 100 and up are bytes and are not compared with the available memory, because pages
    // are only allocated when written.
    if (size < 100) {
        // 1..99: that percentage of the memory available now.
        size = (int64_t)(os_mem_available() * (uint64_t)size / 100);
        // The integer division can round down to nothing: 1 percent of 99 bytes is 0, as is any
        // share when no memory is reported.
        if (size <= 0) {
            errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "failed to get kmem disk size");
            return nullptr;
        }
    }
    bdrv_mem_handle *h = (bdrv_mem_handle *)os_malloc0(sizeof(bdrv_mem_handle));
    if (h) h->disk = mem_disk_alloc(size);
    // One test covers both failures. The disk is only allocated once the handle exists, so on this
    // path there is never a disk to release, only a handle that may be null.
    if (!h || !h->disk) {
        os_free(h);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    dev->fsize = (uint64_t)size;
    return h;
}

int bdrv_mem_close(void *handle) {
    bdrv_mem_handle *h = (bdrv_mem_handle *)handle;
    if (!h) return 0;
    // The disk goes first, since its pointer is stored in the handle freed next.
    mem_disk_free(h->disk);
    os_free(h);
    return 0;
}

// Bytes of a transfer of len at offset that lie inside the disk.
uint32_t cut_len(const mem_disk *disk, uint64_t offset, uint32_t len) {
    uint64_t size = (uint64_t)disk->size;
    // Must precede the subtraction, which would wrap around for an offset past the end. For a disk
    // of 1000 bytes, 200 bytes at 900 are cut to 100, and any length at 1000 gives 0.
    if (offset >= size) return 0;
    uint64_t room = size - offset;
    // Keeps the count representable in the signed 32-bit result of the read and write slots.
    if (len > 0x7FFFF000u) len = 0x7FFFF000u;
    return room < len ? (uint32_t)room : len;
}

// A read crossing the end comes back short, and one starting at or past the end returns 0 without
// an error record.
int32_t bdrv_mem_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len) {
    bdrv_mem_handle *h = (bdrv_mem_handle *)handle;
    uint32_t n = cut_len(h->disk, offset, len);
    if (n == 0) return 0;
    int64_t r = mem_disk_pread(h->disk, buf, n, (int64_t)offset);
    if (r < 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, nullptr);
        return -1;
    }
    return (int32_t)r;
}

// The disk never grows: data beyond its end is dropped and the shorter count returned. A failure
// is recorded as lack of memory, as writing is what allocates pages.
int32_t bdrv_mem_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len) {
    bdrv_mem_handle *h = (bdrv_mem_handle *)handle;
    uint32_t n = cut_len(h->disk, offset, len);
    if (n == 0) return 0;
    int64_t r = mem_disk_pwrite(h->disk, buf, n, (int64_t)offset);
    if (r < 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return -1;
    }
    return (int32_t)r;
}

int64_t bdrv_mem_size(bd_dev *dev, void *handle) {
    (void)dev;
    return ((bdrv_mem_handle *)handle)->disk->size;
}

}  // namespace

// Serves both memory drivers without touching the handle, whose layout differs between them.
// Whatever is specific to a driver comes from its table through dev->drv, so error records name
// the right source.
int32_t bdrv_memory_disk_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len) {
    (void)handle;
    (void)arg_len;
    const char *src = dev->drv->err_src;
    // Checked up front for the two commands that write through arg; other commands reach the
    // default branch without using it.
    if ((cmd == BLOCK_GET_PACK_TYPE || cmd == BLOCK_GET_RAW_INFO) && !arg) {
        errp_set(&dev->err, src, __LINE__, __func__, BD_E_INVALID, nullptr);
        return -1;
    }
    switch (cmd) {
    case BLOCK_GET_PACK_TYPE:
        *(uint32_t *)arg = 0;
        return 0;
    // Fills in only the type and model; the remaining fields keep what the caller put there.
    case BLOCK_GET_RAW_INFO: {
        os_file_info *info = (os_file_info *)arg;
        info->type = BD_RAW_VIRTUAL;
        str_safecopy(info->model, sizeof(info->model), dev->drv->raw_model);
        return 0;
    }
    default:
        errp_set(&dev->err, src, __LINE__, __func__, BD_E_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

const bd_drv bdrv_mem_drv = {
    .type = BD_TYPE_MEM,
    .name = "mem",
    .probe = bdrv_mem_probe,
    .open = bdrv_mem_open,
    .close = bdrv_mem_close,
    .read = bdrv_mem_read,
    .write = bdrv_mem_write,
    .size = bdrv_mem_size,
    .ioctl = bdrv_memory_disk_ioctl,
    .raw_model = "bd_type=mem",
    .err_src = k_src,
    .keys = k_mem_query_keys,
};
