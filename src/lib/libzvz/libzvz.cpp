// The zvz container: open, close, reads at any offset, appending records.
#include "libzvz/libzvz.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libzvz/zvz_inter.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/guid.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_url.h"

namespace {

constexpr uint32_t k_trailer_flag = 0x80000000u;

uint64_t round4(uint64_t n) { return (n + 3) & ~(uint64_t)3; }

// What the length word at a file offset holds.
enum rec_state { REC_OK, REC_END, REC_CUT, REC_TRAILER, REC_ZERO, REC_BIG };

// Reads the length word of the record at foff into *zlen; a rec_state, or
// -1 with errp filled when the read fails.  A record that runs past
// phys_end (the file's size for a reader, the records' end for a writer)
// is cut.
int rec_word(zvz_ctx *ctx, uint64_t foff, uint32_t *zlen) {
    uint8_t word[4];
    int64_t n = os_file_pread(ctx->file, word, 4, (int64_t)foff);
    if (n < 0) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    if (n == 0) return REC_END;
    if (n < 4) return REC_CUT;
    *zlen = zvz_get32(word, ctx->byte_order);
    if (*zlen & k_trailer_flag) return REC_TRAILER;
    if (*zlen == 0) return REC_ZERO;
    if (*zlen > 2ull * ctx->header.block_len) return REC_BIG;
    return foff + round4(*zlen) + 8 > ctx->phys_end ? REC_CUT : REC_OK;
}

// A record that file_len says is there but the file does not hold whole
// (cut, a length it cannot have, or the trailer in its place) is a format
// error of the file, not damage of a medium: the reader must not fill it
// and go on as if the rest were data.  Named by the first bad record.
int bad_record(zvz_ctx *ctx, uint64_t off, uint64_t foff, int state, uint32_t zlen) {
    const char *what = "is cut short";
    if (state == REC_END) what = "is missing: the file ends before the content length";
    if (state == REC_TRAILER) what = "is missing: the offset index starts before the content length";
    if (state == REC_ZERO) what = "has length 0";
    if (state == REC_BIG) what = "has a length above twice the block length";
    ZVZ_DBG("offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)off, (unsigned long long)foff,
            zlen);
    ZVZ_ERRP(ctx, ZVZ_E_BODY, "Invalid file baby data. record of offset %llu (file offset %llu) %s",
             (unsigned long long)off, (unsigned long long)foff, what);
    return -1;
}

void pack_free(zvz_ctx *ctx) {
    zcomp_close(&ctx->codec);
    os_free_align(ctx->unpack_buf);
    os_free_align(ctx->packed_buf);
    ctx->unpack_buf = nullptr;
    ctx->packed_buf = nullptr;
    ctx->cache_valid = 0;
    ctx->pack_ready = 0;
}

// Releases the container; 0, or -1 when closing its file failed.
int ctx_free(zvz_ctx *ctx) {
    if (!ctx) return 0;
    pack_free(ctx);
    off_cache_free(&ctx->index);
    write_cache_info_close(&ctx->side);
    os_free(ctx->tail_entries);
    os_free(ctx->woff_name);
    int r = 0;
    if (ctx->file && os_file_close(ctx->file) != 1) r = -1;
    os_free(ctx);
    return r;
}

void new_header(zvz_ctx *ctx) {
    zvz_header &h = ctx->header;
    memset(&h, 0, sizeof(h));
    memcpy(h.magic, "ZVZ0", 4);
    h.major_ver = 1;
    h.minor_ver = 0;
    h.pack_type = ZCOMP_ID_LZ4;
    h.block_len = 0;
    h.sector_size = 512;
    h.off_blksize = ZVZ_OFF_BLKSIZE_DEFAULT;
    guid_get_buf(h.guid, sizeof(h.guid));
    ctx->byte_order = 0;
    ctx->is_new = 1;
    ctx->header_dirty = 1;
    ctx->rec_foff = ZVZ_HEADER_SIZE;
}

// The checkpoints of the trailer (when there is one) or of the side file
// that follow each other in the file, of records below the logical offset
// limit.  side: 0 no side file, 1 a side file of another container is an
// error, 2 it is ignored.  0, or -1 with errp filled.
int load_checkpoints(zvz_ctx *ctx, int side, uint64_t limit, uint64_t fsize, std::vector<uint64_t> &cps) {
    const zvz_header &h = ctx->header;
    const uint64_t step = off_cache_step(h.off_blksize, h.block_len);
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (h.off_cache != 0) {
        if (zvz_off_cache_read(ctx, &buf, &len) != 0) {
            ZVZ_ERR("off_cache=%llu trailer error\n", (unsigned long long)h.off_cache);
            ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
            return -1;
        }
    } else if (side) {
        int missing = 0;
        if (write_cache_info_get(ctx->woff_name, h.guid, &buf, &len, &missing) != 0 && !missing && side == 1) {
            ZVZ_ERR("side file %s does not belong to this container\n", ctx->woff_name);
            ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
            return -1;
        }
    }
    uint64_t prev = ZVZ_HEADER_SIZE;
    for (uint32_t i = 0; step != 0 && i < len / 8; ++i) {
        uint64_t foff = zvz_get64(buf + 8 * (size_t)i, ctx->byte_order);
        if ((uint64_t)(i + 1) * step >= limit || foff <= prev || foff >= fsize) break;
        cps.push_back(foff);
        prev = foff;
    }
    os_free(buf);
    return 0;
}

// Steps over whole records from the last checkpoint of cps (or the first
// record) until the logical offset stop, or until no whole record starts
// there; *off and *foff end at that record and the checkpoints passed
// below stop join cps.  The state of the record it stopped at (REC_OK when
// it reached stop), or -1 on a read error.
int walk_whole(zvz_ctx *ctx, uint64_t stop, uint64_t *off, uint64_t *foff, uint32_t *zlen,
               std::vector<uint64_t> &cps) {
    const uint64_t step = off_cache_step(ctx->header.off_blksize, ctx->header.block_len);
    *off = cps.size() * step;
    *foff = cps.empty() ? ZVZ_HEADER_SIZE : cps.back();
    while (*off < stop) {
        int st = rec_word(ctx, *foff, zlen);
        if (st != REC_OK) return st;
        *foff += round4(*zlen) + 8;
        *off += ctx->header.block_len;
        if (step != 0 && *off < stop && *off == (cps.size() + 1) * step) cps.push_back(*foff);
    }
    return REC_OK;
}

// A container opened for writing that holds records of an earlier run and
// is not sealed: find where the records that file_len covers end, walking
// from the nearest checkpoint at or below file_len, and keep the
// checkpoints below file_len for the fresh side file of the next record.
// Records beyond file_len (a run that was killed before its close wrote
// file_len) are cut away before anything new is appended.
int prepare_tail(zvz_ctx *ctx, int keep_side, uint64_t fsize) {
    const zvz_header &h = ctx->header;
    std::vector<uint64_t> cps;
    if (load_checkpoints(ctx, keep_side ? 1 : 0, h.file_len, fsize, cps) != 0) return -1;
    uint64_t off = 0, foff = 0;
    uint32_t zlen = 0;
    int st = walk_whole(ctx, h.file_len, &off, &foff, &zlen, cps);
    if (st < 0) return -1;
    if (st != REC_OK) return bad_record(ctx, off, foff, st, zlen);
    if (h.off_cache != 0 && foff != h.off_cache) {
        ZVZ_ERR("records end at %llu, trailer at %llu\n", (unsigned long long)foff, (unsigned long long)h.off_cache);
        ZVZ_ERRP(ctx, ZVZ_E_BODY, nullptr);
        return -1;
    }
    ctx->tail_len = (uint32_t)(cps.size() * 8);
    ctx->tail_entries = static_cast<uint8_t *>(os_malloc(ctx->tail_len ? ctx->tail_len : 1));
    if (!ctx->tail_entries) {
        ZVZ_ERRP(ctx, ZVZ_E_NO_MEMORY, nullptr);
        return -1;
    }
    for (size_t i = 0; i < cps.size(); ++i) zvz_put64(ctx->tail_entries + 8 * i, cps[i], ctx->byte_order);
    ctx->tail_end = foff;
    ctx->phys_end = foff;
    ctx->tail_fix = 1;
    return 0;
}

// A read-only open of a container that is neither sealed nor finished: a
// writer that was killed (or still runs) has appended whole records that
// file_len does not count yet, as it is written at close.  Those records
// are readable: file_len (in memory only) grows to cover them and the
// container is marked unfinished.  Walks from the side file's last
// checkpoint; when it has none near file_len, only a walk of at most one
// checkpoint step is made, so a large finished container whose side file
// is gone opens without reading all its length words.
int find_unfinished(zvz_ctx *ctx, uint64_t fsize) {
    zvz_header &h = ctx->header;
    const uint64_t step = off_cache_step(h.off_blksize, h.block_len);
    const uint64_t span = step != 0 ? step : ZVZ_OFF_BLKSIZE_DEFAULT;
    std::vector<uint64_t> cps;
    if (load_checkpoints(ctx, 2, UINT64_MAX, fsize, cps) != 0) return -1;
    if (h.file_len > cps.size() * step + span) return 0;
    uint64_t off = 0, foff = 0;
    uint32_t zlen = 0;
    // the length stays a valid (signed) size however many records there are
    const uint64_t stop = (uint64_t)INT64_MAX / h.block_len * h.block_len;
    if (walk_whole(ctx, stop, &off, &foff, &zlen, cps) < 0) return -1;
    if (off <= h.file_len) return 0;
    ZVZ_DBG("unfinished: file_len=%llu, whole records to %llu\n", (unsigned long long)h.file_len,
            (unsigned long long)off);
    h.file_len = off;
    ctx->unfinished = 1;
    return 0;
}

int open_existing(zvz_ctx *ctx, int64_t size, int keep_side) {
    uint8_t raw[ZVZ_HEADER_SIZE];
    int64_t n = os_file_pread(ctx->file, raw, ZVZ_HEADER_SIZE, 0);
    if (n < 0) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    if (n < (int64_t)ZVZ_HEADER_SIZE) {
        ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
        return -1;
    }
    if (memcmp(raw, "ZVZ0", 4) == 0) {
        ctx->byte_order = 0;
    } else if (memcmp(raw, "ZVZ1", 4) == 0) {
        ctx->byte_order = 1;
    } else {
        ZVZ_ERRP(ctx, ZVZ_E_MAGIC, nullptr);
        return -1;
    }
    zvz_header &h = ctx->header;
    zvz_header_decode(raw, ctx->byte_order, &h);
    if (h.block_len < 1 || h.block_len > ZVZ_BLOCK_LEN_OPEN_MAX) {
        ZVZ_ERR("block_len=%u error\n", h.block_len);
        ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
        return -1;
    }
    if ((int64_t)h.file_len < 0) {
        ZVZ_ERR("file_len=%lld < 0 error\n", (long long)h.file_len);
        ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
        return -1;
    }
    if ((int64_t)h.off_cache < 0) {
        ZVZ_ERR("off_cache=%lld < 0 error\n", (long long)h.off_cache);
        ZVZ_ERRP(ctx, ZVZ_E_HEAD, nullptr);
        return -1;
    }
    uint32_t oc_size = 0;
    if (h.off_cache != 0) {
        if (h.off_cache + 8 >= (uint64_t)size) {
            ZVZ_ERR("off_cache=%llu error\n", (unsigned long long)h.off_cache);
            h.off_cache = 0;
        } else if (((uint64_t)size - h.off_cache - 8) % 8 != 0) {
            ZVZ_ERR("off_cache=%llu error2\n", (unsigned long long)h.off_cache);
            h.off_cache = 0;
        } else {
            oc_size = (uint32_t)((uint64_t)size - h.off_cache - 8);
        }
    }
    ctx->read_only = h.file_len % h.block_len != 0;
    ctx->phys_end = (uint64_t)size;
    ctx->rec_foff = ZVZ_HEADER_SIZE;
    if (!ctx->writable) {
        ZVZ_DBG("ro flag\n");
        if (!ctx->read_only && h.off_cache == 0 && find_unfinished(ctx, (uint64_t)size) != 0) return -1;
        const int r = zvz_off_cache_enable(ctx);
        if (r == -2) {
            ZVZ_ERRP(ctx, ZVZ_E_HEAD, "Invalid file head data. the offset index at file offset %llu is damaged",
                     (unsigned long long)h.off_cache);
            return -1;
        }
        if (r != 0) return -1;
    } else if (!ctx->read_only) {
        if (prepare_tail(ctx, keep_side, (uint64_t)size) != 0) return -1;
    }
    ZVZ_DBG("endian=%d major_ver=%u minor_ver=%u\n", ctx->byte_order, h.major_ver, h.minor_ver);
    ZVZ_DBG("pack_type=%u block_len=%u  read_only=%u\n", h.pack_type, h.block_len, ctx->read_only);
    ZVZ_DBG("file_len=%llu sector_size=%u\n", (unsigned long long)h.file_len, h.sector_size);
    ZVZ_DBG("off_cache=%llu off_cache_size=%u off_blksize=%u\n", (unsigned long long)h.off_cache, oc_size,
            h.off_blksize);
    return 0;
}

// Locates the record of logical offset off (a multiple of block_len) and
// leaves it in the read cursor.
int locate(zvz_ctx *ctx, uint64_t off) {
    const uint32_t bl = ctx->header.block_len;
    if (off == 0) {
        ctx->rec_off = 0;
        ctx->rec_foff = ZVZ_HEADER_SIZE;
        return 0;
    }
    if (off == ctx->rec_off) {
        if (ctx->index_active) off_cache_note(&ctx->index, ctx->rec_off, ctx->rec_foff);
        return 0;
    }
    off_cache_entry cp = {0, 0};
    if (ctx->index_active) cp = off_cache_find(&ctx->index, off);
    if (cp.foff == 0) cp = {0, ZVZ_HEADER_SIZE};
    if (cp.off > off) {
        ZVZ_DBG("op.boff=%llu > offset=%llu error\n", (unsigned long long)cp.off, (unsigned long long)off);
        ZVZ_ERRP(ctx, ZVZ_E_BODY, nullptr);
        return -1;
    }
    uint64_t l = cp.off, f = cp.foff;
    while (l < off) {
        uint32_t zlen = 0;
        int st = rec_word(ctx, f, &zlen);
        if (st < 0) return -1;
        if (st != REC_OK) return bad_record(ctx, l, f, st, zlen);
        f += round4(zlen) + 8;
        l += bl;
        if (ctx->index_active) off_cache_note(&ctx->index, l, f);
    }
    ctx->rec_off = off;
    ctx->rec_foff = f;
    return 0;
}

// One record: its packed bytes into dst, the plain length as result.
int32_t preadz_imp(zvz_ctx *ctx, uint64_t off, void *dst, uint32_t dst_cap, uint32_t *zlen_out) {
    const zvz_header &h = ctx->header;
    if (dst_cap == 0) return 0;
    if (off == ZVZ_OFF_CUR) off = ctx->rec_off;
    if (off >= h.file_len) {
        ZVZ_DBG("offset=%llu>=f_len return 0\n", (unsigned long long)off);
        return 0;
    }
    const uint32_t bl = h.block_len;
    if (off % bl != 0) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, nullptr);
        return -1;
    }
    if (locate(ctx, off) != 0) return -1;
    const uint32_t plain = (uint32_t)(h.file_len - off < bl ? h.file_len - off : bl);
    const uint64_t foff = ctx->rec_foff;
    uint32_t zlen = 0;
    int st = rec_word(ctx, foff, &zlen);
    if (st < 0) return -1;
    if (st == REC_TRAILER) ctx->trailer_seen = 1;
    if (st != REC_OK) return bad_record(ctx, off, foff, st, zlen);
    int64_t n = os_file_pread(ctx->file, dst, zlen, (int64_t)foff + 4);
    if (n < 0) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    if (n < (int64_t)zlen) return bad_record(ctx, off, foff, REC_CUT, zlen);
    *zlen_out = zlen;
    ctx->rec_off += plain;
    ctx->rec_foff += round4(zlen) + 8;
    return (int32_t)plain;
}

