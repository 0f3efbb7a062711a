// Block-device layer: one open-device record for every end of a copy, the
// driver descriptor and registry, opening a path with its query keys and
// volume window, window-relative reads and writes, and control commands.
//
// Results: a byte count or 0 on success, negative on failure with the cause
// in the device's own error record (err).  Offsets given to the layer are
// byte offsets relative to the device's window; BD_OFF_CUR (-1, all bits
// set) is the current position.  The layer adds the window start exactly
// once on every path to a driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_abort.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_file2.h"
#include "roreri/tframe/pwritex.h"

struct bd_dev;
struct bd_drv;
struct cipher_bs_ctx;
struct file_hash_ctx;
struct file_bcount_ctx;

// The current position as an offset.
#define BD_OFF_CUR UINT64_MAX

// Open flags (the file object's values; it maps them for local files).
#define BD_O_RDONLY 0x1u
#define BD_O_WRONLY 0x2u
#define BD_O_RDWR 0x4u
#define BD_O_CREATE 0x8u
#define BD_O_APPEND 0x10u     // keep the contents; writes still land at their offsets
#define BD_O_TRUNC 0x20u
#define BD_O_DIRECT 0x40u
#define BD_O_ENGINE 0x80u     // passed by the engine; unused below it
#define BD_O_SYNC 0x800u
#define BD_O_IMAGE 0x8000u    // parse images: the driver is chosen by probing even for a local path
#define BD_O_VSS 0x10000u
#define BD_O_TRACK 0x20000u   // size tracking (added by the file driver)
#define BD_O_NO_PUNCH 0x40000u  // zero runs are written, never punched as holes (wipes)

// Driver type numbers.
enum bd_drv_type_id : uint32_t {
    BD_TYPE_FILE = 1,
    BD_TYPE_KMEM = 2,
    BD_TYPE_MEM = 3,
    BD_TYPE_ZVSD = 4,
    BD_TYPE_CURL = 5,
    BD_TYPE_ZVZ = 6,
    BD_TYPE_ZVI = 7,
    BD_TYPE_VDI = 8,
    BD_TYPE_VMDK2 = 9,
    BD_TYPE_SMIF = 10,
    BD_TYPE_AFF4 = 11,
    BD_TYPE_PLUGIN = 12,
};

// Control commands of bd_ioctl and of the drivers' ioctl slot.
enum bd_ioctl_cmd : int32_t {
    BLOCK_SYNC = 5,             // none; driver
    BLOCK_SET_OFFSET = 6,       // u64 in, window-relative; layer (a keep_pos driver gets it absolute)
    BLOCK_GET_OFFSET = 7,       // u64 out; layer
    BLOCK_TRUNCATE = 8,         // u64 in; driver
    BLOCK_GET_SECTOR_SIZE = 9,  // u32 out; layer
    BLOCK_GET_SIZE_TYPE = 10,   // u32 out; layer
    BLOCK_FINISH = 11,          // none; driver
    BLOCK_GET_PACK_TYPE = 12,   // u32 out; driver
    BLOCK_GET_PACK_INFO = 13,   // bd_pack_info out; driver
    BLOCK_SET_PACK_INFO = 14,   // bd_pack_info in; driver
    BLOCK_GET_VOLUME = 15,      // bd_vol_info out; layer
    BLOCK_HAS_CHAIN_IO = 16,    // u32 out; layer (remote driver: driver)
    BLOCK_CHAIN_PREAD = 17,     // bd_chain_arg; driver
    BLOCK_CHAIN_PWRITE = 18,    // bd_chain_arg; driver
    BLOCK_PWRITEX = 19,         // bd_pwritex_arg; layer (remote driver: driver)
    BLOCK_HASH_INIT = 20,       // bd_hash_init_arg; driver
    BLOCK_HASH_CAL = 21,        // bd_cal_arg; driver
    BLOCK_HASH_GET = 22,        // bd_hash_get_arg; driver
    BLOCK_HASH_BS_GET = 23,     // bd_hash_get_arg with kinds 0; driver
    BLOCK_COUNT_INIT = 24,      // bd_count_init_arg; driver
    BLOCK_COUNT_CAL = 25,       // bd_cal_arg; driver
    BLOCK_PWRITEX_INIT = 26,    // bd_pwritex_init_arg; layer (remote driver: driver)
    BLOCK_GET_HASH_ALGO = 27,   // u32 kinds out, then a u32 0; layer (remote driver: driver)
    BLOCK_GET_RAW_INFO = 28,    // os_file_info out; driver, adjusted by the layer
    GET_DEV_INFO = 29,          // bd_dev_info out; layer
    BLOCK_GET_LAST_ERROR = 30,  // pl_err out; layer
    BLOCK_GET_PATH = 31,        // const char * out; layer
    BLOCK_CACHE_NAME = 32,      // bd_cache_name_arg; layer, no device needed
    BLOCK_GET_URL_TAG = 33,     // text out (arg_len bytes), its length the result: the version of the
                                // resource a URL names, "" for none; driver (URL driver only)
    BLOCK_GET_STORED_DIGEST = 34,  // bd_stored_digest_arg; layer, then the image driver (a whole image only)
};

