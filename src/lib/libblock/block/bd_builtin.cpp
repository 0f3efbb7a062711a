// The built-in drivers, one entry each, in their fixed registration order:
// file, mem, kmem, zvsd, zvz, zvi, curl, vdi, smif, vmdk2, aff4.  The driver
// choice asks them from the last to the first, so the order matters.
#include "libblock/block/bd_builtin.h"

namespace {

const bd_builtin_entry k_builtins[] = {
    // BD_BUILTIN_PENDING: the drivers of this layer join here as they land,
    // each in its fixed place:
    //   {"file", bdrv_file_init, bdrv_file_exit},
    //   {"mem", bdrv_mem_init, bdrv_mem_exit},
    //   {"kmem", bdrv_kmem_init, nullptr},  // its exit is not called
    //   then zvsd, zvz, zvi, curl, vdi, smif, vmdk2, aff4.
    {nullptr, nullptr, nullptr},  // end
};

}  // namespace

const bd_builtin_entry *bd_builtin_list(size_t *count)
{
    *count = sizeof(k_builtins) / sizeof(k_builtins[0]) - 1;
    return k_builtins;
}