// A failed record write leaves the file at the previous record boundary.
int32_t write_failed(zvz_ctx *ctx) {
    int eno = errno;
    os_file_ftruncate(ctx->file, (int64_t)ctx->phys_end);
    errno = eno;
    ZVZ_ERRNO(ctx);
    return -1;
}

bool settable(const zvz_ctx *ctx) { return ctx->is_new && ctx->header_dirty; }

// Takes the writer's lock of the container, never waiting; a file system
// without record locks goes on unlocked.  0, or -1 with errp filled.
int lock_writer(os_file_ctx *f, const char *path, pl_err *errp) {
    constexpr uint32_t k_exclusive_now = 0x10;
    errno = 0;
    if (os_file_lock(f, k_exclusive_now, 0, 0) == 1) return 0;
    if (errno != EAGAIN && errno != EACCES) {
        ZVZ_LOG(LOG2_DBG | LOG_F_ERRNO, "no lock on %s: ", path);
        return 0;
    }
    char shown[URL_BUF_SIZE];
    ERRP_SET(errp, -138, "container [%s] is in use", os_path_log(path, shown));
    return -1;
}

}  // namespace

zvz_ctx *zvz_open(const char *path, uint32_t oflag, pl_err *errp) {
    const bool writable = (oflag & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    int keep_side = 0;
    bool trunc = false;
    if (writable) {
        keep_side = (oflag & OS_FILE_APPEND) != 0;
        trunc = (oflag & OS_FILE_TRUNC) != 0;
        oflag &= ~(OS_FILE_WRONLY | OS_FILE_APPEND | OS_FILE_TRUNC);
        oflag |= OS_FILE_RDWR;
    }
    os_file_ctx *f = os_file_open(path, oflag);
    if (!f) {
        zvz_errno_set(errp, __FILE__, __LINE__, __func__);
        return nullptr;
    }
    // One writer at a time: two would append records over each other.  The
    // lock comes before anything is read or cut, so a truncating open
    // cuts only once it holds it.
    if (writable && lock_writer(f, path, errp) != 0) {
        os_file_close(f);
        return nullptr;
    }
    if (trunc && os_file_ftruncate(f, 0) != 1) {
        zvz_errno_set(errp, __FILE__, __LINE__, __func__);
        os_file_close(f);
        return nullptr;
    }
    auto *ctx = static_cast<zvz_ctx *>(os_malloc0(sizeof(zvz_ctx)));
    if (!ctx) {
        os_file_close(f);
        ERRP_SET(errp, ZVZ_E_NO_MEMORY, nullptr);
        return nullptr;
    }
    ctx->file = f;
    ctx->oflag = oflag;
    ctx->errp = errp;
    ctx->writable = writable;
    size_t plen = strlen(path);
    ctx->woff_name = static_cast<char *>(os_malloc(plen + 5));
    if (!ctx->woff_name) {
        ERRP_SET(errp, ZVZ_E_NO_MEMORY, nullptr);
        ctx_free(ctx);
        return nullptr;
    }
    snprintf(ctx->woff_name, plen + 5, "%s_off", path);
    int64_t size = os_file_size(f);
    if (size < 0) {
        zvz_errno_set(errp, __FILE__, __LINE__, __func__);
        ctx_free(ctx);
        return nullptr;
    }
    if (size > 0 && size < (int64_t)ZVZ_HEADER_SIZE) {
        ERRP_SET(errp, ZVZ_E_HEAD, nullptr);
        ctx_free(ctx);
        return nullptr;
    }
    // An empty file only becomes a container when it is written; read, it
    // is a container that lost its header.
    if (size == 0 && !writable) {
        ERRP_SET(errp, ZVZ_E_HEAD, nullptr);
        ctx_free(ctx);
        return nullptr;
    }
    if (size == 0) {
        new_header(ctx);
        return ctx;
    }
    if (open_existing(ctx, size, keep_side) != 0) {
        ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

int zvz_close(zvz_ctx *ctx) {
    if (!ctx) return 0;
    int r = 0;
    if (ctx->writable && ctx->len_dirty && !ctx->header_dirty && zvz_update_len(ctx, ZVZ_OFF_CUR) != 1) r = -1;
    // A new container that was given its block length but no record (an
    // empty copy) keeps its header: an empty file does not read as one.
    if (ctx->writable && ctx->header_dirty && ctx->header.block_len != 0) {
        uint8_t raw[ZVZ_HEADER_SIZE];
        zvz_header_encode(&ctx->header, ctx->byte_order, raw);
        errno = 0;
        if (os_file_pwrit(ctx->file, raw, ZVZ_HEADER_SIZE, 0) != ZVZ_HEADER_SIZE) {
            ZVZ_ERRNO(ctx);
            r = -1;
        }
    }
    if (ctx_free(ctx) != 0) r = -1;
    return r;
}

int64_t zvz_size(zvz_ctx *ctx) {
    ZVZ_DBG("file_len=%lld\n", (long long)ctx->header.file_len);
    return (int64_t)ctx->header.file_len;
}

int zvz_set_offset(zvz_ctx *ctx, uint64_t offset) {
    if (ctx->writable && offset > ctx->header.file_len) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, "Offset cannot be greater than file length");
        return -1;
    }
    ctx->cur_off = offset;
    return 0;
}

uint64_t zvz_get_offset(zvz_ctx *ctx) { return ctx->cur_off; }

int zvz_pack_init(zvz_ctx *ctx) {
    if (ctx->pack_ready) return 0;
    const uint32_t bl = ctx->header.block_len;
    ctx->codec.name[0] = '\0';
    ctx->codec.id = ctx->header.pack_type;
    if (zcomp_open_ex(&ctx->codec) != 0) {
        ZVZ_DBG("zcomp_open_ex pack_type=%d failed\n", (int)ctx->header.pack_type);
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, "Invalid parameter. pack_type=%u is no codec of this program",
                 ctx->header.pack_type);
        return -1;
    }
    if (bl == 0) {
        zcomp_close(&ctx->codec);
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, "block_len is not set");
        return -1;
    }
    size_t align = pl_page_size > 1 ? (size_t)pl_page_size : 4096;
    ctx->unpack_buf = static_cast<uint8_t *>(os_malloc_align(bl, align));
    ctx->packed_buf = static_cast<uint8_t *>(os_malloc_align(2 * (size_t)bl, align));
    if (!ctx->unpack_buf || !ctx->packed_buf) {
        pack_free(ctx);
        ZVZ_ERRP(ctx, ZVZ_E_NO_MEMORY, nullptr);
        return -1;
    }
    ctx->cache_valid = 0;
    ctx->cache_off = UINT64_MAX;
    ctx->pack_ready = 1;
    return 0;
}

