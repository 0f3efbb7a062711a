// Field codecs of the container's layouts, the errno helper, and settling
// the records an earlier run left behind before new ones are appended.
#include <cerrno>
#include <cstring>
#include <vector>

#include "libzvz/zvz_inter.h"
#include "roreri/comm/posix/verr_posix.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. Bytes 12 34 56 78 (hex) give 0x12345678 with bo 1 and 0x78563412 with bo 0. The casts
// keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t zvz_get32(const uint8_t *p, int bo) {
    if (bo) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint64_t zvz_get64(const uint8_t *p, int bo) {
    uint64_t a = zvz_get32(p, bo), b = zvz_get32(p + 4, bo);
    // The first word in memory is the high half in big-endian order and the low half otherwise.
    return bo ? (a << 32 | b) : (b << 32 | a);
}

void zvz_put32(uint8_t *p, uint32_t v, int bo) {
    for (int i = 0; i < 4; ++i) p[bo ? 3 - i : i] = (uint8_t)(v >> (8 * i));
}

void zvz_put64(uint8_t *p, uint64_t v, int bo) {
    for (int i = 0; i < 8; ++i) p[bo ? 7 - i : i] = (uint8_t)(v >> (8 * i));
}

namespace {

void put16(uint8_t *p, uint16_t v, int bo) {
    p[bo ? 1 : 0] = (uint8_t)v;
    p[bo ? 0 : 1] = (uint8_t)(v >> 8);
}
uint16_t get16(const uint8_t *p, int bo) { return bo ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]); }

}  // namespace

// Fields are placed one by one, so neither struct padding nor the host's byte order reaches the
// file. The offsets are the file format: zvz_header_decode must match them, and the trailer code
// writes position 40 directly. Magic and guid are plain bytes and ignore bo.
void zvz_header_encode(const zvz_header *h, int bo, uint8_t out[ZVZ_HEADER_SIZE]) {
    memset(out, 0, ZVZ_HEADER_SIZE);
    memcpy(out, h->magic, 4);
    put16(out + 4, h->major_ver, bo);
    put16(out + 6, h->minor_ver, bo);
    zvz_put32(out + 8, h->pack_type, bo);
    zvz_put32(out + 12, h->block_len, bo);
    zvz_put32(out + 16, h->sector_size, bo);
    zvz_put32(out + 20, h->reserved1, bo);
    zvz_put64(out + 24, h->file_len, bo);
    zvz_put32(out + 32, h->off_blksize, bo);
    zvz_put32(out + 36, h->reserved2, bo);
    zvz_put64(out + 40, h->off_cache, bo);
    memcpy(out + 48, h->guid, 16);
}

// Takes the values as they are and checks none of them; range checks are up to the caller.
void zvz_header_decode(const uint8_t in[ZVZ_HEADER_SIZE], int bo, zvz_header *h) {
    memcpy(h->magic, in, 4);
    h->major_ver = get16(in + 4, bo);
    h->minor_ver = get16(in + 6, bo);
    h->pack_type = zvz_get32(in + 8, bo);
    h->block_len = zvz_get32(in + 12, bo);
    h->sector_size = zvz_get32(in + 16, bo);
    h->reserved1 = zvz_get32(in + 20, bo);
    h->file_len = zvz_get64(in + 24, bo);
    h->off_blksize = zvz_get32(in + 32, bo);
    h->reserved2 = zvz_get32(in + 36, bo);
    h->off_cache = zvz_get64(in + 40, bo);
    memcpy(h->guid, in + 48, 16);
}

void zvz_errno_set(pl_err *errp, const char *file, int line, const char *func) {
    // Saved at once because the calls below may change errno, and put back at the end for the
    // caller. A value of 0 is reported as a short transfer.
    int eno = errno;
    verr code = eno ? os_verr_get(eno) : ZVZ_E_IO;
    // Code 0 is replaced so that the error record never holds a failure with code 0.
    if (code == 0) code = ZVZ_E_FAIL;
    errp_set(errp, file, line, func, code, "%s", eno ? os_errno2str(eno) : "short read or write");
    errno = eno;
}

// Continues a partial write until all is written, an error gives -1, or a write makes no progress.
// The result can thus be less than the total, and callers must compare it.
int64_t zvz_pwritev_all(os_file_ctx *f, const struct iovec *iov, int count, int64_t offset) {
    constexpr int k_max = 4;
    int64_t want = 0;
    for (int i = 0; i < count; ++i) want += (int64_t)iov[i].iov_len;
    int64_t n = os_file_pwritv(f, iov, count, offset);
    if (n < 0 || n == want || count > k_max) return n;
    int64_t done = n;
    while (n > 0 && done < want) {
        struct iovec rest[k_max];
        int k = 0;
        int64_t skip = done;
        for (int i = 0; i < count; ++i) {
            const int64_t len = (int64_t)iov[i].iov_len;
            // Skips what is already written: with parts of 4, 16 and 4 bytes and 10 done, part one
            // is dropped, part two resumes at its byte 6, and part three follows whole.
            if (skip >= len) {
                skip -= len;
                continue;
            }
            rest[k++] = {static_cast<char *>(iov[i].iov_base) + skip, (size_t)(len - skip)};
            skip = 0;
        }
        n = os_file_pwritv(f, rest, k, offset + done);
        if (n < 0) return -1;
        done += n;
    }
    return done;
}

// Makes the container ready for appending by moving the checkpoints back into a side file and
// cutting the file at tail_end. The side file is written first, so the checkpoints are on file
// before the trailer goes. tail_fix and tail_entries are released only at the end, so a failed
// call can be repeated.
int zvz_tail_fix(zvz_ctx *ctx) {
    if (!ctx->tail_fix) return 0;
    write_cache_info *w = &ctx->side;
    if (write_cache_info_init(w, ctx->woff_name, ctx->header.guid, ctx->byte_order, ctx->header.off_blksize,
                              ctx->header.block_len, 1) != 0 ||
        write_cache_info_put(w, ctx->tail_entries, ctx->tail_len) != 0) {
        write_cache_info_close(w);
        ZVZ_ERRP(ctx, ZVZ_E_WRITE_PROTECT, "side file %s cannot be written", ctx->woff_name);
        return -1;
    }
    ctx->side_open = 1;
    if (ctx->header.off_cache != 0) {
        // Makes zvz_off_cache_fix_del cut at the header's off_cache rather than at rec_foff.
        ctx->trailer_seen = 0;
        if (zvz_off_cache_fix_del(ctx) != 0) return -1;
    }
    int64_t size = os_file_size(ctx->file);
    if (size < 0 || ((uint64_t)size != ctx->tail_end && os_file_ftruncate(ctx->file, (int64_t)ctx->tail_end) != 1)) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    ctx->phys_end = ctx->tail_end;
    ctx->tail_fix = 0;
    os_free(ctx->tail_entries);
    ctx->tail_entries = nullptr;
    ctx->tail_len = 0;
    return 0;
}