// Size types (BLOCK_GET_SIZE_TYPE).
enum bd_size_type : uint32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// Raw device types of BLOCK_GET_RAW_INFO answers.
enum bd_raw_type : uint32_t {
    BD_RAW_DIR = 1,
    BD_RAW_FILE = 2,      // regular file (extensible)
    BD_RAW_STREAM = 3,    // other device or stream
    BD_RAW_BLOCK = 5,     // block device or a finished image (fixed)
    BD_RAW_VIRTUAL = 6,   // fixed-size virtual device; text "bd_type=<name>"
};

// What a driver's open receives.
struct bd_open_args {
    net_abort *abort;       // may be NULL
    uint32_t oflag;         // open flags
    int32_t vol_idx;        // partition asked for, 0 for none
    bd_dev *dev;            // the device being opened: fsize, sector_size, keep_pos, err
    void *opaque;           // the descriptor's opaque
    const char *orig_path;  // the caller's path before resolution
};

// One driver.  A built-in descriptor is a constant table in its driver's
// source; a plug-in's is allocated.  Every slot defaults to empty, so a table
// names only the slots its driver fills.  Offsets given to the slots are
// absolute; BD_OFF_CUR only reaches keep_pos drivers.
struct bd_drv {
    uint32_t type = {};
    void *opaque = {};          // handed to probe and, through bd_open_args, to open
    const char *name = {};
    const char *exts = {};      // plug-ins only
    int32_t support_open = {};  // plug-ins only
    // 0: this driver takes the path.
    int (*probe)(const char *path, uint32_t oflag, void *opaque) = {};
    // The handle, or NULL after filling args->dev->err.
    void *(*open)(const char *path, bd_open_args *args) = {};
    int (*close)(void *handle) = {};
    // Bytes read (0 at or past the end), or -1 with dev->err filled.
    int32_t (*read)(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len) = {};
    // Optional packed read: one stored block into buf, its length into
    // *packed_len; the result is its plain length.
    int32_t (*bdrv_readz)(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len,
                          uint32_t *packed_len) = {};
    // Optional; bytes written, or -1 with dev->err filled.
    int32_t (*write)(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len) = {};
    // Optional packed write of one block.
    int32_t (*bdrv_writez)(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t plain_len,
                           uint32_t packed_len) = {};
    // Current size of the driver's device, -1 on failure.
    int64_t (*size)(bd_dev *dev, void *handle) = {};
    // An unknown command fills dev->err with -37 "Not supported." and returns -1.
    int32_t (*ioctl)(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len) = {};
    // Read by bdrv_memory_disk_ioctl, the ioctl slot of disks that answer only
    // the pack type and a virtual raw type: the model text of the raw type and
    // the source place named in its error records.  NULL for other drivers.
    const char *raw_model = {};
    const char *err_src = {};
    // The query keys the driver (or the library under it) reads, beyond the
    // layer's own of bd_keys.h; NULL-terminated, NULL for none.  A driver
    // that hands the query on to a peer (a server, a plug-in module) sets
    // query_foreign instead: every key of its path is the peer's.
    const char *const *keys = {};
    uint8_t query_foreign = {};
};