int32_t zvz_preadz(zvz_ctx *ctx, uint64_t offset, void *dst, uint32_t dst_cap, uint32_t *zlen) {
    return preadz_imp(ctx, offset, dst, dst_cap, zlen);
}

int32_t zvz_pread_block(zvz_ctx *ctx, uint64_t offset, void *dst, uint32_t dst_cap) {
    if (zvz_pack_init(ctx) != 0) return -1;
    const bool to_cache = dst == ctx->unpack_buf;
    if (to_cache && ctx->cache_valid && ctx->cache_off == offset) return ctx->cache_len;
    if (to_cache) ctx->cache_valid = 0;
    uint32_t zlen = 0;
    int32_t plain = preadz_imp(ctx, offset, ctx->packed_buf, dst_cap, &zlen);
    if (plain <= 0) return plain;
    int u = sdcomp_unpack(&ctx->codec, ctx->packed_buf, (int)zlen, dst, (int)(dst_cap > 0x7FFFFFFFu ? 0x7FFFFFFF : dst_cap));
    // A block that does not unpack to its plain length is damaged.
    if (u < 0 || (uint32_t)u != (uint32_t)plain) {
        ZVZ_ERRP(ctx, ZVZ_E_IO, "block at %llu does not unpack (%d of %d bytes)", (unsigned long long)offset, u,
                 plain);
        return -1;
    }
    if (to_cache) {
        ctx->cache_valid = 1;
        ctx->cache_off = offset;
        ctx->cache_len = u;
    }
    return u;
}

