// The comm adaptor: block-driver operations over a comm_ops table or a
// loaded module's entry points.  The device's size is the one reported at
// open and never grows; reads stop there, and writes to a fixed-size device
// (raw type 6) do too.
#include "libblock/plug_comm/plug_comm.h"

#include <cstring>

#include "libblock/bd_plug/bd_plug.h"
#include "libblock/block/bd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"

namespace {

uint32_t table_kind(const void *table)
{
    uint32_t k = 0;
    memcpy(&k, table, sizeof(k));
    return k;
}

// The module's last error as a program code with its text.
void module_error(bd_dev *dev, const comm_handle *ch)
{
    auto *rec = static_cast<const plugin_rec *>(ch->table);
    int eno = rec->last_errno_fn(ch->h);
    verr code = os_verr_get(eno);
    ERRP_SET(&dev->err, code, "%s", verr2str(code));
}

// A failed table operation: -1, the cause in dev->err (a built-in table
// filled it itself; a module's comes from its last errno).
int32_t op_failed(bd_dev *dev, const comm_handle *ch)
{
    if (table_kind(ch->table) == COMM_KIND_PLUGIN) module_error(dev, ch);
    return -1;
}

// Bytes of a transfer of len at offset below the size fixed at open.
uint32_t cut_to_size(uint64_t fsize, uint64_t offset, uint32_t len)
{
    if (offset >= fsize) return 0;
    return fsize - offset < len ? static_cast<uint32_t>(fsize - offset) : len;
}

// Byte counts of the tables are at most len, which fits the result.
int32_t as_count(int64_t r)
{
    return r < 0 ? -1 : static_cast<int32_t>(r);
}

}  // namespace

void *comm_plugin_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    void *table = args->opaque;
    void *h = nullptr;
    if (table_kind(table) == COMM_KIND_OPS) {
        auto *ops = static_cast<comm_ops *>(table);
        h = ops->open(path, args->oflag, args->abort, &dev->err, args->orig_path);
        if (!h) return nullptr;
    } else {
        auto *rec = static_cast<plugin_rec *>(table);
        // opens nest on small thread stacks: the text buffer is on the heap
        auto *err = static_cast<char *>(os_malloc0(PLUG_ERR_TEXT_SIZE));
        if (!err) {
            ERRP_SET(&dev->err, BD_E_NO_MEMORY, "Memory allocation failed.");
            return nullptr;
        }
        h = rec->open_fn(path, args->oflag, err, nullptr);
        if (!h) {
            err[PLUG_ERR_TEXT_SIZE - 1] = '\0';
            ERRP_SET(&dev->err, BD_E_FAIL, "%s", err);
        }
        os_free(err);
        if (!h) return nullptr;
    }
    auto *ch = static_cast<comm_handle *>(os_malloc0(sizeof(comm_handle)));
    if (!ch) {
        if (table_kind(table) == COMM_KIND_OPS)
            static_cast<comm_ops *>(table)->close(h);
        else
            static_cast<plugin_rec *>(table)->close_fn(h);
        ERRP_SET(&dev->err, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    ch->h = h;
    ch->table = table;
    if (table_kind(table) == COMM_KIND_OPS) {
        auto *ops = static_cast<comm_ops *>(table);
        ch->raw_type = ops->size_type ? static_cast<uint32_t>(ops->size_type(h)) : BD_RAW_VIRTUAL;
        int64_t fs = ops->fsize(h);
        dev->fsize = fs < 0 ? 0 : static_cast<uint64_t>(fs);
        dev->sector_size = ops->sector_size(h);
    } else {
        auto *rec = static_cast<plugin_rec *>(table);
        ch->raw_type = rec->is_fixed_size_fn(h) != 0 ? BD_RAW_VIRTUAL : BD_RAW_FILE;
        int64_t fs = rec->fsize_fn(h);
        dev->fsize = fs < 0 ? 0 : static_cast<uint64_t>(fs);
        dev->sector_size = rec->sector_size_fn(h);
    }
    return ch;
}

int comm_plugin_close(void *handle)
{
    auto *ch = static_cast<comm_handle *>(handle);
    if (!ch) return 0;
    // a writer's close is where its image is completed: its failure is the
    // device's
    int r = table_kind(ch->table) == COMM_KIND_OPS ? static_cast<comm_ops *>(ch->table)->close(ch->h)
                                                   : static_cast<plugin_rec *>(ch->table)->close_fn(ch->h);
    os_free(ch);
    return r < 0 ? -1 : 0;
}

int32_t comm_plugin_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    auto *ch = static_cast<comm_handle *>(handle);
    len = cut_to_size(dev->fsize, offset, len);
    if (len == 0) return 0;
    int64_t r = table_kind(ch->table) == COMM_KIND_OPS
                    ? static_cast<comm_ops *>(ch->table)->pread(ch->h, buf, len, offset)
                    : static_cast<plugin_rec *>(ch->table)->pread_fn(ch->h, buf, len, offset);
    return r < 0 ? op_failed(dev, ch) : as_count(r);
}

int32_t comm_plugin_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len)
{
    auto *ch = static_cast<comm_handle *>(handle);
    if (ch->raw_type == BD_RAW_VIRTUAL) {
        if (offset > dev->fsize) {
            BD_ERR("roffset=%ld > fsize=%ld\n", static_cast<long>(offset), static_cast<long>(dev->fsize));
            return 0;
        }
        len = cut_to_size(dev->fsize, offset, len);
        if (len == 0) return 0;
    }
    int64_t r = table_kind(ch->table) == COMM_KIND_OPS
                    ? static_cast<comm_ops *>(ch->table)->pwrite(ch->h, buf, len, offset)
                    : static_cast<plugin_rec *>(ch->table)->pwrite_fn(ch->h, buf, len, offset);
    return r < 0 ? op_failed(dev, ch) : as_count(r);
}

int64_t comm_plugin_size(bd_dev *dev, void *handle)
{
    (void)handle;
    return static_cast<int64_t>(dev->fsize);
}

int32_t comm_plugin_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len)
{
    (void)arg_len;
    auto *ch = static_cast<comm_handle *>(handle);
    const bool ops = table_kind(ch->table) == COMM_KIND_OPS;
    switch (cmd) {
    case BLOCK_SYNC: {
        int (*sync)(void *) =
            ops ? static_cast<comm_ops *>(ch->table)->sync : static_cast<plugin_rec *>(ch->table)->sync_fn;
        if (!sync) break;
        return sync(ch->h) >= 0 ? 0 : op_failed(dev, ch);
    }
    case BLOCK_GET_PACK_TYPE:
        if (!arg) break;
        *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BLOCK_GET_RAW_INFO: {
        if (!arg) break;
        auto *info = static_cast<os_file_info *>(arg);
        info->type = ch->raw_type;
        const char *name = ops ? static_cast<comm_ops *>(ch->table)->drv->name
                               : static_cast<plugin_rec *>(ch->table)->name;
        str_sprintf_s(info->model, sizeof(info->model), "bd_type=%s", name ? name : "");
        return 0;
    }
    default:
        break;
    }
    ERRP_SET(&dev->err, BD_E_NOT_SUPPORTED, "Not supported.");
    return -1;
}

void comm_drv_fill(bd_drv *drv, uint32_t type, const char *name, int (*probe)(const char *, uint32_t, void *),
                   void *opaque)
{
    *drv = comm_drv(type, name, probe, opaque);
}