// One open device; allocated zero-filled by the open, freed by bd_close.
struct bd_dev {
    void *handle;               // the driver's handle
    uint64_t fsize;             // size of the underlying device (set by the driver's open)
    int32_t sector_size;        // settled by the open: 512, 1024, 2048 or 4096
    char *path;                 // the caller's path text (owned)
    uint8_t keep_pos;           // the driver keeps its own position
    uint64_t pos;               // the layer's position, window-relative (keep_pos 0 only)
    uint64_t vol_start;         // absolute start of the window
    uint64_t vol_size;          // length of the window; 0: follows the driver's size
    cipher_bs_ctx *cipher;      // sector cipher or NULL (owned)
    file_hash_ctx *hash;        // local digest engine or NULL (owned)
    uint8_t hash_local;
    file_bcount_ctx *bcount;    // local byte counter or NULL (owned)
    uint8_t bcount_local;
    pwritex_ctx pwx;            // pattern writer of commands 26 and 19
    const bd_drv *drv;
    uint8_t readz_on;           // packed reads on
    uint8_t writez_on;          // packed writes on
    pl_err err;                 // the device's last error
    uint8_t vol_fixed;          // the window is a partition: writes stop at its end
    uint8_t crypt_refused;      // the last read or write was refused by the cipher's unit check
    char *unused_keys;          // see bd_unused_keys (owned; NULL for none)
};

// Argument records of the control commands.  Offsets are window-relative,
// except in bd_cal_arg, which carries an absolute offset.
struct bd_pack_info {
    int32_t settable;      // 1 while the device can still take a codec
    uint32_t codec_id;
    uint32_t sector_size;
    uint32_t block_len;
};
struct bd_vol_info {
    uint64_t start;  // bytes
    uint64_t size;   // bytes
};
struct bd_chain_arg {
    void *req;  // chain batch
    uint32_t req_len;
    void *ans;  // answer buffer
    uint32_t ans_size;
};
struct bd_pwritex_init_arg {
    uint32_t pattern;  // 0..255, 256 = random data for every block
    uint32_t block_size;
};
struct bd_pwritex_arg {
    uint32_t pattern;
    uint32_t reserved;
    uint64_t offset;  // window-relative
    uint32_t len;
    uint32_t reserved2;
};
#define BD_HASH_TEXT_SIZE 8194
struct bd_hash_init_arg {
    uint32_t kinds;  // file_hash_flag bits
    uint32_t block_size;
    uint8_t use_pool;
    uint8_t force_local;
    char text[BD_HASH_TEXT_SIZE];  // resume text of the digests
};
#define BD_COUNT_TEXT_SIZE 4098
struct bd_count_init_arg {
    uint32_t mode;
    uint32_t block_size;
    uint8_t use_pool;
    uint8_t force_local;
    char text[BD_COUNT_TEXT_SIZE];  // resume text of the counter
};
struct bd_cal_arg {
    uint64_t offset;  // absolute
    uint32_t len;
    void *out;
    uint32_t out_size;
    uint32_t result_len;  // 0 on entry
};
struct bd_hash_get_arg {
    uint32_t kinds;
    void *out;
    uint32_t out_size;
};
struct bd_cache_name_arg {
    const char *path;
    char *out;
    uint32_t out_size;
};
// The digest of its data that an image stores (an EWF image's MD5 or
// SHA-1), as the reader of the whole device should compute it: len 0 when
// the image stores none of that kind, or the device reads other bytes than
// the image's data (a window, a cipher).
struct bd_stored_digest_arg {
    uint32_t kind;       // FILE_HASH_MD5 or FILE_HASH_SHA1 (file_hash_flag)
    uint32_t len;        // out: bytes of the digest, 0 for none
    uint8_t digest[64];  // out
    const char *format;  // out: the image kind for messages ("EWF"), or NULL
};

