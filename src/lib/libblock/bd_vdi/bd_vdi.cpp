// The "vdi" driver: a VDI disk image through the VDI reader, read-only.
#include "libblock/bd_vdi/bd_vdi.h"

#include <cstring>

#include "libblock/bd_image/bd_image.h"
#include "libblock/bd_mem/bd_mem.h"
#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "libvdi/libvdi.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_url.h"

namespace {

// Serves a local ".vdi" file to the block layer as a read-only device. The probe accepts a path by
// its ending, open turns it into a local path and stores the reader's context in a small heap
// handle, and reads then seek and read through that context. Failures go into the device's error
// record, and close releases context and handle together.
constexpr const char *k_src = "src/lib/libblock/bd_vdi";

struct vdi_handle {
    vdi_ctx *ctx;
};

bool ends_with_vdi(const char *path)
{
    size_t n = strlen(path);
    // The length test keeps path + n - 4 inside the string; "A.VDI" matches, since case is
    // ignored.
    return n >= 4 && strcasecmp(path + n - 4, ".vdi") == 0;
}

int bdrv_vdi_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    return bd_probe_local(path, URL_BUF_SIZE, ends_with_vdi);
}

int bdrv_vdi_close(void *handle)
{
    auto *h = static_cast<vdi_handle *>(handle);
    if (!h) return 0;
    vdi_close(h->ctx);
    os_free(h);
    return 0;
}

void *bdrv_vdi_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    // The low three bits hold the access mode, so other flags in oflag do not cause a refusal.
    if ((args->oflag & 7) != BD_O_RDONLY) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "oflag=0x%x Only read-only open files are supported",
                 args->oflag);
        return nullptr;
    }
    char local[URL_BUF_SIZE];
    if (url_get_path(path, local, sizeof(local)) != 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        return nullptr;
    }
    path_to_unix(local);
    auto *h = static_cast<vdi_handle *>(os_malloc0(sizeof(vdi_handle)));
    if (!h) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    // The reader gets the device's error record itself, so the failure branch below only frees the
    // handle.
    h->ctx = vdi_open(local, BD_O_RDONLY, &dev->err);
    if (!h->ctx) {
        os_free(h);
        return nullptr;
    }
    int64_t size = vdi_get_size(h->ctx);
    if (size < 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "failed to get VDI file size");
        // The handle already owns the context here, so the driver's own close releases both.
        bdrv_vdi_close(h);
        return nullptr;
    }
    dev->fsize = (uint64_t)size;
    return h;
}

int32_t bdrv_vdi_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    auto *h = static_cast<vdi_handle *>(handle);
    // A length of 0 after this ends the read before the context's position is touched.
    len = bdrv_image_read_len(dev, offset, len);
    if (len == 0) return 0;
    // Seek and read are two steps on one shared position, so calls on the same handle must not
    // interleave.
    if (vdi_seek(h->ctx, (int64_t)offset, 0) < 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        return -1;
    }
    int64_t n = vdi_read(h->ctx, buf, len);
    if (n < 0) {
        errp_cpy(&dev->err, vdi_error(h->ctx));
        return -1;
    }
    return (int32_t)n;
}

int32_t bdrv_vdi_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len)
{
    (void)handle;
    (void)offset;
    (void)buf;
    (void)len;
    errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NOT_SUPPORTED, "Not supported.");
    return -1;
}

}  // namespace

// Designated initialisers must follow bd_drv's member order.
const bd_drv bdrv_vdi_drv = {
    .type = BD_TYPE_VDI,
    .name = "vdi",
    .probe = bdrv_vdi_probe,
    .open = bdrv_vdi_open,
    .close = bdrv_vdi_close,
    .read = bdrv_vdi_read,
    .write = bdrv_vdi_write,
    .size = bdrv_image_size,
    .ioctl = bdrv_memory_disk_ioctl,
    .raw_model = "bd_type=vdi",
    .err_src = k_src,
};
