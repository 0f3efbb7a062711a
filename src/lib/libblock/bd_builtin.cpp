// The built-in drivers, one entry each, in their fixed registration order:
// file, mem, kmem, zvsd, zvz, zvi, curl, vdi, smif, vmdk2, aff4.  The driver
// choice asks them from the last to the first, so the order matters.
#include "libblock/block/bd_builtin.h"

#include "libblock/bd_aff4/bd_aff4.h"
#include "libblock/bd_curl/bd_curl.h"
#include "libblock/bd_file/bd_file.h"
#include "libblock/bd_kmem/bd_kmem.h"
#include "libblock/bd_mem/bd_mem.h"
#include "libblock/bd_smif/bd_smif.h"
#include "libblock/bd_vdi/bd_vdi.h"
#include "libblock/bd_vmdk2/bd_vmdk2.h"
#include "libblock/bd_zvi/bd_zvi.h"
#include "libblock/bd_zvsd/bd_zvsd.h"
#include "libblock/bd_zvz/bd_zvz.h"
#include "libpart/libpart.h"
#include "libzvi/fcache.h"

namespace {

const bd_builtin_entry k_builtins[] = {
    {"file", &bdrv_file_drv, nullptr, nullptr},
    {"mem", &bdrv_mem_drv, nullptr, nullptr},
    {"kmem", &bdrv_kmem_drv, nullptr, nullptr},
    {"zvsd", &bdrv_zvsd_drv, bdrv_zvsd_init, bdrv_zvsd_exit},
    {"zvz", &bdrv_zvz_drv, nullptr, nullptr},
    {"zvi", &bdrv_zvi_drv, bdrv_zvi_init, nullptr},
    {"curl", &bdrv_curl_drv, nullptr, bdrv_curl_exit},
    {"vdi", &bdrv_vdi_drv, nullptr, nullptr},
    {"smif", &bdrv_smif_drv, nullptr, nullptr},
    {"vmdk2", &bdrv_vmdk2_drv, nullptr, nullptr},
    {"aff4", &bdrv_aff4_drv, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},  // end
};

}  // namespace

const bd_builtin_entry *bd_builtin_list(size_t *count)
{
    *count = sizeof(k_builtins) / sizeof(k_builtins[0]) - 1;
    return k_builtins;
}

int bd_init()
{
    bd_set_format_hooks(libpart_get_vol, libfcache_default_name);
    size_t n = 0;
    const bd_builtin_entry *list = bd_builtin_list(&n);
    return bd_init_with(list, n);
}