// Answer of GET_DEV_INFO.
struct bd_dev_info {
    uint32_t raw_type;
    uint32_t size_type;
    uint32_t sector_size;
    uint64_t vol_start;
    uint64_t size;
    uint64_t offset;               // window-relative current position
    const char *size_type_name;    // "fixed size type" ...
    char type[64];                 // "file", "disk", "dev", "bdev" or the bd_type= name
    char info[128];                // the raw answer's text; empty for raw type 6
};
static_assert(sizeof(bd_dev_info) == 240, "bd_dev_info has a fixed layout");

// Format libraries that read through the core and that the core needs in
// turn: the partition reader (the window of "vol_idx") and the write cache's
// default name (BLOCK_CACHE_NAME).  They sit above the core, so it reaches
// them through hooks set at start-up.  Both take and return as the libraries
// do: 0, or non-zero with err filled (vol) / -1 (cache name).
using bd_vol_fn = int (*)(const char *path, int32_t vol_idx, bd_vol_info *out, char *err);
using bd_cache_name_fn = int (*)(const char *path, char *buf, size_t size);
void bd_set_format_hooks(bd_vol_fn vol, bd_cache_name_fn cache_name);

// Size of the error text buffers of bd_open and bd_open2.
#define BD_ERR_TEXT_SIZE 4096

// Registry.
// bd_init registers the built-in drivers (the list in bd_builtin.cpp) and the
// format hooks below; the core itself names no driver and no format library.
int bd_init();
int bd_exit();
int bd_register_builtin(const bd_drv *drv);
const bd_drv *bd_find_driver(const char *path, uint32_t oflag);
// The probe of a driver of local files: 0 when path has the "file" scheme
// (or none) and its path part, read into size bytes, satisfies match; else
// -1.  The part is read into a heap buffer: probes run inside nested opens.
int bd_probe_local(const char *path, size_t size, bool (*match)(const char *local));
const bd_drv *bd_probe_driver(const char *path);
uint32_t bd_probe_type(const char *path);
const char *bd_probe_name(const char *path);
// The error text of a path no driver serves, "no driver for scheme [s]"
// with the scheme as the masked path shows it; out: 8192 bytes.
const char *bd_no_driver_text(const char *path, char *out);
uint32_t bd_drv_type(const bd_dev *dev);
const char *bd_drv_name(const bd_dev *dev);
verr bd_errno(const bd_dev *dev);
const char *bd_errstr(const bd_dev *dev);
uint32_t bd_size_type_of(uint32_t raw_type);
const char *bd_size_type_name(uint32_t size_type);
int bd_sector_size_valid(int64_t n);
int32_t bd_sector_size_by_index(int32_t i);
const char *bd_sector_size_list();

// Opening and closing.
bd_dev *bd_open2s(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp);
bd_dev *bd_open(const char *path, uint32_t oflag, char *err_text);
bd_dev *bd_open2(const char *path, uint32_t oflag, net_abort *abort, char *err_text);
bd_dev *bd_open_errp(const char *path, uint32_t oflag, pl_err *errp);
int bd_close(bd_dev *dev);
// The keys of the opened path's query that no layer of the open took (the
// layer's own of bd_keys.h, and those of the drivers of the open and of the
// opens nested in it: a write cache's source, a partition table), each
// once, in their order, joined by '&'; "" when there are none or when a
// driver handed the query on to a peer.  A key is the text of an item
// before its '='.
const char *bd_unused_keys(const bd_dev *dev);
uint64_t bd_vol_clip(uint64_t fsize, uint64_t start, uint64_t size);