int32_t zvz_pread(zvz_ctx *ctx, uint64_t offset, void *buf, uint32_t len) {
    const uint64_t flen = ctx->header.file_len;
    if (offset == ZVZ_OFF_CUR) offset = ctx->cur_off;
    if (offset >= flen || len == 0) return 0;
    if (zvz_pack_init(ctx) != 0) return -1;
    if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu;
    if (flen - offset < len) len = (uint32_t)(flen - offset);
    const uint32_t bl = ctx->header.block_len;
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        const uint64_t pos = offset + done;
        const uint64_t blk = pos - pos % bl;
        const uint32_t in = (uint32_t)(pos - blk);
        const uint32_t plain = (uint32_t)(flen - blk < bl ? flen - blk : bl);
        const uint32_t want = len - done;
        if (in == 0 && want >= plain) {
            int32_t n = zvz_pread_block(ctx, blk, out + done, plain);
            if (n < 0) return -1;
            if (n == 0) break;
            done += (uint32_t)n;
            continue;
        }
        int32_t n = zvz_pread_block(ctx, blk, ctx->unpack_buf, bl);
        if (n < 0) return -1;
        if ((uint32_t)n <= in) break;
        uint32_t c = (uint32_t)n - in < want ? (uint32_t)n - in : want;
        memcpy(out + done, ctx->unpack_buf + in, c);
        done += c;
    }
    ctx->cur_off = offset + done;
    return (int32_t)done;
}

