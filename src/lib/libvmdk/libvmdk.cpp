// Writer of stream-optimised VMDK images.
#include "libvmdk/libvmdk.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libblock/block/block.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/rand.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/tframe/thread_pool.h"

// The level argument is parenthesised because callers may pass a combination of flags.
#define VMDK_LOG(level_flags, ...) LOG2_TAG_PRINTF("tag", (level_flags), __VA_ARGS__)
#define VMDK_ERR(...) VMDK_LOG(LOG2_ERR, __VA_ARGS__)
#define VMDK_WARN(...) VMDK_LOG(LOG2_WARN, __VA_ARGS__)
#define VMDK_DBG(...) VMDK_LOG(LOG2_DBG, __VA_ARGS__)

namespace {

// Written into new images, and the highest version a resumed header may carry.
constexpr uint32_t k_version = 3;
constexpr uint32_t k_flags = 0x30001;  // new-line test, compressed grains, markers
constexpr uint32_t k_flag_nl_test = 0x1;
constexpr uint32_t k_flag_compressed = 0x10000;
constexpr uint32_t k_flag_markers = 0x20000;
// 512 entries of 4 bytes make a table of 2048 bytes, or 4 sectors; with 64 KiB grains one table
// covers 32 MiB of disk.
constexpr uint32_t k_gtes_per_gt = 512;
constexpr uint64_t k_grain_sectors = 128;
// The header takes sector 0, the descriptor sectors 1 to 20 and the grain directory starts at 21.
// A resume derives the directory's place as descriptor size + 1, so these three values must change
// together.
constexpr uint64_t k_desc_offset = 1;
constexpr uint64_t k_desc_sectors = 20;
constexpr uint64_t k_gd_offset = 21;
// This equals the size of a new image's grain (128 * 512 bytes), so a stored offset falls on a
// grain boundary and a resume starts with a fresh grain.
constexpr uint32_t k_resume_unit = 65536;  // the stored write offset is a multiple of this

// The arguments must follow the order used in write_descriptor: CID, sectors, file name, four ID
// words (the last one is the CID again), cylinders, tools version. The finished text has to stay
// below k_desc_sectors sectors.
constexpr const char *k_desc_fmt =
    "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
    "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
    "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\nddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"%u\"\nddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
    "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"%s\"";

}  // namespace

// One grain of a batch deflated in parallel.
struct vmdk_slot {
    uint64_t grain;
    uint32_t len;
    // Length of the deflate stream alone, without the 12-byte head and the sector padding.
    uint32_t csize;
    int32_t status;  // 0 deflated, -1 failed
    uint8_t *in;     // grain bytes
    uint8_t *out;    // 12-byte record head, then the deflate stream
};

// A deflate worker: its own stream, and the slots index, index + n, ...
struct vmdk_worker {
    vmdk_ctx *ctx;
    uint32_t index;
    // Set once zs is initialised, so that cleanup ends only streams that exist.
    uint8_t ready;
    z_stream zs;
};

// State of one open image. vmdk_open fills it from a new layout or an unfinished header.
// vmdk_pwrite collects bytes in grain, and flush_grain hands a finished grain to the batch or
// straight to write_record, which advances next_sector and fills gt. The tables and header in the
// file are brought up to date by vmdk_close, so until then gt and next_sector in memory are ahead
// of the file.
struct vmdk_ctx {
    // header
    uint32_t version;
    uint32_t flags;
    uint32_t num_gtes_per_gt;
    uint16_t compress_algorithm;
    // Zero in a new image; a resumed image gets back the value its header had.
    uint8_t unclean_shutdown;
    uint64_t capacity;    // sectors
    uint64_t grain_size;  // sectors
    uint64_t desc_offset;
    uint64_t desc_size;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    // First sector behind the tables, where grain records begin; next_sector must not be below it.
    uint64_t over_head;
    // resume fields read from an existing header
    uint64_t old_w_offset;
    uint32_t old_next_sector;
    // Deflate level the image was started with; it replaces the level asked for on a resume.
    uint8_t old_level;
    // tables
    uint64_t total_grains;
    uint32_t gd_sectors;
    // Sectors of one grain table, whereas gd_sectors covers the whole directory.
    uint32_t gt_sectors;
    // Grains lying wholly inside the capacity. The grain with this index, if there is one, is the
    // shorter last one.
    uint64_t full_grains;
    uint32_t last_grain_bytes;  // bytes of the last partial grain, 0 when none
    uint32_t gt_count;
    uint32_t *gd;  // gt_count entries
    // Each entry is the sector of the grain's record. 0 means no record, which stands for a grain
    // of zeros, and the write path also uses it to tell that a grain has not been written yet.
    uint32_t *gt;  // gt_count * num_gtes_per_gt entries, indexed by grain
    uint64_t gd_sector;
    uint64_t gt_sector;
    // Kept in 64 bits although the tables hold 32, so that passing the limit can be detected
    // before the value is narrowed.
    uint64_t next_sector;
    // deflate
    z_stream zs;
    uint8_t zs_ready;
    uint8_t *zbuf;
    uint32_t zbuf_size;
    os_file_ctx *file;
    char *path;
    uint8_t *grain;
    int64_t cur_grain;  // -1 none
    // Bytes fill_start up to, not including, fill_end of grain hold data for cur_grain; the rest
    // may be left over from an earlier grain. The range is empty when fill_end is not above
    // fill_start.
    uint32_t fill_start;
    uint32_t fill_end;
    // Belongs to the caller of vmdk_open and is written by later calls too, so it must outlive the
    // context.
    pl_err *errp;
    uint8_t complete;
    uint32_t grain_bytes;
    uint64_t fsize;
    // End of the last successful write, or the resume point after opening. Writes that start below
    // it are refused.
    uint64_t w_offset;
    int32_t zflag;
    // parallel deflate (levels above 0): whole grains wait in a batch that
    // the workers deflate, then the records are written in grain order
    thread_pool *pool;
    uint32_t nworkers;
    vmdk_worker *workers;
    vmdk_slot *slots;
    uint32_t batch_cap;
    // Slots in use. The workers read it while deflating, so it must not change until the pool is
    // idle.
    uint32_t batch_n;
};