// Device I/O.  Byte counts (>= 0) or -1 with dev->err filled.
uint64_t bd_abs_offset(const bd_dev *dev, uint64_t offset);
uint64_t bd_offset_2_rel(const bd_dev *dev, uint64_t absolute);
int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, uint64_t offset);
// With a cipher the buffer is encrypted in place before the driver write.
int32_t bd_pwrite(bd_dev *dev, void *buf, uint32_t len, uint64_t offset);
int bd_crypt_check(bd_dev *dev, uint32_t len, uint64_t absolute);
// 1 when the last bd_pread or bd_pwrite failed because the cipher takes only
// whole 512-byte units: the same request can never succeed, so it is no
// media or link error to retry.
int bd_crypt_refused(const bd_dev *dev);
int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t len, uint32_t *packed_len, uint64_t offset);
int32_t bd_pwritez(bd_dev *dev, void *buf, uint32_t plain_len, uint32_t packed_len, uint64_t offset);
int32_t bd_read(bd_dev *dev, void *buf, uint32_t len);
int32_t bd_readz(bd_dev *dev, void *buf, uint32_t len, uint32_t *packed_len);
int32_t bd_write(bd_dev *dev, void *buf, uint32_t len);
int32_t bd_writez(bd_dev *dev, void *buf, uint32_t plain_len, uint32_t packed_len);
int bd_set_offset(bd_dev *dev, uint64_t offset);
int bd_seek(bd_dev *dev, uint64_t offset);
int64_t bd_size(bd_dev *dev);
int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, uint64_t offset);
int bd_is_optical_image(const char *path);

// Control commands.
int32_t bd_ioctl(bd_dev *dev, int32_t cmd, void *arg, int32_t arg_len);
int bd_raw_info(bd_dev *dev, os_file_info *info);
int bd_info(bd_dev *dev, bd_dev_info *info);
int bd_sync(bd_dev *dev);
int bd_truncate(bd_dev *dev, uint64_t size);
int64_t bd_get_pack_type(bd_dev *dev);
int bd_get_pack_info(bd_dev *dev, bd_pack_info *info);
int bd_get_volume(bd_dev *dev, bd_vol_info *vol);
int64_t bd_get_offset(bd_dev *dev);
int bd_has_chain_io(bd_dev *dev);
int bd_chain_pread(bd_dev *dev, void *req, uint32_t req_len, void *ans, uint32_t ans_size);
int bd_chain_pwrite(bd_dev *dev, void *req, uint32_t req_len, void *ans, uint32_t ans_size);
int bd_vperror(bd_dev *dev, pl_err *errp);
int bd_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t block_size);
int32_t bd_pwritex(bd_dev *dev, uint32_t pattern, uint32_t len, uint64_t offset);

// Pack mode of a copy between two devices (bd_set_best_pack_mode).
struct bd_pack_mode {
    uint32_t on;           // the decision
    uint32_t sector_size;  // proposed for a new container output
    uint32_t block_len;    // proposed; replaced by the length the ends impose
};

// Pack mode, hashing, counting and growth test.  The hashing and counting
// operations run the digest engine and the byte counter in this process,
// or, on a device of the remote-file driver that was not told force_local,
// send commands 20-25 to the driver.
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_mode *pm);
int bd_clear_pack_mode(bd_dev *in, bd_dev *out);
int bd_hash_init(bd_dev *dev, bd_hash_init_arg *arg);
// Hashes len bytes from the window-relative offset and leaves the resume
// text of every selected digest in out: the bytes hashed (fewer than len
// when the data ends), or negative (-2 for offset BD_OFF_CUR).
int64_t bd_hash_cal(bd_dev *dev, uint64_t offset, uint32_t len, char *out, uint32_t out_size);
int bd_hash_get(bd_dev *dev, uint32_t kinds, void *out, uint32_t out_size);
int bd_hash_bs_get(bd_dev *dev, char *out, uint32_t out_size);
int bd_count_init(bd_dev *dev, bd_count_init_arg *arg);
// As bd_hash_cal, with the counters' text in out.
int64_t bd_count_cal(bd_dev *dev, uint64_t offset, uint32_t len, char *out, uint32_t out_size);
// 0 when the device can hold [offset, offset + len) (offset BD_OFF_CUR: from
// the current position), 1 when it cannot, -1 when its information cannot
// be read.
int bd_extend_test(bd_dev *dev, uint64_t offset, uint64_t len);