int32_t zvz_pwritez(zvz_ctx *ctx, uint64_t offset, const void *packed, uint32_t plain_len, uint32_t zlen) {
    zvz_header &h = ctx->header;
    if (ctx->read_only || !ctx->writable) {
        ZVZ_ERRP(ctx, ZVZ_E_WRITE_PROTECT, nullptr);
        return ZVZ_E_WRITE_PROTECT;
    }
    if (zlen == 0) return zvz_pwrite(ctx, offset, packed, plain_len);
    if (offset != ZVZ_OFF_CUR && offset != h.file_len) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, "Only supports tail write data");
        return ZVZ_E_INVALID;
    }
    if (plain_len == 0) return 0;
    if (plain_len > h.block_len || zlen > 2ull * h.block_len || plain_len > 0x7FFFFFFFu) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, nullptr);
        return ZVZ_E_INVALID;
    }
    if (ctx->tail_fix && zvz_tail_fix(ctx) != 0) return -1;
    if (!ctx->side_open) {
        int r = write_cache_info_init(&ctx->side, ctx->woff_name, h.guid, ctx->byte_order, h.off_blksize, h.block_len,
                                      ctx->header_dirty);
        if (r != 0) {
            ZVZ_ERRP(ctx, ZVZ_E_WRITE_PROTECT, nullptr);
            return r;
        }
        ctx->side_open = 1;
    }
    if (ctx->header_dirty) {
        uint8_t raw[ZVZ_HEADER_SIZE];
        zvz_header_encode(&h, ctx->byte_order, raw);
        ctx->phys_end = 0;
        if (os_file_pwrit(ctx->file, raw, ZVZ_HEADER_SIZE, 0) != ZVZ_HEADER_SIZE) return write_failed(ctx);
        ctx->phys_end = ZVZ_HEADER_SIZE;
        ctx->header_dirty = 0;
        ctx->is_new = 0;
    }
    uint8_t head[4], tail[8] = {};
    zvz_put32(head, zlen, ctx->byte_order);
    const uint32_t pad = (uint32_t)(round4(zlen) - zlen);
    zvz_put32(tail + pad, zlen, ctx->byte_order);
    struct iovec iov[3] = {{head, 4}, {const_cast<void *>(packed), zlen}, {tail, pad + 4}};
    const int64_t rec_len = (int64_t)round4(zlen) + 8;
    errno = 0;
    if (zvz_pwritev_all(ctx->file, iov, 3, (int64_t)ctx->phys_end) != rec_len) return write_failed(ctx);
    const uint64_t old_len = h.file_len;
    h.file_len += plain_len;
    ctx->len_dirty = 1;
    if (plain_len < h.block_len) {
        ctx->read_only = 1;
        if (zvz_update_len(ctx, ZVZ_OFF_CUR) != 1) {
            h.file_len = old_len;
            ctx->read_only = 0;
            return write_failed(ctx);
        }
    }
    write_cache_info_set(&ctx->side, old_len, ctx->phys_end);
    ctx->phys_end += (uint64_t)rec_len;
    ctx->cur_off = h.file_len;
    return (int32_t)plain_len;
}

