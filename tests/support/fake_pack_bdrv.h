// Extra fake drivers of fixed type numbers over the fake file driver
// (support/fake_bdrv.h), for tests of the pack-mode decision and of packed
// transfer.  Register them with fake_pack_register() (it registers the fake
// file driver too).
//   fakezvz://    type 6: codec=N, settable=0|1, blen=N, refuse_set=1;
//                 packed read and write slots (see below)
//   fakeremote:// type 4: codec=N; answers commands 20-25 and records them
//   fakefile://   type 1, fakemem:// type 3
// fail_pack=1 makes command 12 fail.
//
// Packed slots of fakezvz://: its codec keeps the bytes as they are, so a
// packed block is the plain block.  The packed read hands back the bytes read
// as packed length (or the length stored by a packed write at that offset);
// the packed write stores the packed bytes (the plain bytes when packed
// length is 0) and records the packed length per offset.  readz_fail=N makes
// every packed read fail with code -N.  Every packed call is recorded in
// fake_pack_log().packed.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "libblock/block/block.h"
#include "roreri/string/str_url.h"
#include "support/fake_bdrv.h"

struct fake_pack_cfg {
    uint32_t codec;
    int32_t settable;
    uint32_t blen;
    int refuse_set;
    int fail_pack;
    int readz_fail;                       // packed reads fail with -readz_fail
    std::map<uint64_t, uint32_t> stored;  // packed length written per offset
};

struct fake_packed_call {
    char op;  // 'r' packed read, 'w' packed write
    uint64_t offset;
    uint32_t plain_len;
    uint32_t packed_len;
};

struct fake_pack_log_t {
    std::map<void *, fake_pack_cfg> cfg;
    std::vector<int32_t> cmds;        // commands 14 and 20-25 seen
    bd_pack_info set_info;            // last SET_PACK_INFO
    bd_cal_arg cal;                   // last command 21 or 25
    uint32_t get_kinds;               // last command 22 or 23
    uint32_t init_kinds;              // last command 20
    uint32_t answer_len;              // result_len the fake remote answers
    std::vector<fake_packed_call> packed;
};

inline fake_pack_log_t &fake_pack_log()
{
    static fake_pack_log_t l;
    return l;
}

inline void fake_pack_log_reset()
{
    fake_pack_log_t &l = fake_pack_log();
    l.cmds.clear();
    l.set_info = {};
    l.cal = {};
    l.get_kinds = 0;
    l.init_kinds = 0;
    l.answer_len = 0;
    l.packed.clear();
}

inline void *fake_pack_open(const char *path, bd_open_args *args)
{
    void *h = fake_bdrv_open(path, args);
    if (h) {
        fake_pack_cfg c = {};
        c.codec = static_cast<uint32_t>(url_get_query_int(path, "codec", 0));
        c.settable = url_get_query_int(path, "settable", 0);
        c.blen = static_cast<uint32_t>(url_get_query_int(path, "blen", 0));
        c.refuse_set = url_get_query_int(path, "refuse_set", 0);
        c.fail_pack = url_get_query_int(path, "fail_pack", 0);
        c.readz_fail = url_get_query_int(path, "readz_fail", 0);
        fake_pack_log().cfg[h] = c;
    }
    return h;
}

inline int32_t fake_pack_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t len)
{
    fake_pack_cfg &c = fake_pack_log().cfg[handle];
    fake_pack_log_t &l = fake_pack_log();
    switch (cmd) {
    case BLOCK_GET_PACK_TYPE:
        if (c.fail_pack) {
            ERRP_SET(&dev->err, -5, "fake pack type failed");
            return -1;
        }
        memcpy(arg, &c.codec, sizeof(c.codec));
        return 0;
    case BLOCK_GET_PACK_INFO:
        if (dev->drv->type != BD_TYPE_ZVZ) break;
        *static_cast<bd_pack_info *>(arg) = {c.settable, c.codec, 512, c.blen};
        return 0;
    case BLOCK_SET_PACK_INFO:
        if (dev->drv->type != BD_TYPE_ZVZ) break;
        l.cmds.push_back(cmd);
        if (c.refuse_set) {
            ERRP_SET(&dev->err, -5, "fake refuses");
            return -1;
        }
        l.set_info = *static_cast<bd_pack_info *>(arg);
        return 0;
    case BLOCK_HASH_INIT:
    case BLOCK_HASH_CAL:
    case BLOCK_HASH_GET:
    case BLOCK_HASH_BS_GET:
    case BLOCK_COUNT_INIT:
    case BLOCK_COUNT_CAL:
        if (dev->drv->type != BD_TYPE_ZVSD) break;
        l.cmds.push_back(cmd);
        if (cmd == BLOCK_HASH_INIT) l.init_kinds = static_cast<bd_hash_init_arg *>(arg)->kinds;
        if (cmd == BLOCK_HASH_CAL || cmd == BLOCK_COUNT_CAL) {
            l.cal = *static_cast<bd_cal_arg *>(arg);
            static_cast<bd_cal_arg *>(arg)->result_len = l.answer_len;
        }
        if (cmd == BLOCK_HASH_GET || cmd == BLOCK_HASH_BS_GET) l.get_kinds = static_cast<bd_hash_get_arg *>(arg)->kinds;
        return 0;
    default:
        break;
    }
    return fake_bdrv_ioctl(dev, handle, cmd, arg, len);
}

