// The "vmdk2" driver: a kind-1 comm table over the VMDK writer.  Read-only
// opens of ".vmdk" paths are left to the drivers asked after it.
#include "libblock/bd_vmdk2/bd_vmdk2.h"

#include <strings.h>

#include <cstring>

#include "libblock/block/block.h"
#include "libblock/plug_comm/plug_comm.h"
#include "libvmdk/libvmdk.h"
#include "roreri/string/str_url.h"

namespace {

// Not const: the descriptor hands it on as its opaque word, a plain pointer
// that plug-in descriptors share.
comm_ops g_vmdk2_ops = {
    .kind = COMM_KIND_OPS,
    .drv = &bdrv_vmdk2_drv,
    .open = vmdk_open_comm,
    .close = vmdk_close,
    .fsize = vmdk_fsize,
    .sector_size = vmdk_sector_size,
    .size_type = vmdk_size_type,
    .pread = vmdk_pread,
    .pwrite = vmdk_pwrite,
    .sync = vmdk_sync,
};

}  // namespace

const bd_drv bdrv_vmdk2_drv = comm_drv(BD_TYPE_VMDK2, "vmdk2", bdrv_vmdk2_probe, &g_vmdk2_ops, k_vmdk_query_keys);

int bdrv_vmdk2_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)opaque;
    if (oflag & BD_O_RDONLY) return -1;
    return bd_probe_local(path, 4096, [](const char *part) {
        size_t n = strlen(part);
        return n >= 5 && strcasecmp(part + n - 5, ".vmdk") == 0;
    });
}