int32_t zvz_pwrite(zvz_ctx *ctx, uint64_t offset, const void *data, uint32_t len) {
    if (len == 0) return 0;
    if (len > ctx->header.block_len) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, nullptr);
        return ZVZ_E_INVALID;
    }
    if (zvz_pack_init(ctx) != 0) return -1;
    int z = sdcomp_pack(&ctx->codec, data, (int)len, ctx->packed_buf, (int)(2 * (uint64_t)len));
    if (z <= 0) {
        ZVZ_ERRP(ctx, ZVZ_E_FAIL, "packing a block failed");
        return -1;
    }
    int32_t r = zvz_pwritez(ctx, offset, ctx->packed_buf, len, (uint32_t)z);
    return r < 0 ? -1 : r;
}

int zvz_truncate(zvz_ctx *ctx, uint64_t size) {
    if (size != 0) {
        ZVZ_ERRP(ctx, ZVZ_E_NOT_IMPLEMENTED, nullptr);
        return 0;
    }
    if (os_file_ftruncate(ctx->file, 0) != 1) {
        ZVZ_ERRNO(ctx);
        return 0;
    }
    // Back to a new container: the header is written again before the next
    // record, which starts at 64 with a fresh side file.
    zvz_header &h = ctx->header;
    h.file_len = 0;
    h.off_cache = 0;
    ctx->is_new = 1;
    ctx->header_dirty = 1;
    ctx->read_only = 0;
    ctx->len_dirty = 0;
    ctx->trailer_seen = 0;
    ctx->phys_end = 0;
    ctx->rec_off = 0;
    ctx->rec_foff = ZVZ_HEADER_SIZE;
    ctx->cur_off = 0;
    ctx->cache_valid = 0;
    off_cache_free(&ctx->index);
    write_cache_info_close(&ctx->side);
    ctx->side_open = 0;
    ctx->tail_fix = 0;
    os_free(ctx->tail_entries);
    ctx->tail_entries = nullptr;
    ctx->tail_len = 0;
    return 1;
}

