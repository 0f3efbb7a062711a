// Pack-mode decision between two devices, hashing and counting a device
// range in this process or on the remote file server, and the growth test.
#include <cstring>

#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_log.h"
#include "roreri/tframe/file_bcount.h"
#include "roreri/tframe/file_hash.h"

namespace {

int invalid(bd_dev *dev)
{
    BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
    return BD_E_INVALID;
}

// The same, answered as a failed command (-1).
int refuse(bd_dev *dev)
{
    invalid(dev);
    return -1;
}

bool remote(const bd_dev *dev, uint8_t force_local)
{
    return dev->drv->type == BD_TYPE_ZVSD && !force_local;
}

// The server hashes or counts the range it is asked for and answers
// success whatever the file holds there, without saying how much it read:
// a range past the size the open stated would count bytes that do not
// exist.  Such a step is refused before it is sent: true then.
bool past_end(bd_dev *dev, uint64_t abs, uint32_t len)
{
    if (abs <= dev->fsize && len <= dev->fsize - abs) return false;
    BD_ERRP_SET(dev, BD_E_FAIL, "step at offset %llu of %u bytes reaches past the %llu bytes of the file",
                (unsigned long long)abs, len, (unsigned long long)dev->fsize);
    return true;
}

// Callbacks of the local engines: reads go through the layer, so they land
// in the window and are deciphered.
int32_t dev_pread(void *user, void *buf, uint32_t len, uint64_t offset)
{
    return bd_pread(static_cast<bd_dev *>(user), buf, len, offset);
}

void dev_perror(void *user, pl_err *errp)
{
    bd_vperror(static_cast<bd_dev *>(user), errp);
}

// The pack information of a zvz device, when the rule needs it.
int pack_info(bd_dev *dev, bd_pack_info *info)
{
    memset(info, 0, sizeof(*info));
    return bd_get_pack_info(dev, info) < 0 ? -1 : 0;
}

int set_pack_info(bd_dev *out, uint32_t codec, uint32_t sector_size, uint32_t block_len)
{
    bd_pack_info info = {1, codec, sector_size, block_len};
    return bd_ioctl(out, BLOCK_SET_PACK_INFO, &info, sizeof(info)) < 0 ? -1 : 0;
}

}  // namespace

int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_mode *pm)
{
    int64_t a = bd_get_pack_type(in);
    int64_t b = bd_get_pack_type(out);
    if (a < 0 || b < 0) return -1;
    const bool in_zvz = in->drv->type == BD_TYPE_ZVZ;
    const bool out_zvz = out->drv->type == BD_TYPE_ZVZ;
    bd_pack_info ii = {}, oi = {};
    if (in_zvz && pack_info(in, &ii) != 0) return -1;
    if (out_zvz && pack_info(out, &oi) != 0) return -1;
    uint32_t on = 0;
    if (!out_zvz) {
        on = a != 0 && a == b;
        if (in_zvz) pm->block_len = ii.block_len;
    } else if (oi.settable != 1) {
        // a container's records all have its block length: records of
        // another length cannot be stored as they are
        on = in_zvz ? a == oi.codec_id && ii.block_len == oi.block_len : (a != 0 && a == oi.codec_id);
        pm->block_len = oi.block_len;
    } else if (!in_zvz) {
        on = a != 0;
        uint32_t codec = a != 0 ? static_cast<uint32_t>(a) : oi.codec_id;
        if (set_pack_info(out, codec, pm->sector_size, pm->block_len) != 0) return -1;
    } else {
        on = 1;
        pm->block_len = ii.block_len;
        if (set_pack_info(out, static_cast<uint32_t>(a), pm->sector_size, ii.block_len) != 0) return -1;
    }
    // Packed blocks bypass the device cipher and would be stored in the
    // clear: no packed transfer when either end enciphers.
    if (in->cipher || out->cipher) on = 0;
    pm->on = on;
    in->readz_on = static_cast<uint8_t>(on);
    out->writez_on = static_cast<uint8_t>(on);
    return 0;
}

int bd_clear_pack_mode(bd_dev *in, bd_dev *out)
{
    in->readz_on = 0;
    out->writez_on = 0;
    return 0;
}

int bd_hash_init(bd_dev *dev, bd_hash_init_arg *arg)
{
    if (!dev || !arg) return -1;
    dev->hash_local = arg->force_local;
    if (remote(dev, dev->hash_local)) return bd_ioctl(dev, BLOCK_HASH_INIT, arg, sizeof(*arg)) < 0 ? -1 : 0;
    if (dev->hash) file_hash_close(dev->hash);
    dev->hash = nullptr;
    arg->text[sizeof(arg->text) - 1] = '\0';
    int64_t size = bd_size(dev);
    file_hash_param p = {};
    p.flags = arg->kinds;
    p.user = dev;
    p.pread = dev_pread;
    p.vperror = dev_perror;
    p.total_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    p.block_size = arg->block_size;
    p.parallel = arg->use_pool;
    p.resume = arg->text[0] ? arg->text : nullptr;
    dev->hash = file_hash_open(&p, &dev->err);
    return dev->hash ? 0 : -1;
}

