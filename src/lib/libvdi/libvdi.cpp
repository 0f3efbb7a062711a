// VDI image reader.  Header fields (little-endian): 64 signature, 76 image
// type, 340 block-map offset, 344 data offset, 368 disk size, 376 block size,
// 380 block-extra size, 384 blocks, 388 allocated blocks, 424 link UUID, 440
// parent UUID.  Map entry v places
// a block at data + v * block size; 0xFFFFFFFF (not allocated) and
// 0xFFFFFFFE (a zero block) read as zeros.  Every block is stored whole, so a
// block that the file does not hold whole means a cut file: its reads fail
// instead of reading as zeros.
#include "libvdi/libvdi.h"

#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "roreri/comm/posix/verr_posix.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"

#define VDI_LOG(level, ...) LOG2_TAG_PRINTF("vdi", (level), __VA_ARGS__)

namespace {

constexpr uint32_t k_signature = 0xBEDA107Fu;
constexpr uint32_t k_free_block = 0xFFFFFFFFu;
constexpr uint32_t k_zero_block = 0xFFFFFFFEu;
constexpr uint32_t k_page_entries = 1024;  // map entries of one 4 KiB page
constexpr uint32_t k_type_undo = 3;
constexpr uint32_t k_type_diff = 4;

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

struct vdi_ctx {
    uint8_t header[512];
    os_file_ctx *file;
    uint64_t offset;
    uint32_t *pageMap;
    uint8_t *pageBitmap;   // map page loaded
    uint8_t *dirtyBitmap;  // map page changed
    pl_err err;
    // from the header
    uint64_t map_off;
    uint64_t data_off;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t blocks;
    uint64_t file_size;  // at open; grows with the blocks that writes add
};

namespace {

void sys_error(pl_err *errp, int line, const char *func)
{
    int eno = errno;
    verr code = os_verr_get(eno);
    errp_set(errp, __FILE__, line, func, code ? code : -1, "%s", os_errno2str(eno));
}

void ctx_free(vdi_ctx *c)
{
    if (c->file) os_file_close(c->file);
    os_free(c->pageMap);
    os_free(c->pageBitmap);
    os_free(c->dirtyBitmap);
    os_free(c);
}

bool bit(const uint8_t *map, uint32_t i) { return (map[i / 8] >> (i % 8)) & 1; }
void set_bit(uint8_t *map, uint32_t i) { map[i / 8] |= (uint8_t)(1u << (i % 8)); }

// Bytes of map page p.
uint32_t page_bytes(const vdi_ctx *c, uint32_t p)
{
    uint64_t rest = (uint64_t)(c->blocks - k_page_entries * p) * 4;
    return rest < 4096 ? (uint32_t)rest : 4096;
}

// Loads map page p once: 0, or -1 with the error in the context.  The map
// lay within the file at open, so a short read means the file was cut since;
// its entries are not taken as unallocated, which would read as zeros.
int load_page(vdi_ctx *c, uint32_t p)
{
    if (bit(c->pageBitmap, p)) return 0;
    uint32_t n = page_bytes(c, p);
    uint32_t *at = c->pageMap + (uint64_t)k_page_entries * p;
    uint8_t raw[4096];
    int64_t got = os_file_pread(c->file, raw, n, (int64_t)(c->map_off + 4096ull * p));
    if (got < 0) {
        sys_error(&c->err, __LINE__, __func__);
        return -1;
    }
    if ((uint64_t)got < n) {
        ERRP_SET(&c->err, VDI_E_DATA, "VDI block map page %u lies beyond the end of the file", p);
        return -1;
    }
    for (uint32_t i = 0; i < n / 4; i++) at[i] = le32(raw + 4 * i);
    set_bit(c->pageBitmap, p);
    return 0;
}

void cut_block(vdi_ctx *c, uint64_t b)
{
    ERRP_SET(&c->err, VDI_E_DATA, "VDI block %llu lies beyond the end of the file", (unsigned long long)b);
}

// Where the byte at the current offset is: 1 with its file offset in *at,
// 0 when it reads as zeros, -1 with the error in the context (its map page
// cannot be read, or its block is not wholly within the file).
int locate(vdi_ctx *c, uint64_t *at)
{
    *at = 0;
    if (c->offset >= c->disk_size) return 0;
    uint64_t b = c->offset / c->block_size;
    if (b >= c->blocks) return 0;
    if (load_page(c, (uint32_t)(b / k_page_entries)) != 0) return -1;
    uint32_t v = c->pageMap[b];
    if (v >= k_zero_block) return 0;
    // below 2^64: both factors are 32-bit, the offsets too
    uint64_t start = c->data_off + (uint64_t)v * c->block_size;
    if (start + c->block_size > c->file_size) {
        cut_block(c, b);
        return -1;
    }
    *at = start + (c->offset - b * c->block_size);
    return 1;
}

}  // namespace

vdi_ctx *vdi_open(const char *path, uint32_t oflag, pl_err *errp)
{
    auto *c = static_cast<vdi_ctx *>(os_malloc0(sizeof(vdi_ctx)));
    if (!c) {
        ERRP_SET(errp, -8, "Memory allocation failed.");
        return nullptr;
    }
    c->file = os_file_open(path, oflag);
    if (!c->file) {
        sys_error(errp, __LINE__, __func__);
        VDI_LOG(LOG2_ERR | LOG_F_ERRNO, "Error opening file.\n");
        ctx_free(c);
        return nullptr;
    }
    int64_t file_size = os_file_size(c->file);
    if (file_size < 0) {
        sys_error(errp, __LINE__, __func__);
        ctx_free(c);
        return nullptr;
    }
    c->file_size = (uint64_t)file_size;
    int64_t n = os_file_pread(c->file, c->header, sizeof(c->header), 0);
    c->block_size = le32(c->header + 376);
    if (n != (int64_t)sizeof(c->header) || le32(c->header + 64) != k_signature || c->block_size == 0) {
        VDI_LOG(LOG2_ERR, "Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(errp, VDI_E_FORMAT, "Unexpected header size or the magic number has lost its magic.");
        ctx_free(c);
        return nullptr;
    }
    // images whose blocks live elsewhere, or carry data this reader would
    // misplace, are refused instead of being read as zeros
    uint32_t type = le32(c->header + 76);
    if (type == k_type_diff || type == k_type_undo) {
        VDI_LOG(LOG2_ERR, "VDI image type %u is not supported\n", type);
        ERRP_SET(errp, VDI_E_FORMAT, "%s VDI images are not supported", type == k_type_diff ? "differencing" : "undo");
        ctx_free(c);
        return nullptr;
    }
    // a differencing image names its parent by one of these UUIDs: read
    // alone, its unallocated blocks would read as zeros
    static const struct {
        size_t at;
        const char *what;
    } k_parents[] = {{440, "a parent UUID"}, {424, "a link UUID"}};
    for (const auto &p : k_parents) {
        static const uint8_t k_nil[16] = {};
        if (memcmp(c->header + p.at, k_nil, sizeof(k_nil)) == 0) continue;
        VDI_LOG(LOG2_ERR, "VDI image with %s is not supported\n", p.what);
        ERRP_SET(errp, VDI_E_FORMAT, "VDI image [%s]: %s is not supported", os_shown(path).c, p.what);
        ctx_free(c);
        return nullptr;
    }
    uint32_t extra = le32(c->header + 380);
    if (extra != 0) {
        VDI_LOG(LOG2_ERR, "VDI block extra size %u is not supported\n", extra);
        ERRP_SET(errp, VDI_E_FORMAT, "VDI block extra data (%u bytes) is not supported", extra);
        ctx_free(c);
        return nullptr;
    }
    c->map_off = le32(c->header + 340);
    c->data_off = le32(c->header + 344);
    c->disk_size = le64(c->header + 368);
    // the size is handed out as a signed 64-bit count
    if (c->disk_size > (uint64_t)INT64_MAX) {
        VDI_LOG(LOG2_ERR, "VDI disk size %llu is too large\n", (unsigned long long)c->disk_size);
        ERRP_SET(errp, VDI_E_FORMAT, "VDI disk size (%llu bytes) is too large", (unsigned long long)c->disk_size);
        ctx_free(c);
        return nullptr;
    }
    c->blocks = le32(c->header + 384);
    // bytes of the disk beyond its blocks would have no place in the file
    if ((uint64_t)c->blocks * c->block_size < c->disk_size) {
        VDI_LOG(LOG2_ERR, "VDI disk size %llu exceeds its %u blocks\n", (unsigned long long)c->disk_size, c->blocks);
        ERRP_SET(errp, VDI_E_FORMAT, "VDI disk size (%llu bytes) exceeds its %u blocks of %u bytes",
                 (unsigned long long)c->disk_size, c->blocks, c->block_size);
        ctx_free(c);
        return nullptr;
    }
    // every image stores its whole map; the map is allocated whole below, so
    // this also keeps a hostile block count from asking for more memory
    // than the file is large
    if (c->map_off + (uint64_t)c->blocks * 4 > c->file_size) {
        VDI_LOG(LOG2_ERR, "VDI block map runs past the end of the file\n");
        ERRP_SET(errp, VDI_E_FORMAT,
                 "VDI block map (%u entries at offset %llu) runs past the end of the file (%llu bytes)", c->blocks,
                 (unsigned long long)c->map_off, (unsigned long long)c->file_size);
        ctx_free(c);
        return nullptr;
    }
    size_t pages = ((size_t)c->blocks + k_page_entries - 1) / k_page_entries;
    size_t bitmap = (pages + 7) / 8;
    // in 64 bits: 2^30 blocks and more would wrap to a map too small
    c->pageMap = static_cast<uint32_t *>(os_malloc(size_t{c->blocks ? c->blocks : 1u} * 4));
    if (!c->pageMap) {
        VDI_LOG(LOG2_ERR, "Error allocating pageMap.\n");
        ERRP_SET(errp, -8, "Error allocating pageMap.");
        ctx_free(c);
        return nullptr;
    }
    struct {
        uint8_t **map;
        const char *name;
    } bitmaps[] = {{&c->pageBitmap, "pageBitmap"}, {&c->dirtyBitmap, "dirtyBitmap"}};
    for (const auto &b : bitmaps) {
        *b.map = static_cast<uint8_t *>(os_malloc0(bitmap ? bitmap : 1));
        if (!*b.map) {
            VDI_LOG(LOG2_ERR, "Error allocating %s.\n", b.name);
            ERRP_SET(errp, -8, "Error allocating %s.", b.name);
            ctx_free(c);
            return nullptr;
        }
    }
    return c;
}

int64_t vdi_get_size(const vdi_ctx *c) { return (int64_t)c->disk_size; }

const pl_err *vdi_error(const vdi_ctx *c) { return &c->err; }

int64_t vdi_seek(vdi_ctx *c, int64_t off, int whence)
{
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)c->offset : whence == 2 ? (int64_t)c->disk_size : -1;
    if (base < 0) return -1;
    if ((off > 0 && base > INT64_MAX - off)) return -1;
    int64_t to = base + off;
    if (to < 0 || (uint64_t)to >= c->disk_size) return -1;
    c->offset = (uint64_t)to;
    return to;
}

uint64_t vdi_block_offset(vdi_ctx *c)
{
    uint64_t at = 0;
    return locate(c, &at) == 1 ? at : 0;
}

int64_t vdi_read(vdi_ctx *c, void *buf, uint32_t len)
{
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        uint64_t in_block = c->offset % c->block_size;
        uint64_t piece = c->block_size - in_block;
        if (piece > len - done) piece = len - done;
        uint64_t at = 0;
        int where = locate(c, &at);
        if (where < 0) return -1;
        if (where == 0) {
            memset(out + done, 0, piece);
        } else {
            int64_t n = os_file_pread(c->file, out + done, (uint32_t)piece, (int64_t)at);
            if (n < 0) {
                sys_error(&c->err, __LINE__, __func__);
                return -1;
            }
            // the file was cut since it was opened
            if ((uint64_t)n < piece) {
                cut_block(c, c->offset / c->block_size);
                return -1;
            }
        }
        c->offset += piece;
        done += (uint32_t)piece;
    }
    return len;
}