int zvz_sync(zvz_ctx *ctx) {
    if (ctx->read_only) return 0;
    if (os_file_fsync(ctx->file) != 1) {
        ZVZ_ERRNO(ctx);
        return 0;
    }
    return 1;
}

int zvz_update_len(zvz_ctx *ctx, uint64_t len) {
    if (len != ZVZ_OFF_CUR) ctx->header.file_len = len;
    uint8_t field[8];
    zvz_put64(field, ctx->header.file_len, ctx->byte_order);
    errno = 0;
    if (os_file_pwrit(ctx->file, field, 8, 24) != 8) {
        ZVZ_DBG("os_file_pwrit 8 error\n");
        ZVZ_ERRNO(ctx);
        return 0;
    }
    ctx->len_dirty = 0;
    return 1;
}

int zvz_is_new(const zvz_ctx *ctx) { return settable(ctx) ? 1 : 0; }
uint32_t zvz_get_pack_type(const zvz_ctx *ctx) { return ctx->header.pack_type; }
uint32_t zvz_get_block_len(const zvz_ctx *ctx) { return ctx->header.block_len; }
uint32_t zvz_get_sector_size(const zvz_ctx *ctx) { return ctx->header.sector_size; }
uint32_t zvz_raw_type(const zvz_ctx *ctx) { return ctx->read_only ? 5 : 2; }
int zvz_is_sealed(const zvz_ctx *ctx) { return ctx->read_only; }
int zvz_is_unfinished(const zvz_ctx *ctx) { return ctx->unfinished; }

