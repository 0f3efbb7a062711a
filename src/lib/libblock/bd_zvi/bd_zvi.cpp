// The "zvi" driver: a kind-1 comm table over libzvi.
#include "libblock/bd_zvi/bd_zvi.h"

#include <strings.h>

#include <cstring>

#include "libblock/block/block.h"
#include "libblock/plug_comm/plug_comm.h"
#include "libzvi/libzvi.h"
#include "libzvi/zvi_text.h"
#include "roreri/string/str_url.h"

namespace {

// Not const: the descriptor hands it on as its opaque word, a plain pointer
// that plug-in descriptors share.
comm_ops g_zvi_ops = {
    .kind = COMM_KIND_OPS,
    .drv = &bdrv_zvi_drv,
    .open = zvi_open,
    .close = zvi_close,
    .fsize = zvi_size,
    .sector_size = zvi_sector_size,
    .size_type = nullptr,  // fixed size: raw type 6
    .pread = zvi_pread,
    .pwrite = zvi_pwrite,
    .sync = zvi_sync,
};

}  // namespace

const bd_drv bdrv_zvi_drv = comm_drv(BD_TYPE_ZVI, "zvi", bdrv_zvi_probe, &g_zvi_ops, k_zvi_query_keys);

int bdrv_zvi_is_desc(const char *path)
{
    if (url_get_proto_type(path) != URL_PROTO_FILE) return 0;
    zvi_text part;
    if (!part.ok() || url_get_path(path, part.p, part.size) != 0) return 0;
    size_t n = strlen(part.p);
    return n >= 4 && strcasecmp(part.p + n - 4, ".zvi") == 0;
}

int bdrv_zvi_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    return url_has_query(path, "wcache") || bdrv_zvi_is_desc(path) ? 0 : -1;
}

int bdrv_zvi_init()
{
    zvi_init();
    return 0;
}
