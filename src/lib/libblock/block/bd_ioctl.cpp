// Control commands: the split between what the layer answers and what goes
// to the driver, the information records and the thin callers.
#include <cstring>

#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/tframe/pwritex.h"

namespace {

int32_t invalid(bd_dev *dev)
{
    BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
    return -1;
}

int32_t not_supported(bd_dev *dev)
{
    if (dev) BD_ERRP_SET(dev, BD_E_NOT_SUPPORTED, "Not supported.");
    return -1;
}

// Hands a command to the driver and returns its answer unchanged, so negative codes other than -1
// can reach the caller.
int32_t to_driver(bd_dev *dev, int32_t cmd, void *arg, int32_t arg_len)
{
    if (!dev->drv->ioctl) return not_supported(dev);
    return dev->drv->ioctl(dev, dev->handle, cmd, arg, arg_len);
}

// Only a device that reads an image's data as they stand can be checked
// against a digest the image stores, and only the image driver knows the
// command: every other device answers none.
int32_t stored_digest(bd_dev *dev, void *arg, int32_t arg_len)
{
    if (!arg) return invalid(dev);
    auto *a = static_cast<bd_stored_digest_arg *>(arg);
    // Cleared before any early return: "no digest" is a return of 0 with len 0, so callers must
    // look at len and not only at the result.
    a->len = 0;
    a->format = nullptr;
    const bool whole = dev->vol_start == 0 && (dev->vol_size == 0 || dev->vol_size == dev->fsize);
    if (!whole || dev->cipher || dev->drv->type != BD_TYPE_SMIF) return 0;
    return to_driver(dev, BLOCK_GET_STORED_DIGEST, arg, arg_len);
}

// A truncation size is window-relative: moved by the window start.  A
// window that ends before the device does cannot be cut without cutting
// what follows it.
int32_t truncate_window(bd_dev *dev, void *arg, int32_t arg_len)
{
    if (!arg) return invalid(dev);
    uint64_t size = 0;
    memcpy(&size, arg, sizeof(size));
    // With no start to add and no fixed end to respect, the size goes to the driver as given.
    if (dev->vol_start == 0 && !dev->vol_fixed) return to_driver(dev, BLOCK_TRUNCATE, arg, arg_len);
    // The second test keeps the sum below from wrapping. Example: a window of 500 bytes at 1000 is
    // refused on a file of 2000, as 1500 is less than 2000; on a file of 1500, a new size of 300
    // is sent as 1300.
    if (dev->vol_start + dev->vol_size < dev->fsize || size > UINT64_MAX - dev->vol_start) return invalid(dev);
    uint64_t abs = size + dev->vol_start;
    return to_driver(dev, BLOCK_TRUNCATE, &abs, sizeof(abs));
}

// The pattern writer's write: the device write at a window-relative offset.
// A cipher encrypts in place, so the pattern block is handed over as a copy
// and stays the plain pattern for the next block.
int32_t pattern_write(void *user, const void *buf, uint32_t len, uint64_t offset)
{
    auto *dev = static_cast<bd_dev *>(user);
    if (!dev->cipher) return bd_pwrite(dev, const_cast<void *>(buf), len, offset);
    void *copy = os_malloc(len);
    if (!copy) {
        BD_ERRP_SET(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    memcpy(copy, buf, len);
    int32_t r = bd_pwrite(dev, copy, len, offset);
    os_free(copy);
    return r;
}

int pattern_error(void *user, pl_err *errp)
{
    return bd_vperror(static_cast<bd_dev *>(user), errp);
}

// Binds the pattern writer to this device, so that its writes come back through pattern_write and
// its errors land in the device's record. It must run before pattern_exec.
int32_t pattern_init(bd_dev *dev, const void *arg)
{
    if (!arg) return invalid(dev);
    bd_pwritex_init_arg a;
    memcpy(&a, arg, sizeof(a));
    dev->pwx.pwrite = pattern_write;
    dev->pwx.vperror = pattern_error;
    dev->pwx.errp = &dev->err;
    return pwritex_init(&dev->pwx, dev, static_cast<int32_t>(a.pattern), a.block_size);
}

int32_t pattern_exec(bd_dev *dev, const void *arg)
{
    // pwx.buf shows whether pattern_init has prepared the writer; without it the command is
    // refused.
    if (!arg || !dev->pwx.buf) return invalid(dev);
    bd_pwritex_arg a;
    memcpy(&a, arg, sizeof(a));
    // The count is returned as int32_t, so a longer run could not be reported.
    if (a.len > INT32_MAX) return invalid(dev);
    // Only length and offset are taken from the argument; the pattern is the one given to
    // pattern_init.
    int64_t n = pwritex_exec(&dev->pwx, a.len, a.offset);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

}  // namespace

// The driver fills the record first; sector size, offset and size are then replaced by the layer's
// view, so that callers see the window and not the whole device.
int bd_raw_info(bd_dev *dev, os_file_info *info)
{
    int32_t r = to_driver(dev, BLOCK_GET_RAW_INFO, info, sizeof(*info));
    if (r < 0) return r;
    info->sector_size = static_cast<uint32_t>(dev->sector_size);
    // The driver reports an absolute position, which has to be made relative: 4608 in a window at
    // 4096 becomes 512. pos is window-relative already.
    if (dev->keep_pos)
        info->offset = static_cast<int64_t>(bd_offset_2_rel(dev, static_cast<uint64_t>(info->offset)));
    else
        info->offset = static_cast<int64_t>(dev->pos);
    info->size = static_cast<int64_t>(dev->vol_size != 0 ? dev->vol_size : dev->fsize);
    return r;
}

int bd_info(bd_dev *dev, bd_dev_info *info)
{
    os_file_info raw = {};
    int r = bd_raw_info(dev, &raw);
    if (r < 0) return r;
    // The string functions below need a terminator, whatever the driver left in the last byte.
    raw.model[sizeof(raw.model) - 1] = '\0';
    memset(info, 0, sizeof(*info));
    info->raw_type = raw.type;
    // Only the low byte of the raw type selects the size type.
    info->size_type = bd_size_type_of(raw.type & 0xffu);
    info->size_type_name = bd_size_type_name(info->size_type);
    info->vol_start = dev->vol_start;
    info->size = static_cast<uint64_t>(raw.size);
    info->offset = static_cast<uint64_t>(raw.offset);
    info->sector_size = bd_sector_size_valid(raw.sector_size) ? raw.sector_size : 512;
    static constexpr char prefix[] = "bd_type=";
    // A model such as "bd_type=zvz" names the driver type itself: the text after the
    // eight-character prefix becomes the type, and info stays empty.
    if (str_start_with(raw.model, prefix)) {
        str_safecopy(info->type, sizeof(info->type), raw.model + sizeof(prefix) - 1);
        info->info[0] = '\0';
        return r;
    }
    const char *type = "file";
    if (raw.type == BD_RAW_STREAM)
        type = "dev";
    else if (raw.type == BD_RAW_BLOCK)
        type = "disk";
    else if (raw.type == BD_RAW_VIRTUAL)
        type = "bdev";
    str_safecopy(info->type, sizeof(info->type), type);
    // For a virtual device info keeps the empty string left by the memset.
    if (raw.type != BD_RAW_VIRTUAL) str_safecopy(info->info, sizeof(info->info), raw.model);
    return r;
}

// Commands are sorted in three steps: the cache name, which works with a null device; four
// commands answered here for devices other than BD_TYPE_ZVSD; then those answered for every
// device. What is left goes to the driver. The size in arg_len is not checked for commands
// answered here, so arg must point to the full record the command expects.
int32_t bd_ioctl(bd_dev *dev, int32_t cmd, void *arg, int32_t arg_len)
{
    if (cmd == BLOCK_CACHE_NAME) {
        // the write cache's default name of a path; no device needed
        auto *a = static_cast<bd_cache_name_arg *>(arg);
        if (!a || !a->path || !a->out || a->out_size == 0) return dev ? invalid(dev) : -1;
        if (bd_cache_name_hooked(a->path, a->out, a->out_size) != 0) return dev ? invalid(dev) : -1;
        return 0;
    }
    if (!dev) return -1;
    // A BD_TYPE_ZVSD device skips this switch. The second one has no case for these four commands,
    // so they reach its driver through the default branch.
    if (dev->drv->type != BD_TYPE_ZVSD) {
        switch (cmd) {
        case BLOCK_GET_HASH_ALGO: {
            if (!arg) return invalid(dev);
            const uint32_t kinds[2] = {0xFFFu, 0};
            memcpy(arg, kinds, sizeof(kinds));
            return 0;
        }
        case BLOCK_HAS_CHAIN_IO: {
            if (!arg) return invalid(dev);
            // the chained commands go straight to the file, past the
            // device cipher: a device with a cipher moves its pieces
            // through bd_pread and bd_pwrite
            const uint32_t has = dev->drv->type == BD_TYPE_FILE && !dev->cipher ? 1u : 0u;
            memcpy(arg, &has, sizeof(has));
            return 0;
        }
        case BLOCK_PWRITEX_INIT:
            return pattern_init(dev, arg);
        case BLOCK_PWRITEX:
            return pattern_exec(dev, arg);
        default:
            break;
        }
    }
    switch (cmd) {
    case BLOCK_SET_OFFSET: {
        if (!arg) return invalid(dev);
        uint64_t off = 0;
        memcpy(&off, arg, sizeof(off));
        return bd_set_offset(dev, off);
    }
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
        if (!arg) return invalid(dev);
        bd_dev_info info;
        // Each of the three builds the full information record, so even the offset costs a call to
        // the driver and fails if the driver cannot answer BLOCK_GET_RAW_INFO.
        int r = bd_info(dev, &info);
        if (r < 0) return r;
        if (cmd == BLOCK_GET_OFFSET)
            memcpy(arg, &info.offset, sizeof(info.offset));
        else if (cmd == BLOCK_GET_SECTOR_SIZE)
            memcpy(arg, &info.sector_size, sizeof(info.sector_size));
        else
            memcpy(arg, &info.size_type, sizeof(info.size_type));
        return 0;
    }
    case BLOCK_TRUNCATE:
        return truncate_window(dev, arg, arg_len);
    case BLOCK_GET_VOLUME: {
        if (!arg) return invalid(dev);
        // The window is given in absolute terms; size 0 means that none is set, as in bd_size.
        const bd_vol_info vol = {dev->vol_start, dev->vol_size};
        memcpy(arg, &vol, sizeof(vol));
        return 0;
    }
    case BLOCK_GET_RAW_INFO:
        if (!arg) return invalid(dev);
        return bd_raw_info(dev, static_cast<os_file_info *>(arg));
    case GET_DEV_INFO:
        if (!arg) return invalid(dev);
        return bd_info(dev, static_cast<bd_dev_info *>(arg));
    case BLOCK_GET_LAST_ERROR:
        if (!arg) return invalid(dev);
        // Copies the record without changing it, so the error of an earlier call can be fetched
        // more than once.
        errp_cpy(static_cast<pl_err *>(arg), &dev->err);
        return 0;
    case BLOCK_GET_PATH:
        // The caller gets a pointer to the device's own path, not a copy, and must not free it or
        // use it after the device is closed.
        if (!arg) return invalid(dev);
        *static_cast<const char **>(arg) = dev->path;
        return 0;
    case BLOCK_GET_STORED_DIGEST:
        return stored_digest(dev, arg, arg_len);
    default:
        return to_driver(dev, cmd, arg, arg_len);
    }
}

int bd_sync(bd_dev *dev)
{
    return bd_ioctl(dev, BLOCK_SYNC, nullptr, 0);
}

// size is window-relative: BLOCK_TRUNCATE passes through truncate_window, which adds the window
// start or refuses.
int bd_truncate(bd_dev *dev, uint64_t size)
{
    return bd_ioctl(dev, BLOCK_TRUNCATE, &size, sizeof(size));
}

// The 64-bit result leaves room for the whole uint32_t range beside -1, so every type value can be
// told from a failure.
int64_t bd_get_pack_type(bd_dev *dev)
{
    uint32_t type = 0;
    if (bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &type, sizeof(type)) < 0) return -1;
    return type;
}

int bd_get_pack_info(bd_dev *dev, bd_pack_info *info)
{
    return bd_ioctl(dev, BLOCK_GET_PACK_INFO, info, sizeof(*info));
}

int bd_get_volume(bd_dev *dev, bd_vol_info *vol)
{
    return bd_ioctl(dev, BLOCK_GET_VOLUME, vol, sizeof(*vol));
}

int64_t bd_get_offset(bd_dev *dev)
{
    uint64_t off = 0;
    if (bd_ioctl(dev, BLOCK_GET_OFFSET, &off, sizeof(off)) < 0) return -1;
    return static_cast<int64_t>(off);
}

int bd_has_chain_io(bd_dev *dev)
{
    uint32_t has = 0;
    // A failed query counts as "no", so the caller falls back to ordinary reads and writes.
    if (bd_ioctl(dev, BLOCK_HAS_CHAIN_IO, &has, sizeof(has)) < 0) return 0;
    return static_cast<int>(has & 0xffu);
}

int bd_chain_pread(bd_dev *dev, void *req, uint32_t req_len, void *ans, uint32_t ans_size)
{
    bd_chain_arg a = {req, req_len, ans, ans_size};
    return bd_ioctl(dev, BLOCK_CHAIN_PREAD, &a, sizeof(a));
}

int bd_chain_pwrite(bd_dev *dev, void *req, uint32_t req_len, void *ans, uint32_t ans_size)
{
    bd_chain_arg a = {req, req_len, ans, ans_size};
    return bd_ioctl(dev, BLOCK_CHAIN_PWRITE, &a, sizeof(a));
}

// With a null device the answer is -1 and errp is not filled in.
int bd_vperror(bd_dev *dev, pl_err *errp)
{
    return bd_ioctl(dev, BLOCK_GET_LAST_ERROR, errp, sizeof(*errp));
}

int bd_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t block_size)
{
    bd_pwritex_init_arg a = {pattern, block_size};
    return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof(a));
}

// Needs bd_pwritex_init first on devices whose pattern is written in this process; there the
// pattern passed here has no effect. A BD_TYPE_ZVSD driver receives it with the command.
int32_t bd_pwritex(bd_dev *dev, uint32_t pattern, uint32_t len, uint64_t offset)
{
    // Refused here because the pattern writer works from an explicit offset; note that the result
    // is BD_E_INVALID, not -1.
    if (offset == BD_OFF_CUR) {
        BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
        return BD_E_INVALID;
    }
    bd_pwritex_arg a = {pattern, 0, offset, len, 0};
    return bd_ioctl(dev, BLOCK_PWRITEX, &a, sizeof(a));
}