int64_t bd_hash_cal(bd_dev *dev, uint64_t offset, uint32_t len, char *out, uint32_t out_size)
{
    if (offset == BD_OFF_CUR) return invalid(dev);
    if (remote(dev, dev->hash_local)) {
        bd_cal_arg a = {bd_abs_offset(dev, offset), len, out, out_size, 0};
        if (past_end(dev, a.offset, len) || bd_ioctl(dev, BLOCK_HASH_CAL, &a, sizeof(a)) < 0) return -1;
        return a.result_len != 0 ? a.result_len : len;
    }
    if (!dev->hash) return refuse(dev);
    if (file_hash_cal(dev->hash, offset, len) < 0) return -1;
    if (out && file_hash_get_ctx(dev->hash, out, out_size) < 0) return -1;
    return static_cast<int64_t>(file_hash_last_len(dev->hash));
}

int bd_hash_get(bd_dev *dev, uint32_t kinds, void *out, uint32_t out_size)
{
    if (remote(dev, dev->hash_local)) {
        bd_hash_get_arg a = {kinds, out, out_size};
        return bd_ioctl(dev, BLOCK_HASH_GET, &a, sizeof(a)) < 0 ? -1 : 0;
    }
    if (!dev->hash) {
        return refuse(dev);
    }
    return file_hash_get(dev->hash, kinds, out, out_size) < 0 ? -1 : 0;
}

int bd_hash_bs_get(bd_dev *dev, char *out, uint32_t out_size)
{
    if (remote(dev, dev->hash_local)) {
        bd_hash_get_arg a = {0, out, out_size};
        return bd_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof(a)) < 0 ? -1 : 0;
    }
    if (!out) return 0;
    if (!dev->hash) {
        return refuse(dev);
    }
    return file_hash_get_blocks(dev->hash, out, out_size) < 0 ? -1 : 0;
}

int bd_count_init(bd_dev *dev, bd_count_init_arg *arg)
{
    if (!dev || !arg) return -1;
    dev->bcount_local = arg->force_local;
    if (remote(dev, dev->bcount_local)) return bd_ioctl(dev, BLOCK_COUNT_INIT, arg, sizeof(*arg)) < 0 ? -1 : 0;
    if (dev->bcount) file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    arg->text[sizeof(arg->text) - 1] = '\0';
    file_bcount_param p = {};
    p.user = dev;
    p.pread = dev_pread;
    p.vperror = dev_perror;
    p.block_size = arg->block_size;
    p.pool = arg->use_pool;
    p.resume = arg->text[0] ? arg->text : nullptr;
    dev->bcount = file_bcount_open(&p, &dev->err);
    return dev->bcount ? 0 : -1;
}

int64_t bd_count_cal(bd_dev *dev, uint64_t offset, uint32_t len, char *out, uint32_t out_size)
{
    if (offset == BD_OFF_CUR) return invalid(dev);
    if (remote(dev, dev->bcount_local)) {
        bd_cal_arg a = {bd_abs_offset(dev, offset), len, out, out_size, 0};
        if (past_end(dev, a.offset, len) || bd_ioctl(dev, BLOCK_COUNT_CAL, &a, sizeof(a)) < 0) return -1;
        return a.result_len != 0 ? a.result_len : len;
    }
    if (!dev->bcount) return refuse(dev);
    // the counter picks its pool or its consumer by the mode fixed at open
    if (file_bcount_cal(dev->bcount, offset, len) < 0) return -1;
    if (out && file_bcount_get_ctx(dev->bcount, out, out_size) < 0) return -1;
    return static_cast<int64_t>(file_bcount_last_len(dev->bcount));
}

int bd_extend_test(bd_dev *dev, uint64_t offset, uint64_t len)
{
    uint32_t type = dev->drv->type;
    if (type != BD_TYPE_FILE && type != BD_TYPE_ZVSD) {
        BD_DBG("not support\n");
        return 0;
    }
    bd_dev_info info;
    if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) {
        BD_DBG("bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED) return 0;
    uint64_t end = (offset == BD_OFF_CUR ? info.offset : offset) + len;
    if (end <= info.size) return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        BD_DBG("type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    int r = bd_truncate(dev, end) < 0 ? 1 : 0;
    if (bd_truncate(dev, info.size) < 0) BD_ERR("truncate back to %llu failed\n", (unsigned long long)info.size);
    bd_set_offset(dev, info.offset);
    return r;
}
