// Inside the zvz container library: the open-container record, the header
// image and the helpers its source files share.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "libpack/pack_ex.h"
#include "libzvz/libzvz.h"
#include "libzvz/off_cache.h"
#include "libzvz/zvz_log.h"
#include "roreri/comm/verr.h"

struct os_file_ctx;

// The header fields in host order.
struct zvz_header {
    char magic[4];
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    uint32_t reserved1;
    uint64_t file_len;
    uint32_t off_blksize;
    uint32_t reserved2;
    uint64_t off_cache;
    uint8_t guid[16];
};

// Side-file writer.
struct write_cache_info {
    os_file_ctx *file;  // NULL when closed
    uint32_t last_idx;  // checkpoints stored
    int32_t byte_order;
    uint64_t step;
};

struct zvz_ctx {
    os_file_ctx *file;
    uint32_t oflag;
    int32_t byte_order;  // 0 "ZVZ0" (little-endian), 1 "ZVZ1" (big-endian)
    pl_err *errp;
    char *woff_name;        // the container path and "_off"
    uint8_t read_only;      // sealed by a short last block
    uint8_t is_new;         // no record written: codec, block length and sector size may be set
    uint8_t header_dirty;   // the header is not on disk yet
    uint8_t index_active;
    uint8_t trailer_seen;
    uint8_t side_open;
    uint8_t len_dirty;
    uint64_t phys_end;  // file offset of the next record
    uint64_t rec_foff;  // read cursor: file offset of the next record
    uint64_t rec_off;   // and its logical offset
    uint64_t cur_off;
    zvz_header header;
    uint8_t pack_ready;
    zcomp codec;
    uint8_t *unpack_buf;  // block_len bytes
    uint8_t *packed_buf;  // 2 x block_len bytes
    uint8_t cache_valid;
    uint64_t cache_off;
    int32_t cache_len;
    off_cache_ctx index;
    write_cache_info side;
    // Opened for writing (read-write, never append).
    uint8_t writable;
    // The records already in the file are settled before the next record is
    // appended: the checkpoints of the records that file_len covers go into
    // a fresh side file, a trailer is removed and the file is cut where
    // those records end.
    uint8_t tail_fix;
    uint64_t tail_end;
    uint8_t *tail_entries;  // container byte order
    uint32_t tail_len;
    // Opened read-only with whole records past the header's file_len (a
    // writer did not finish): file_len counts them in memory.
    uint8_t unfinished;
};

// Field codecs in the container's byte order (0 little, 1 big).
uint32_t zvz_get32(const uint8_t *p, int bo);
uint64_t zvz_get64(const uint8_t *p, int bo);
void zvz_put32(uint8_t *p, uint32_t v, int bo);
void zvz_put64(uint8_t *p, uint64_t v, int bo);
void zvz_header_encode(const zvz_header *h, int bo, uint8_t out[ZVZ_HEADER_SIZE]);
void zvz_header_decode(const uint8_t in[ZVZ_HEADER_SIZE], int bo, zvz_header *h);

// errp from the current errno (a failure never carries code 0).
void zvz_errno_set(pl_err *errp, const char *file, int line, const char *func);
#define ZVZ_ERRNO(ctx) zvz_errno_set((ctx)->errp, __FILE__, __LINE__, __func__)
#define ZVZ_ERRP(ctx, code, ...) ERRP_SET((ctx)->errp, (code), __VA_ARGS__)

// os_file_pwritv of at most 4 pieces that goes on after a short write, so
// that a write that cannot be completed fails with the system's reason (a
// full disk says so): the bytes written, or -1 with errno set.
int64_t zvz_pwritev_all(os_file_ctx *f, const struct iovec *iov, int count, int64_t offset);

// Settles the records of an earlier run (see tail_fix); 0 or -1.
int zvz_tail_fix(zvz_ctx *ctx);

// Side file.
int write_cache_info_init(write_cache_info *w, const char *woff_name, const uint8_t guid[16], int byte_order,
                          uint32_t off_blksize, uint32_t block_len, int fresh);
int write_cache_info_set(write_cache_info *w, uint64_t off, uint64_t foff);
// Checkpoints of a side file (freed by the caller with os_free); *missing
// (when given) tells a side file that is not there from an invalid one.
int write_cache_info_get(const char *woff_name, const uint8_t guid[16], uint8_t **entries, uint32_t *len,
                         int *missing = nullptr);
int write_cache_info_close(write_cache_info *w);
// Stores checkpoints (container byte order) after the GUID of an open side file.
int write_cache_info_put(write_cache_info *w, const uint8_t *entries, uint32_t len);

// Trailer.
// The checked entries of the trailer at off_cache (os_free them); 0, -1 or -2.
int zvz_off_cache_read(zvz_ctx *ctx, uint8_t **entries, uint32_t *len);
int zvz_off_cache_file(zvz_ctx *ctx, int mode);
int zvz_off_cache_write(zvz_ctx *ctx, const uint8_t *entries, uint32_t len);