namespace {

// Stores the low n bytes of v, lowest first, whatever the host's byte order: 0x1234 with n = 4
// becomes 34 12 00 00.
void put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reverse of put_le; works at unaligned addresses, which the packed header fields need.
uint64_t get_le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Rounds up: ceil_div(1025, 512) is 1536 / 512 = 3. The divisor must not be zero, and a + b - 1
// must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// A power of two shares no bit with the number below it (128 & 127 is 0). Zero would pass that
// test too, so it is excluded first.
bool is_pow2(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// Records the system's last error, so call it directly after the failing operation, before cleanup
// can replace that error. It returns -1 to let callers return its result.
int sys_error(vmdk_ctx *ctx, const char *what)
{
    char s[URL_BUF_SIZE];
    ERRP_SET(ctx->errp, os_last_verr(), "%s [%s] failed [%s]", what, os_path_log(ctx->path, s), os_errno_str());
    return -1;
}

int safe_write(vmdk_ctx *ctx, const void *buf, size_t len, uint64_t off)
{
    // A short write (a disk that filled up) is written on: the write that
    // fails then says why, where errno after a short one says nothing.
    const auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        // Cleared so that a value left by an earlier call is not reported as the cause of this
        // write's failure.
        errno = 0;
        int64_t r = os_file_pwrit(ctx->file, p, static_cast<uint32_t>(len), static_cast<int64_t>(off));
        if (r < 0) return sys_error(ctx, "write");
        // A write that makes no progress would repeat this loop forever, and there is no system
        // error to quote, so it gets a message of its own.
        if (r == 0) {
            VMDK_ERR("Short write. Disk full?\n");
            char s[URL_BUF_SIZE];
            ERRP_SET(ctx->errp, -1, "write [%s] failed [nothing written]", os_path_log(ctx->path, s));
            return -1;
        }
        p += r;
        len -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return 0;
}

// Succeeds only with all len bytes. A short read counts as a damaged image (-147), while a failed
// call reports the system's error.
int safe_pread(vmdk_ctx *ctx, void *buf, size_t len, uint64_t off)
{
    int64_t r = os_file_pread(ctx->file, buf, static_cast<uint32_t>(len), static_cast<int64_t>(off));
    if (r == static_cast<int64_t>(len)) return 0;
    if (r >= 0) {
        VMDK_ERR("Short read, %zu instead of %zu\n", static_cast<size_t>(r), len);
        ERRP_SET(ctx->errp, -147, "Short read, %zu instead of %zu", static_cast<size_t>(r), len);
        return -1;
    }
    return sys_error(ctx, "read");
}

// Sizes and allocates the grain directory and tables (zeroed).  room: the
// bytes of the file they are read from (UINT64_MAX for a new image); tables
// that do not fit fail as the short read they would be, before an
// allocation that a damaged header could make huge.
int vmdk_tables_init(vmdk_ctx *ctx, uint64_t room)
{
    // With at least 128 entries of 4 bytes, and a power of two, a table fills whole sectors. The
    // grain limit keeps grain_bytes at 65536 or less.
    if (!is_pow2(ctx->grain_size) || ctx->grain_size > k_grain_sectors || ctx->num_gtes_per_gt < 128 ||
        !is_pow2(ctx->num_gtes_per_gt) || ctx->capacity == 0) {
        ERRP_SET(ctx->errp, -147, "grainSize=%llu numGTEsPerGT=%u not supported",
                 static_cast<unsigned long long>(ctx->grain_size), ctx->num_gtes_per_gt);
        return -1;
    }
    ctx->grain_bytes = static_cast<uint32_t>(ctx->grain_size * VMDK_SECTOR);
    ctx->total_grains = ceil_div(ctx->capacity, ctx->grain_size);
    ctx->full_grains = ctx->capacity / ctx->grain_size;
    // With 300 sectors and grains of 128 there are 3 grains in total, 2 of them full, and the last
    // holds 44 sectors or 22528 bytes.
    ctx->last_grain_bytes = static_cast<uint32_t>((ctx->capacity % ctx->grain_size) * VMDK_SECTOR);
    uint64_t gts = ceil_div(ctx->total_grains, ctx->num_gtes_per_gt);
    // Keeps the directory's byte size, 4 per table, within 32 bits.
    if (gts > UINT32_MAX / 4) {
        ERRP_SET(ctx->errp, -2, "capacity=%llu sectors too large", static_cast<unsigned long long>(ctx->capacity));
        return -1;
    }
    ctx->gt_count = static_cast<uint32_t>(gts);
    ctx->gt_sectors = static_cast<uint32_t>(ceil_div(uint64_t{ctx->num_gtes_per_gt} * 4, VMDK_SECTOR));
    ctx->gd_sectors = static_cast<uint32_t>(ceil_div(gts * 4, VMDK_SECTOR));
    const uint64_t meta = (uint64_t{ctx->gd_sectors} + uint64_t{ctx->gt_sectors} * ctx->gt_count) * VMDK_SECTOR;
    if (meta > room) {
        VMDK_ERR("Short read, %zu instead of %zu\n", static_cast<size_t>(room), static_cast<size_t>(meta));
        ERRP_SET(ctx->errp, -147, "Short read, %zu instead of %zu", static_cast<size_t>(room),
                 static_cast<size_t>(meta));
        return -1;
    }
    // Zeroed because an entry of 0 means a grain without a record. If just one allocation
    // succeeds, it stays in the context and vmdk_free releases it.
    ctx->gd = static_cast<uint32_t *>(os_malloc0(gts * 4));
    ctx->gt = static_cast<uint32_t *>(os_malloc0(gts * ctx->num_gtes_per_gt * 4));
    if (!ctx->gd || !ctx->gt) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    return 0;
}

// Releases the pool, workers and slots, including a set that was only partly built. The loops use
// nworkers and batch_cap, so reset those counts after this call, not before.
void vmdk_free_workers(vmdk_ctx *ctx)
{
    // The pool goes first because its tasks use the streams and buffers released below.
    if (ctx->pool) thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
    for (uint32_t k = 0; ctx->workers && k < ctx->nworkers; k++)
        if (ctx->workers[k].ready) deflateEnd(&ctx->workers[k].zs);
    for (uint32_t i = 0; ctx->slots && i < ctx->batch_cap; i++) {
        os_free(ctx->slots[i].in);
        os_free(ctx->slots[i].out);
    }
    os_free(ctx->workers);
    os_free(ctx->slots);
    ctx->workers = nullptr;
    ctx->slots = nullptr;
}

// Deflate workers for levels above 0 on machines with more than one
// processor; without them grains are deflated one by one as they complete.
void vmdk_init_workers(vmdk_ctx *ctx, int level)
{
    int cpus = os_get_cpu_count();
    if (cpus < 2) return;
    ctx->nworkers = static_cast<uint32_t>(cpus > 8 ? 8 : cpus);
    // Eight grains per worker: 4 workers give 32 slots, which is 2 MiB of input with 64 KiB
    // grains.
    ctx->batch_cap = 8 * ctx->nworkers;
    // Zeroed so that cleanup after a partial failure can tell by ready which streams were set up.
    ctx->workers = static_cast<vmdk_worker *>(os_malloc0(sizeof(vmdk_worker) * ctx->nworkers));
    ctx->slots = static_cast<vmdk_slot *>(os_malloc0(sizeof(vmdk_slot) * ctx->batch_cap));
    bool ok = ctx->workers && ctx->slots;
    for (uint32_t i = 0; ok && i < ctx->batch_cap; i++) {
        ctx->slots[i].in = static_cast<uint8_t *>(os_malloc(ctx->grain_bytes));
        // Each output has the size of zbuf, since write_record pads the record to a whole sector
        // in place.
        ctx->slots[i].out = static_cast<uint8_t *>(os_malloc(ctx->zbuf_size));
        ok = ctx->slots[i].in && ctx->slots[i].out;
    }
    for (uint32_t k = 0; ok && k < ctx->nworkers; k++) {
        ctx->workers[k].ctx = ctx;
        ctx->workers[k].index = k;
        // Each worker has its own stream because a z_stream cannot be used by two threads at once.
        ok = deflateInit(&ctx->workers[k].zs, level) == Z_OK;
        ctx->workers[k].ready = ok;
    }
    if (ok) {
        thread_pool_param param = {static_cast<int32_t>(ctx->nworkers), "vmdk_zip", nullptr};
        ctx->pool = thread_pool_init(&param);
        ok = ctx->pool != nullptr;
    }
    // Not an error for the caller: with pool left null, flush_grain deflates on the calling
    // thread. The counts are cleared only after the release has used them.
    if (!ok) {
        VMDK_DBG("deflate workers not started: grains are deflated one by one\n");
        vmdk_free_workers(ctx);
        ctx->nworkers = 0;
        ctx->batch_cap = 0;
    }
}

// Sets up the grain buffer, the stream and the record buffer; grain_bytes must already be known.
// What was allocated before a failure is left to vmdk_free.
int vmdk_init_zlib(vmdk_ctx *ctx, int level)
{
    ctx->grain = static_cast<uint8_t *>(os_malloc0(ctx->grain_bytes));
    ctx->cur_grain = -1;
    if (!ctx->grain || deflateInit(&ctx->zs, level) != Z_OK) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    ctx->zs_ready = 1;
    uLong bound = deflateBound(&ctx->zs, ctx->grain_bytes);
    // Room for the worst-case stream plus the 12-byte head, rounded up so the zero padding fits as
    // well. A bound of 65560 needs 65572 bytes and becomes 129 sectors, or 66048 bytes.
    ctx->zbuf_size = static_cast<uint32_t>((bound + 12 + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR);
    ctx->zbuf = static_cast<uint8_t *>(os_malloc(ctx->zbuf_size));
    if (!ctx->zbuf) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    // Level 0 stores without compressing, so there is little work to share out. The workers need
    // zbuf_size, hence the call at the end.
    if (level > 0) vmdk_init_workers(ctx, level);
    return 0;
}

// Fills the header fields of a new image; fields not set here keep the zeros of the fresh context.
void vmdk_init_new_head(vmdk_ctx *ctx)
{
    ctx->version = k_version;
    ctx->flags = k_flags;
    ctx->num_gtes_per_gt = k_gtes_per_gt;
    ctx->compress_algorithm = 1;
    ctx->grain_size = k_grain_sectors;
    // Rounded up to whole sectors: an input of 1000 bytes gives 2 sectors, and the missing 24
    // bytes are written as zeros.
    ctx->capacity = ceil_div(ctx->fsize, VMDK_SECTOR);
    ctx->desc_offset = k_desc_offset;
    ctx->desc_size = k_desc_sectors;
    ctx->gd_offset = k_gd_offset;
    ctx->rgd_offset = 0;
}

// Lays out the tables of a new image and points the GD at its GTs.
int vmdk_layout_new(vmdk_ctx *ctx)
{
    if (vmdk_tables_init(ctx, UINT64_MAX) != 0) return -1;
    ctx->gd_sector = ctx->gd_offset;
    // For 1 GiB there are 16384 grains and 32 tables of 4 sectors. The directory takes sector 21,
    // the tables start at 22, gd[1] is 26, and the first grain record goes to 22 + 32 * 4 = 150.
    ctx->gt_sector = ctx->gd_offset + ctx->gd_sectors;
    for (uint32_t i = 0; i < ctx->gt_count; i++)
        ctx->gd[i] = static_cast<uint32_t>(ctx->gt_sector + uint64_t{ctx->gt_sectors} * i);
    ctx->over_head = ctx->gt_sector + uint64_t{ctx->gt_sectors} * ctx->gt_count;
    ctx->next_sector = ctx->over_head;
    return vmdk_init_zlib(ctx, ctx->zflag);
}

uint32_t grain_len(const vmdk_ctx *ctx, uint64_t g);

// Whether the record in rec (its 12-byte head, then csize bytes of deflate
// stream) holds its grain of len bytes whole: the stream inflates to exactly
// len bytes, its checksum right, and ends where its size says.
bool record_whole(const uint8_t *rec, uint32_t csize, uint8_t *out, uint32_t len)
{
    // Zeroed fields make zlib use its default allocator.
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<uint8_t *>(rec + 12);
    zs.avail_in = csize;
    zs.next_out = out;
    zs.avail_out = len;
    const int r = inflate(&zs, Z_FINISH);
    const bool ok = r == Z_STREAM_END && zs.total_out == len && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

// An unfinished image: its header and tables say what the writer had
// stored when it last stopped cleanly (at the start, nothing).  Grain
// records written after that (a copy killed, or a power loss) follow each
// other from the header's next free sector: each one that is whole, for a
// grain after the ones before it, is taken into the tables, so a resume
// goes on after the last whole grain.  The walk ends at the first record
// that is not (a torn or missing write, or the end of the file).
int vmdk_walk_records(vmdk_ctx *ctx, uint64_t file_size)
{
    if (ctx->complete) return 0;
    const uint64_t file_sectors = file_size / VMDK_SECTOR;
    // Grains below this index lie before the stored offset and are settled, so a record for one of
    // them ends the walk.
    uint64_t first = ctx->w_offset / ctx->grain_bytes;  // the first grain the tables may lack
    uint64_t found = 0;
    uint64_t last = 0;
    // The record buffer and, further down, the grain buffer serve as scratch space. That is
    // possible because the walk runs during opening, before a write has put data in them.
    uint8_t *rec = ctx->zbuf;
    for (uint64_t sector = ctx->next_sector; sector < file_sectors && sector <= UINT32_MAX;) {
        // Just the first sector is read until its head proves plausible; its size field then tells
        // how much more to read.
        if (safe_pread(ctx, rec, VMDK_SECTOR, sector * VMDK_SECTOR) != 0) return -1;
        const uint64_t lba = get_le(rec, 8);
        const uint32_t csize = static_cast<uint32_t>(get_le(rec + 8, 4));
        const uint64_t g = lba / ctx->grain_size;
        // The last test keeps a size read from the file from running past the buffer. Requiring g
        // >= first makes grain numbers rise; numbers may be skipped, because a grain of zeros gets
        // no record.
        if (csize == 0 || lba % ctx->grain_size != 0 || g >= ctx->total_grains || g < first ||
            ctx->gt[g] != 0 || 12 + uint64_t{csize} > ctx->zbuf_size)
            break;
        // The head counts towards the size: a stream of 1000 bytes gives 1012, which is 2 sectors.
        const uint64_t n = ceil_div(12 + uint64_t{csize}, VMDK_SECTOR);
        if (sector + n > file_sectors) break;
        if (n > 1 && safe_pread(ctx, rec + VMDK_SECTOR, static_cast<size_t>((n - 1) * VMDK_SECTOR),
                                (sector + 1) * VMDK_SECTOR) != 0)
            return -1;
        if (!record_whole(rec, csize, ctx->grain, grain_len(ctx, g))) break;
        // Table entry and next free sector move together, so the next write lands right behind the
        // last accepted record.
        ctx->gt[g] = static_cast<uint32_t>(sector);
        sector += n;
        ctx->next_sector = sector;
        first = g + 1;
        last = g;
        found++;
    }
    if (found != 0) {
        // The resume point is the end of the last accepted grain, so grain 9 of 65536 bytes gives
        // 655360. It is cut to fsize because the last grain may be shorter.
        const uint64_t end = (last + 1) * ctx->grain_bytes;
        ctx->w_offset = end < ctx->fsize ? end : ctx->fsize;
        VMDK_DBG("%llu grain records after the last stop: resumed after grain %llu\n",
                 static_cast<unsigned long long>(found), static_cast<unsigned long long>(last));
    }
    return 0;
}

// Reads the header of an existing image of file_size bytes and its tables.
int vmdk_init_old_head(vmdk_ctx *ctx, uint64_t file_size)
{
    uint8_t h[VMDK_HEAD_SIZE];
    if (safe_pread(ctx, h, sizeof(h), 0) != 0) return -1;
    char s[URL_BUF_SIZE];
    // The case of the magic tells a finished image from one that can be continued.
    if (memcmp(h, "KDMV", 4) == 0)
        ctx->complete = 1;
    else if (memcmp(h, "kdmv", 4) != 0) {
        ERRP_SET(ctx->errp, -3, "[%s] invalid magic", os_path_log(ctx->path, s));
        return -1;
    }
    ctx->version = static_cast<uint32_t>(get_le(h + 4, 4));
    ctx->flags = static_cast<uint32_t>(get_le(h + 8, 4));
    bool bad = ctx->version > k_version || ctx->flags > 0x3FFFF;
    // These four bytes reveal a file whose line ends were converted by a text-mode transfer.
    if ((ctx->flags & k_flag_nl_test) && memcmp(h + 73, "\n \r\n", 4) != 0) bad = true;
    if ((ctx->flags & k_flag_markers) && !(ctx->flags & k_flag_compressed)) bad = true;
    if (bad) {
        ERRP_SET(ctx->errp, -147, "[%s] invalid head", os_path_log(ctx->path, s));
        return -1;
    }
    // The fields are packed at unaligned offsets in little-endian order, so they are read one by
    // one instead of through a struct.
    ctx->capacity = get_le(h + 12, 8);
    ctx->grain_size = get_le(h + 20, 8);
    ctx->desc_offset = get_le(h + 28, 8);
    ctx->desc_size = get_le(h + 36, 8);
    ctx->num_gtes_per_gt = static_cast<uint32_t>(get_le(h + 44, 4));
    ctx->rgd_offset = get_le(h + 48, 8);
    ctx->gd_offset = get_le(h + 56, 8);
    ctx->over_head = get_le(h + 64, 8);
    ctx->unclean_shutdown = h[72];
    ctx->compress_algorithm = static_cast<uint16_t>(get_le(h + 77, 2));
    ctx->old_w_offset = get_le(h + VMDK_OFF_W_OFFSET, 8);
    ctx->old_next_sector = static_cast<uint32_t>(get_le(h + VMDK_OFF_NEXT_SECTOR, 4));
    ctx->old_level = h[VMDK_OFF_LEVEL];
    // the image holds capacity whole sectors; an input of any length that
    // fills the same sectors continues it
    if (ctx->capacity != ceil_div(ctx->fsize, VMDK_SECTOR)) {
        VMDK_ERR("n_fize=%ld != o_fize=%ld\n", static_cast<long>(ctx->fsize),
                 static_cast<long>(ctx->capacity * VMDK_SECTOR));
        ERRP_SET(ctx->errp, -11, "n_fize=%ld != o_fize=%ld", static_cast<long>(ctx->fsize),
                 static_cast<long>(ctx->capacity * VMDK_SECTOR));
        return -1;
    }
    if (ctx->complete) {
        // only released at close: no table is needed
        ctx->grain_bytes = static_cast<uint32_t>(k_grain_sectors * VMDK_SECTOR);
        return 0;
    }
    // A resume point behind the end of the input cannot belong to this copy.
    if (ctx->old_w_offset > ctx->fsize) {
        VMDK_ERR("w_offset=%ld > o_fize=%ld\n", static_cast<long>(ctx->old_w_offset), static_cast<long>(ctx->fsize));
        ERRP_SET(ctx->errp, -147, "w_offset=%ld > o_fize=%ld", static_cast<long>(ctx->old_w_offset),
                 static_cast<long>(ctx->fsize));
        return -1;
    }
    // The image's own level wins, so the whole image is deflated with one level; the requested one
    // only leads to a warning.
    if (ctx->old_level != ctx->zflag) {
        VMDK_WARN("zflag=%d !=old_zflag=%d\n", ctx->zflag, ctx->old_level);
        ctx->zflag = ctx->old_level;
    }
    ctx->gd_sector = ctx->desc_size + 1;
    const uint64_t at = ctx->gd_sector * VMDK_SECTOR;
    // A damaged size can wrap the sum to 0 or overflow the multiplication, which dividing back
    // detects. In those cases the room passed on is 0, so vmdk_tables_init fails before
    // allocating.
    const bool at_ok = ctx->gd_sector != 0 && at / VMDK_SECTOR == ctx->gd_sector && at <= file_size;
    if (vmdk_tables_init(ctx, at_ok ? file_size - at : 0) != 0) return -1;
    size_t meta = (uint64_t{ctx->gd_sectors} + uint64_t{ctx->gt_sectors} * ctx->gt_count) * VMDK_SECTOR;
    auto *buf = static_cast<uint8_t *>(os_malloc(meta));
    if (!buf) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    int r = safe_pread(ctx, buf, meta, ctx->gd_sector * VMDK_SECTOR);
    if (r == 0) {
        for (uint32_t i = 0; i < ctx->gt_count; i++) ctx->gd[i] = static_cast<uint32_t>(get_le(buf + 4 * i, 4));
        const uint8_t *gts = buf + uint64_t{ctx->gd_sectors} * VMDK_SECTOR;
        const uint64_t per = uint64_t{ctx->gt_sectors} * VMDK_SECTOR;
        // Tables lie one after another, per bytes apart. With 512 entries each, grain 1000 is
        // entry 488 of table 1.
        for (uint64_t g = 0; g < uint64_t{ctx->gt_count} * ctx->num_gtes_per_gt; g++) {
            uint64_t t = g / ctx->num_gtes_per_gt;
            ctx->gt[g] = static_cast<uint32_t>(get_le(gts + t * per + 4 * (g % ctx->num_gtes_per_gt), 4));
        }
    }
    os_free(buf);
    if (r != 0) return -1;
    ctx->gt_sector = ctx->gd_sector + ctx->gd_sectors;
    ctx->w_offset = ctx->old_w_offset;
    ctx->next_sector = ctx->old_next_sector;
    // Writing at such a sector would overwrite the tables or the header.
    if (ctx->next_sector < ctx->over_head) {
        ERRP_SET(ctx->errp, -147, "[%s] invalid head", os_path_log(ctx->path, s));
        return -1;
    }
    if (!(ctx->flags & k_flag_compressed)) {
        ERRP_SET(ctx->errp, -147, "[%s] grains without compression are not supported", os_path_log(ctx->path, s));
        return -1;
    }
    // Must come before the walk, which reads into zbuf and inflates into grain.
    if (vmdk_init_zlib(ctx, ctx->zflag) != 0) return -1;
    return vmdk_walk_records(ctx, file_size);
}

// Length in bytes of grain g: full, the shorter last one, or 0 past the end. The last length comes
// from whole sectors, so it can exceed the input's own tail by up to 511 bytes.
uint32_t grain_len(const vmdk_ctx *ctx, uint64_t g)
{
    if (g < ctx->full_grains) return ctx->grain_bytes;
    if (g == ctx->full_grains) return ctx->last_grain_bytes;
    return 0;
}

// Widens the filled range to the whole grain by zeroing what lies outside it. Called before a
// grain is written, and by vmdk_pwrite when a write leaves a hole inside the current grain.
int fill_grain(vmdk_ctx *ctx)
{
    const uint32_t len = grain_len(ctx, static_cast<uint64_t>(ctx->cur_grain));
    if (ctx->fill_start == 0 && ctx->fill_end >= len) return 0;
    // The bytes outside the filled range would have to come from the record already written, so
    // zeros would destroy data here.
    if (ctx->gt[ctx->cur_grain] != 0) {
        VMDK_ERR("Unimplemented read-modify-write.\n");
        ERRP_SET(ctx->errp, -1, "Unimplemented read-modify-write.");
        return -1;
    }
    // The buffer is reused, so these places may still hold bytes of an earlier grain.
    memset(ctx->grain, 0, ctx->fill_start);
    if (ctx->fill_end < len) memset(ctx->grain + ctx->fill_end, 0, len - ctx->fill_end);
    ctx->fill_start = 0;
    ctx->fill_end = len;
    return 0;
}

// Deflates len bytes into out after a 12-byte head room; 0, or -1.
int deflate_grain(z_stream *zs, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_size, uint32_t *csize)
{
    // Resetting reuses the stream's memory and level instead of setting it up anew for each grain.
    if (deflateReset(zs) != Z_OK) {
        VMDK_ERR("DeflateReset failed\n");
        return -1;
    }
    zs->next_in = const_cast<uint8_t *>(in);
    zs->avail_in = len;
    zs->next_out = out + 12;
    zs->avail_out = out_size - 12;
    // The whole stream has to come out in one call, which is why the output buffer is sized with
    // deflateBound. Anything but Z_STREAM_END is a failure.
    if (deflate(zs, Z_FINISH) != Z_STREAM_END) {
        VMDK_ERR("Deflate failed\n");
        return -1;
    }
    *csize = static_cast<uint32_t>(zs->total_out);
    return 0;
}

// Writes the record of grain g (deflated data after 12 bytes of buf, which
// holds zbuf_size bytes) at the next free sector.
// The 2 TiB limit of 32-bit sector numbers: what at sector stands for.
int past_2tib(vmdk_ctx *ctx, const char *what)
{
    ERRP_SET(ctx->errp, -2, "%s at sector %llu: the image file would pass 2 TiB, beyond the 32-bit sector numbers of "
                            "its grain tables",
             what, static_cast<unsigned long long>(ctx->next_sector));
    return -1;
}

int write_record(vmdk_ctx *ctx, uint64_t g, uint8_t *buf, uint32_t csize)
{
    // Checked before the sector number is cut to 32 bits for the table.
    if (ctx->next_sector > UINT32_MAX) return past_2tib(ctx, "grain");
    // The head holds the grain's first disk sector (grain 3 gives 384) and then the stream's
    // length; vmdk_walk_records relies on both.
    put_le(buf, g * ctx->grain_size, 8);
    put_le(buf + 8, csize, 4);
    // A stream of 1000 bytes makes 1012 with the head, padded to 1024 with 12 zeros, so the next
    // record starts on a sector.
    const uint32_t rec = static_cast<uint32_t>(ceil_div(12 + uint64_t{csize}, VMDK_SECTOR) * VMDK_SECTOR);
    memset(buf + 12 + csize, 0, rec - 12 - csize);
    if (safe_write(ctx, buf, rec, ctx->next_sector * VMDK_SECTOR) != 0) return -1;
    // Changed only after the write succeeded, so the tables do not point at a record that failed.
    ctx->gt[g] = static_cast<uint32_t>(ctx->next_sector);
    ctx->next_sector += rec / VMDK_SECTOR;
    return 0;
}

// Worker k takes slots k, k + nworkers and so on: of 4 workers, number 1 takes 1, 5, 9. No slot is
// shared, so no lock is needed. Failures go into the slot's status, and batch_flush turns them
// into the caller's error.
void deflate_task(void *arg)
{
    auto *w = static_cast<vmdk_worker *>(arg);
    vmdk_ctx *ctx = w->ctx;
    for (uint32_t i = w->index; i < ctx->batch_n; i += ctx->nworkers) {
        vmdk_slot *sl = &ctx->slots[i];
        sl->status = deflate_grain(&w->zs, sl->in, sl->len, sl->out, ctx->zbuf_size, &sl->csize);
    }
}

// Deflates the grains of the batch in parallel and writes their records.
int batch_flush(vmdk_ctx *ctx)
{
    if (ctx->batch_n == 0) return 0;
    // A small batch has no slot for the higher workers: 3 grains need 3 tasks even with 8 workers.
    const uint32_t tasks = ctx->batch_n < ctx->nworkers ? ctx->batch_n : ctx->nworkers;
    int r = 0;
    for (uint32_t k = 0; k < tasks; k++) {
        if (thead_ctx_create(ctx->pool, deflate_task, &ctx->workers[k]) != 0) {
            // not queued: deflated here
            deflate_task(&ctx->workers[k]);
        }
    }
    if (thread_pool_wait_idle(ctx->pool, 120000) != 0) {
        ERRP_SET(ctx->errp, -1, "Deflate failed: the workers did not finish");
        // batch_n is left alone here, since workers that have not finished may still be reading
        // it.
        return -1;
    }
    // Records are written on the calling thread in slot order, which is grain order. The rising
    // order is what lets vmdk_walk_records recover them after a stop.
    for (uint32_t i = 0; i < ctx->batch_n && r == 0; i++) {
        vmdk_slot *sl = &ctx->slots[i];
        if (sl->status != 0) {
            ERRP_SET(ctx->errp, -1, "Deflate failed");
            r = -1;
        } else {
            r = write_record(ctx, sl->grain, sl->out, sl->csize);
        }
    }
    ctx->batch_n = 0;
    return r;
}

// Finishes the current grain: pads it, drops it if it is all zeros, and otherwise queues it or
// writes it at once. A queued grain has no table entry until batch_flush, so its deflate or write
// error may come out of a later call.
int flush_grain(vmdk_ctx *ctx)
{
    if (ctx->cur_grain < 0 || ctx->fill_end <= ctx->fill_start) return 0;
    if (fill_grain(ctx) != 0) return -1;
    const uint64_t g = static_cast<uint64_t>(ctx->cur_grain);
    // Needed besides the test in fill_grain, which returns early when the whole grain was
    // supplied.
    if (ctx->gt[g] != 0) {
        VMDK_ERR("Cannot update already written grain\n");
        ERRP_SET(ctx->errp, -1, "Cannot update already written grain");
        return -1;
    }
    const uint32_t len = ctx->fill_end;
    // the grain is consumed, written or not
    ctx->fill_start = ctx->fill_end = 0;
    // A grain of zeros gets no record; its table entry stays 0, which reads as zeros.
    if (mem_is_fill(ctx->grain, 0, len)) return 0;
    if (ctx->pool) {
        vmdk_slot *sl = &ctx->slots[ctx->batch_n++];
        sl->grain = g;
        sl->len = len;
        // Copied because the grain buffer is refilled before the batch is deflated.
        memcpy(sl->in, ctx->grain, len);
        return ctx->batch_n == ctx->batch_cap ? batch_flush(ctx) : 0;
    }
    uint32_t csize = 0;
    if (deflate_grain(&ctx->zs, ctx->grain, len, ctx->zbuf, ctx->zbuf_size, &csize) != 0) {
        ERRP_SET(ctx->errp, -1, "Deflate failed");
        return -1;
    }
    return write_record(ctx, g, ctx->zbuf, csize);
}

int write_descriptor(vmdk_ctx *ctx)
{
    // ffffffff is what the descriptor gives as parentCID for an image without a parent, so an
    // image's own CID must differ from it.
    uint32_t cid = pl_rand_u32();
    while (cid == 0xFFFFFFFEu || cid == 0xFFFFFFFFu) cid = pl_rand_u32();
    const uint32_t a = pl_rand_u32(), b = pl_rand_u32(), c = pl_rand_u32();
    // 16065 is 255 heads * 63 sectors. For 1 GiB, 2097152 / 16065 rounds up to 131 cylinders.
    uint64_t cyl = ceil_div(ctx->capacity, 16065);
    if (cyl > 65535) cyl = 65535;
    char name[PL_PATH_MAX];
    str_safecopy(name, sizeof(name), path_get_name(ctx->path));
    const size_t size = k_desc_sectors * VMDK_SECTOR;
    auto *text = static_cast<char *>(os_malloc0(size));
    if (!text) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    int n = snprintf(text, size, k_desc_fmt, cid, static_cast<unsigned long long>(ctx->capacity), name, a, b, c, cid,
                     static_cast<unsigned>(cyl), "2147483647");
    int r = -1;
    // Text that does not fit, for example because of a long file name, is refused instead of being
    // cut.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        ERRP_SET(ctx->errp, -2, "descriptor of [%s] too long", name);
    } else {
        memset(text + n, 0, size - n);
        r = safe_write(ctx, text, size, ctx->desc_offset * VMDK_SECTOR);
    }
    os_free(text);
    return r;
}

// Writes the directory and all tables as one block, in the layout vmdk_init_old_head reads back.
// It runs once with empty tables when the image is created and again at close.
int write_tables(vmdk_ctx *ctx)
{
    size_t meta = (uint64_t{ctx->gd_sectors} + uint64_t{ctx->gt_sectors} * ctx->gt_count) * VMDK_SECTOR;
    auto *buf = static_cast<uint8_t *>(os_malloc0(meta));
    if (!buf) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    for (uint32_t i = 0; i < ctx->gt_count; i++) put_le(buf + 4 * i, ctx->gd[i], 4);
    uint8_t *gts = buf + uint64_t{ctx->gd_sectors} * VMDK_SECTOR;
    const uint64_t per = uint64_t{ctx->gt_sectors} * VMDK_SECTOR;
    for (uint64_t g = 0; g < uint64_t{ctx->gt_count} * ctx->num_gtes_per_gt; g++)
        put_le(gts + (g / ctx->num_gtes_per_gt) * per + 4 * (g % ctx->num_gtes_per_gt), ctx->gt[g], 4);
    int r = safe_write(ctx, buf, meta, ctx->gd_sector * VMDK_SECTOR);
    os_free(buf);
    return r;
}

int write_header(vmdk_ctx *ctx)
{
    uint8_t h[VMDK_HEAD_SIZE] = {};
    memcpy(h, ctx->complete ? "KDMV" : "kdmv", 4);
    put_le(h + 4, ctx->version, 4);
    put_le(h + 8, ctx->flags, 4);
    put_le(h + 12, ctx->capacity, 8);
    put_le(h + 20, ctx->grain_size, 8);
    put_le(h + 28, ctx->desc_offset, 8);
    put_le(h + 36, ctx->desc_size, 8);
    put_le(h + 44, ctx->num_gtes_per_gt, 4);
    put_le(h + 48, ctx->rgd_offset, 8);
    put_le(h + 56, ctx->gd_offset, 8);
    put_le(h + 64, ctx->over_head, 8);
    h[72] = ctx->unclean_shutdown;
    memcpy(h + 73, "\n \r\n", 4);
    put_le(h + 77, ctx->compress_algorithm, 2);
    // The resume fields exist only in an unfinished header; in a finished one those places stay
    // zero.
    if (!ctx->complete) {
        // Rounded down so a resume repeats the grain that was cut short: 200000 is stored as
        // 196608, which is 3 * 65536.
        put_le(h + VMDK_OFF_W_OFFSET, ctx->w_offset / k_resume_unit * k_resume_unit, 8);
        put_le(h + VMDK_OFF_NEXT_SECTOR, ctx->next_sector, 4);
        h[VMDK_OFF_LEVEL] = static_cast<uint8_t>(ctx->zflag);
    }
    return safe_write(ctx, h, sizeof(h), 0);
}

int vmdk_write_meta(vmdk_ctx *ctx)
{
    // A partly filled grain is written only at the end of the input. Otherwise it is dropped, and
    // the rounded offset in the header makes the resume supply it again.
    if (ctx->w_offset % k_resume_unit == 0 || ctx->w_offset == ctx->fsize) {
        if (flush_grain(ctx) != 0) return -1;
    }
    // Has to come before the tables are written, since it creates the table entries of the queued
    // grains.
    if (ctx->pool && batch_flush(ctx) != 0) return -1;
    ctx->complete = ctx->w_offset == ctx->fsize;
    // The header keeps where the next grain goes in 32 bits: cut short, a
    // resume would write grains over the ones already there.  No metadata
    // is written: a resumed image stays as it was when opened.
    if (!ctx->complete && ctx->next_sector > UINT32_MAX) return past_2tib(ctx, "resume");
    if (ctx->complete) {
        // A sector of zeros behind the last grain is the end-of-stream marker.
        uint8_t eos[VMDK_SECTOR] = {};
        if (safe_write(ctx, eos, sizeof(eos), ctx->next_sector * VMDK_SECTOR) != 0) return -1;
    }
    // The header goes last, so the finished magic is not written when writing the tables failed.
    if (write_tables(ctx) != 0) return -1;
    return write_header(ctx);
}

// A new image gets its descriptor, empty tables and an unfinished header
// ("kdmv", nothing written yet) before its first grain, on disk: whatever
// stops the copy later (a kill, a power loss), the image is one that a
// resume can walk and go on with.
int vmdk_write_start(vmdk_ctx *ctx)
{
    // The header goes last here too: if the descriptor or tables fail, the file does not get a
    // header naming them.
    if (write_descriptor(ctx) != 0 || write_tables(ctx) != 0 || write_header(ctx) != 0) return -1;
    if (os_file_fsync(ctx->file) != 1) return sys_error(ctx, "sync");
    return 0;
}

// Releases the image; 0, or -1 when closing its file failed (its final
// length or sync).
int vmdk_free(vmdk_ctx *ctx)
{
    // Accepts null and partly built contexts, so the error paths of vmdk_open can use it at any
    // stage.
    if (!ctx) return 0;
    vmdk_free_workers(ctx);
    if (ctx->zs_ready) deflateEnd(&ctx->zs);
    int r = 0;
    // A failed close is only remembered, so that the rest is still released.
    if (ctx->file && os_file_close(ctx->file) != 1) r = -1;
    os_free(ctx->gd);
    os_free(ctx->gt);
    os_free(ctx->zbuf);
    os_free(ctx->grain);
    os_free(ctx->path);
    os_free(ctx);
    return r;
}

}  // namespace

// Takes a path with query values: fsize, the input's length in bytes, is required, and pack_level
// defaults to 0. An empty file becomes a new image and any other is continued. A finished image
// opens too, but vmdk_pwrite refuses to change it.
vmdk_ctx *vmdk_open(const char *path, uint32_t oflag, pl_err *errp)
{
    char part[PL_PATH_MAX];
    if (!path || url_get_path(path, part, sizeof(part)) != 0) {
        ERRP_SET(errp, -2, "Invalid parameter.");
        return nullptr;
    }
    path_to_unix(part);
    // the name is written into the embedded descriptor, quoted on one line:
    // a control byte there (a line break) would leave an unreadable image
    const char *name = path_get_name(part);
    for (size_t i = 0; name[i] != '\0'; i++) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not count as negative and
        // fall below 0x20.
        const auto ch = static_cast<unsigned char>(name[i]);
        if (ch >= 0x20 && ch != 0x7F) continue;
        ERRP_SET(errp, -2, "a VMDK file name must not hold control characters (0x%02x at byte %zu of the name)", ch,
                 i + 1);
        return nullptr;
    }
    const int64_t fsize = url_get_query_int64(path, "fsize", 0);
    // Separates an explicit length of 0 from a missing one, which the next test reports
    // differently.
    if (fsize == 0 && url_has_query(path, "fsize")) {
        // a copy of an empty window: an image needs at least one sector
        ERRP_SET(errp, -2, "a VMDK image of 0 bytes is not written (the copy's window is empty)");
        return nullptr;
    }
    if (fsize <= 0) {
        ERRP_SET(errp, -2, "Only supports read-only");
        return nullptr;
    }
    const int32_t ss = url_get_query_int(path, "sector_size", 0);
    if (ss != 0 && ss != 512) VMDK_WARN("sector_size=%d vmdk Only supports 512\n", ss);
    const int32_t level = url_get_query_int(path, "pack_level", 0);
    if (level < 0 || level > 9) {
        ERRP_SET(errp, -2, "pack_level=%d: a deflate level 0-9", level);
        return nullptr;
    }
    auto *ctx = static_cast<vmdk_ctx *>(os_malloc0(sizeof(vmdk_ctx)));
    if (!ctx) {
        ERRP_SET(errp, -8, "Memory allocation failed.");
        return nullptr;
    }
    ctx->errp = errp;
    ctx->fsize = static_cast<uint64_t>(fsize);
    ctx->zflag = level;
    ctx->cur_grain = -1;
    ctx->path = os_strdup(part);
    if (!ctx->path) {
        ERRP_SET(errp, -8, "Memory allocation failed.");
        vmdk_free(ctx);
        return nullptr;
    }
    uint32_t flags = oflag;
    // Opening for writing also needs reading, for the header and records of an image being
    // continued. Append mode is removed because writes go to chosen offsets.
    if (flags & (BD_O_WRONLY | BD_O_RDWR)) flags = (flags & ~(BD_O_WRONLY | BD_O_APPEND)) | BD_O_RDWR;
    ctx->file = os_file_open(part, flags);
    if (!ctx->file) {
        // Recorded before the context is released, while the system's error is still that of the
        // open.
        sys_error(ctx, "open");
        vmdk_free(ctx);
        return nullptr;
    }
    int64_t size = os_file_size(ctx->file);
    int r = 0;
    if (size < 0) {
        r = sys_error(ctx, "size of");
    } else if (size > 0 && size < VMDK_HEAD_SIZE) {
        char s[URL_BUF_SIZE];
        ERRP_SET(errp, -147, "[%s] invalid head", os_path_log(part, s));
        r = -1;
    } else if (size == 0) {
        vmdk_init_new_head(ctx);
        r = vmdk_layout_new(ctx);
        if (r == 0) r = vmdk_write_start(ctx);
    } else {
        r = vmdk_init_old_head(ctx, static_cast<uint64_t>(size));
    }
    if (r != 0) {
        vmdk_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Adapts vmdk_open to a wider parameter list; abort and given have no effect here.
void *vmdk_open_comm(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp, const char *given)
{
    (void)abort;
    (void)given;
    return vmdk_open(path, oflag, errp);
}

// Takes bytes in rising order and returns how many it took, which is less than len when the
// input's end cuts the request. Gaps between writes are allowed and read as zeros. Success means
// the bytes were accepted; they may still wait in the grain buffer or the batch.
int64_t vmdk_pwrite(void *h, const void *buf, uint32_t len, uint64_t pos)
{
    auto *ctx = static_cast<vmdk_ctx *>(h);
    if (ctx->complete) {
        ERRP_SET(ctx->errp, -113, "Write protect error.");
        return -1;
    }
    if (pos < ctx->w_offset) {
        VMDK_ERR("pos=%ld < w_offset=%ld\n", static_cast<long>(pos), static_cast<long>(ctx->w_offset));
        ERRP_SET(ctx->errp, -2, "Only supports tail write data");
        return -1;
    }
    if (pos > ctx->fsize) {
        VMDK_ERR("pos=%ld > fsize=%ld\n", static_cast<long>(pos), static_cast<long>(ctx->fsize));
        // Returns 0 bytes and leaves the error record untouched.
        return 0;
    }
    if (ctx->fsize - pos < len) len = static_cast<uint32_t>(ctx->fsize - pos);
    if (len == 0) return 0;
    const auto *src = static_cast<const uint8_t *>(buf);
    uint32_t taken = 0;
    while (taken < len) {
        const uint64_t p = pos + taken;
        // Offset 200000 with 65536-byte grains is byte 3392 of grain 3, so at most 62144 bytes go
        // into this round.
        const uint64_t g = p / ctx->grain_bytes;
        const uint32_t in = static_cast<uint32_t>(p % ctx->grain_bytes);
        const uint32_t glen = grain_len(ctx, g);
        const uint32_t n = glen - in < len - taken ? glen - in : len - taken;
        if (static_cast<int64_t>(g) != ctx->cur_grain) {
            // The previous grain must leave the buffer before cur_grain changes, because
            // flush_grain takes its index from there.
            if (flush_grain(ctx) != 0) return -1;
            ctx->cur_grain = static_cast<int64_t>(g);
            ctx->fill_start = ctx->fill_end = 0;
        } else if (ctx->fill_end > ctx->fill_start && (in > ctx->fill_end || in + n < ctx->fill_start)) {
            // One range can only describe adjoining bytes. With 0 to 4096 filled, a write at 8192
            // would leave a hole of old bytes, so the grain is zeroed around the data first.
            if (fill_grain(ctx) != 0) return -1;
        }
        memcpy(ctx->grain + in, src + taken, n);
        if (ctx->fill_end <= ctx->fill_start) {
            ctx->fill_start = in;
            ctx->fill_end = in + n;
        } else {
            if (in < ctx->fill_start) ctx->fill_start = in;
            if (in + n > ctx->fill_end) ctx->fill_end = in + n;
        }
        taken += n;
    }
    // Moved only when the whole request was taken; after an error it keeps its previous value.
    ctx->w_offset = pos + taken;
    return taken;
}

// Queued grains, tables and header are written here, so the result must be checked: -1 means the
// image was not stored properly even if each write succeeded. The context is gone in either case.
int vmdk_close(void *h)
{
    auto *ctx = static_cast<vmdk_ctx *>(h);
    if (!ctx) return 0;
    int r = 0;
    if (!ctx->complete) r = vmdk_write_meta(ctx);
    if (vmdk_free(ctx) != 0) r = -1;
    return r;
}

// For an unfinished image this is the offset at which the caller should go on writing.
int64_t vmdk_fsize(void *h)
{
    auto *ctx = static_cast<vmdk_ctx *>(h);
    return static_cast<int64_t>(ctx->complete ? ctx->fsize : ctx->w_offset);
}

int32_t vmdk_sector_size(void *)
{
    return VMDK_SECTOR;
}

int32_t vmdk_size_type(void *h)
{
    return static_cast<vmdk_ctx *>(h)->complete ? 5 : 2;
}

// Reports 0 bytes read and leaves the buffer untouched, since this is a writer.
int64_t vmdk_pread(void *, void *, uint32_t, uint64_t)
{
    return 0;
}

// Reports success without doing anything; queued grains and the tables go to the file at close.
int vmdk_sync(void *)
{
    return 0;
}