int zvz_set_pack_type(zvz_ctx *ctx, uint32_t pack_type) {
    if (!settable(ctx)) return -1;
    if (pack_type != ctx->header.pack_type) pack_free(ctx);
    ctx->header.pack_type = pack_type;
    return 0;
}

int zvz_set_block_len(zvz_ctx *ctx, uint32_t len) {
    if (!settable(ctx)) return -1;
    if (len >= ZVZ_BLOCK_LEN_SET_MAX) {
        ZVZ_ERR("len=%u error: max=%u\n", len, ZVZ_BLOCK_LEN_SET_MAX);
        return -1;
    }
    // the buffers are sized by the block length
    if (len != ctx->header.block_len) pack_free(ctx);
    ctx->header.block_len = len;
    return 0;
}

int zvz_set_sector_size(zvz_ctx *ctx, uint32_t sector_size) {
    if (!settable(ctx)) return -1;
    ctx->header.sector_size = sector_size;
    return 0;
}

int zvz_set_pack_info(zvz_ctx *ctx, uint32_t pack_type, uint32_t sector_size, uint32_t block_len) {
    bool known = false;
    for (const zcomp_method *const *m = zcomp_methods; *m; ++m) known = known || (*m)->id == pack_type;
    if (!settable(ctx) || block_len < 1 || block_len >= ZVZ_BLOCK_LEN_SET_MAX || !known) {
        ZVZ_ERRP(ctx, ZVZ_E_INVALID, nullptr);
        return -1;
    }
    zvz_set_pack_type(ctx, pack_type);
    zvz_set_block_len(ctx, block_len);
    zvz_set_sector_size(ctx, sector_size);
    return 0;
}
