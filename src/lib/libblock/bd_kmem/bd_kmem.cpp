// The "kmem" driver: a placeholder device addressed as
// dev://kmem_disk?size=<size> that only has a size.  It reads its first
// sector as zeros and refuses everything else; no memory is kept for it.
#include "libblock/bd_kmem/bd_kmem.h"

#include <cstdint>
#include <cstring>

#include "libblock/bd_mem/bd_mem.h"
#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_kmem";

// Claims a path only when its scheme is dev and its host is exactly "kmem_disk"; the comparison is
// case-sensitive.
int bdrv_kmem_probe(const char *path, uint32_t flags, void *opaque) {
    (void)flags;
    (void)opaque;
    if (url_get_proto_type(path) != URL_PROTO_DEV) return -1;
    char host[URL_PART_SIZE];
    if (url_get_host(path, host) != 0) return -1;
    return strcmp(host, "kmem_disk") == 0 ? 0 : -1;
}

void *bdrv_kmem_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    int64_t size = (int64_t)url_get_query_size(path, "size", 0);
    if (size <= 0) {
        BD_LOG(LOG2_ERR, "failed to get mem disk size\n");
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "failed to get mem disk size");
        return nullptr;
    }
    int64_t avail = (int64_t)os_mem_available();
    if (avail <= 0) {
        BD_LOG(LOG2_ERR, "failed to get phy memory size\n");
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "failed to get phy memory size");
        return nullptr;
    }
    // Values 1 to 99 are a percentage of the memory available now, 100 and up are bytes. With
    // 8000000000 available, size=25 becomes 2000000000, while size=100 stays 100 bytes. Only the
    // byte form needs the upper bound, since a percentage below 100 cannot exceed what is
    // available.
    if (size < 100) {
        BD_LOG(LOG2_DBG, "memory Percentage mode\n");
        size = (int64_t)((uint64_t)avail * (uint64_t)size / 100);
    } else if (size > avail) {
        BD_LOG(LOG2_ERR, "size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    // Open signals failure with a null pointer, so success needs some non-null handle. These eight
    // bytes are only that token: reads, writes, size and ioctl ignore them, and close frees them.
    void *h = os_malloc0(sizeof(uint64_t));
    if (!h) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    dev->fsize = (uint64_t)size;
    return h;
}

int bdrv_kmem_close(void *handle) {
    os_free(handle);
    return 0;
}

// Only the first sector exists to readers, and it holds zeros: the caller's
// buffer is filled so that nothing uninitialised travels on as data.
int32_t bdrv_kmem_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len) {
    (void)handle;
    // The request must be exactly one sector at offset 0. With a sector size of 512, reading 512
    // bytes at 0 succeeds, but 1024 bytes at 0 or 512 bytes at 512 returns -1. Testing for a
    // positive sector size first keeps a negative one from turning into a huge unsigned length.
    if (offset != 0 || dev->sector_size <= 0 || len != (uint32_t)dev->sector_size) return -1;
    memset(buf, 0, len);
    return (int32_t)len;
}

// Refuses every write, whatever its offset or length, and leaves the device's error record
// untouched.
int32_t bdrv_kmem_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len) {
    (void)dev;
    (void)handle;
    (void)offset;
    (void)buf;
    (void)len;
    return -1;
}

int64_t bdrv_kmem_size(bd_dev *dev, void *handle) {
    (void)handle;
    return (int64_t)dev->fsize;
}

}  // namespace

// The ioctl slot is shared with the mem driver and reads raw_model and err_src back through
// dev->drv, so both must be filled in here.
const bd_drv bdrv_kmem_drv = {
    .type = BD_TYPE_KMEM,
    .name = "kmem",
    .probe = bdrv_kmem_probe,
    .open = bdrv_kmem_open,
    .close = bdrv_kmem_close,
    .read = bdrv_kmem_read,
    .write = bdrv_kmem_write,
    .size = bdrv_kmem_size,
    .ioctl = bdrv_memory_disk_ioctl,
    .raw_model = "bd_type=kmem",
    .err_src = k_src,
    .keys = k_mem_query_keys,
};