inline int32_t fake_pack_readz(bd_dev *dev, void *handle, uint64_t off, void *buf, uint32_t len,
                               uint32_t *packed_len)
{
    fake_pack_cfg &c = fake_pack_log().cfg[handle];
    if (c.readz_fail) {
        ERRP_SET(&dev->err, -c.readz_fail, "fake packed read failed");
        return -1;
    }
    const int32_t n = fake_bdrv_read(dev, handle, off, buf, len);
    if (n < 0) return n;
    auto it = c.stored.find(off);
    *packed_len = it != c.stored.end() && it->second <= static_cast<uint32_t>(n) ? it->second : static_cast<uint32_t>(n);
    fake_pack_log().packed.push_back({'r', off, static_cast<uint32_t>(n), *packed_len});
    return n;
}

inline int32_t fake_pack_writez(bd_dev *dev, void *handle, uint64_t off, const void *buf, uint32_t plain_len,
                                uint32_t packed_len)
{
    fake_pack_log().packed.push_back({'w', off, plain_len, packed_len});
    const uint32_t len = packed_len != 0 ? packed_len : plain_len;
    const int32_t n = fake_bdrv_write(dev, handle, off, buf, len);
    if (n < 0) return n;
    if (static_cast<uint32_t>(n) != len) {
        ERRP_SET(&dev->err, -5, "fake packed write short");
        return -1;
    }
    fake_pack_log().cfg[handle].stored[off] = packed_len;
    return static_cast<int32_t>(plain_len);
}

inline int fake_pack_close(void *handle)
{
    fake_pack_log().cfg.erase(handle);
    return fake_bdrv_close(handle);
}

template <uint32_t Type>
int fake_pack_probe(const char *path, uint32_t, void *)
{
    const char *scheme = Type == BD_TYPE_ZVZ     ? "fakezvz://"
                         : Type == BD_TYPE_ZVSD  ? "fakeremote://"
                         : Type == BD_TYPE_FILE  ? "fakefile://"
                                                 : "fakemem://";
    return strncmp(path, scheme, strlen(scheme)) == 0 ? 0 : -1;
}

template <uint32_t Type>
bd_drv *fake_pack_desc(const char *name)
{
    static bd_drv d = {};
    d = *fake_bdrv_desc();
    d.type = Type;
    d.name = name;
    d.probe = fake_pack_probe<Type>;
    d.open = fake_pack_open;
    d.close = fake_pack_close;
    d.ioctl = fake_pack_ioctl;
    if (Type == BD_TYPE_ZVZ) {
        d.bdrv_readz = fake_pack_readz;
        d.bdrv_writez = fake_pack_writez;
    }
    return &d;
}

// The fake file driver and the four drivers above, once per process.
inline void fake_pack_register()
{
    static bool done = false;
    fake_bdrv_register();
    if (done) return;
    done = true;
    bd_register_builtin(fake_pack_desc<BD_TYPE_ZVZ>("fakezvz"));
    bd_register_builtin(fake_pack_desc<BD_TYPE_ZVSD>("fakeremote"));
    bd_register_builtin(fake_pack_desc<BD_TYPE_FILE>("fakefile"));
    bd_register_builtin(fake_pack_desc<BD_TYPE_MEM>("fakemem"));
}