int64_t vdi_write(vdi_ctx *c, const void *buf, uint32_t len)
{
    auto *in = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        if (c->offset >= c->disk_size) break;
        uint64_t b = c->offset / c->block_size;
        if (b >= c->blocks) break;
        uint64_t in_block = c->offset % c->block_size;
        uint64_t piece = c->block_size - in_block;
        if (piece > len - done) piece = len - done;
        if (load_page(c, (uint32_t)(b / k_page_entries)) != 0) return -1;
        if (c->pageMap[b] >= k_zero_block) {
            // a new block of zeros after the allocated ones, at the end of
            // the file
            uint32_t index = le32(c->header + 388);
            if (index >= k_zero_block) {
                ERRP_SET(&c->err, VDI_E_FORMAT, "no free block index");
                return -1;
            }
            uint64_t block_at = c->data_off + (uint64_t)index * c->block_size;
            uint8_t zeros[4096] = {};
            for (uint64_t z = 0; z < c->block_size; z += sizeof(zeros)) {
                uint32_t n = (uint32_t)(c->block_size - z < sizeof(zeros) ? c->block_size - z : sizeof(zeros));
                if (os_file_pwrit(c->file, zeros, n, (int64_t)(block_at + z)) != n) {
                    sys_error(&c->err, __LINE__, __func__);
                    return -1;
                }
            }
            c->pageMap[b] = index;
            put_le32(c->header + 388, index + 1);
            set_bit(c->dirtyBitmap, (uint32_t)(b / k_page_entries));
            if (block_at + c->block_size > c->file_size) c->file_size = block_at + c->block_size;
        }
        uint64_t at = 0;
        if (locate(c, &at) != 1) return -1;
        if (os_file_pwrit(c->file, in + done, (uint32_t)piece, (int64_t)at) != (int64_t)piece) {
            sys_error(&c->err, __LINE__, __func__);
            return -1;
        }
        c->offset += piece;
        done += (uint32_t)piece;
    }
    return done;
}

void vdi_close(vdi_ctx *c)
{
    if (!c) return;
    bool wrote = false;
    size_t pages = ((size_t)c->blocks + k_page_entries - 1) / k_page_entries;
    for (uint32_t p = 0; p < pages; p++) {
        if (!bit(c->dirtyBitmap, p)) continue;
        uint8_t raw[4096];
        uint32_t n = page_bytes(c, p);
        for (uint32_t i = 0; i < n / 4; i++) put_le32(raw + 4 * i, c->pageMap[(uint64_t)k_page_entries * p + i]);
        if (os_file_pwrit(c->file, raw, n, (int64_t)(c->map_off + 4096ull * p)) != n)
            VDI_LOG(LOG2_ERR | LOG_F_ERRNO, "writing map page %u failed: ", p);
        wrote = true;
    }
    if (wrote && os_file_pwrit(c->file, c->header, sizeof(c->header), 0) != (int64_t)sizeof(c->header))
        VDI_LOG(LOG2_ERR | LOG_F_ERRNO, "writing the header failed: ");
    ctx_free(c);
}
