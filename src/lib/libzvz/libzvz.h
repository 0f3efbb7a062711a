// The zvz container: a 64-byte header, then one length-framed record per
// block of block_len plain bytes, each packed with the header's codec, then
// (once finished) a trailer holding the offset index.  Records are only
// appended; reads work at any offset.
//
// Offsets are logical (plain) offsets; UINT64_MAX (-1) stands for the
// current sequential offset.  Failures fill the error record given to
// zvz_open.
#pragma once

#include <cstdint>

struct pl_err;
struct zvz_ctx;

#define ZVZ_HEADER_SIZE 64u
#define ZVZ_OFF_BLKSIZE_DEFAULT 0x8000000u
#define ZVZ_BLOCK_LEN_OPEN_MAX 0x40000000u  // largest block_len of a file being opened
#define ZVZ_BLOCK_LEN_SET_MAX 0x8000000u    // block lengths set are below this
#define ZVZ_OFF_CUR UINT64_MAX

// oflag: the file open flags (1 read-only, 2 write-only, 4 read-write,
// 8 create, 0x10 append = keep the side file, 0x20 truncate ...).  An
// empty file opened for writing is a new container; read-only, it fails
// (-147).  A record the file does not hold whole where file_len says one
// is fails a read with -148 naming the record.
zvz_ctx *zvz_open(const char *path, uint32_t oflag, pl_err *errp);
// 0, or -1 when file_len or the header of an empty container could not be
// written, or the file not closed.
int zvz_close(zvz_ctx *ctx);

int64_t zvz_size(zvz_ctx *ctx);
int zvz_set_offset(zvz_ctx *ctx, uint64_t offset);
uint64_t zvz_get_offset(zvz_ctx *ctx);

// Plain bytes read (0 at or past the end), -1 on error.
int32_t zvz_pread(zvz_ctx *ctx, uint64_t offset, void *buf, uint32_t len);
// The block at offset (a multiple of block_len) unpacked into dst.
int32_t zvz_pread_block(zvz_ctx *ctx, uint64_t offset, void *dst, uint32_t dst_cap);
// The packed record of the block at offset into dst (2 x block_len bytes),
// its length into *zlen; the result is the block's plain length.
int32_t zvz_preadz(zvz_ctx *ctx, uint64_t offset, void *dst, uint32_t dst_cap, uint32_t *zlen);
// Packs one block (at most block_len bytes) and appends it at file_len.
int32_t zvz_pwrite(zvz_ctx *ctx, uint64_t offset, const void *data, uint32_t len);
// Appends one packed block; zlen 0: packed holds plain data to pack.
int32_t zvz_pwritez(zvz_ctx *ctx, uint64_t offset, const void *packed, uint32_t plain_len, uint32_t zlen);

// 1 or 0.  Only size 0 is supported: the container becomes new again.
int zvz_truncate(zvz_ctx *ctx, uint64_t size);
int zvz_sync(zvz_ctx *ctx);
int zvz_update_len(zvz_ctx *ctx, uint64_t len);

// Header values; the setters refuse (-1) once a record is written.
int zvz_is_new(const zvz_ctx *ctx);
uint32_t zvz_get_pack_type(const zvz_ctx *ctx);
int zvz_set_pack_type(zvz_ctx *ctx, uint32_t pack_type);
uint32_t zvz_get_block_len(const zvz_ctx *ctx);
int zvz_set_block_len(zvz_ctx *ctx, uint32_t len);
uint32_t zvz_get_sector_size(const zvz_ctx *ctx);
int zvz_set_sector_size(zvz_ctx *ctx, uint32_t sector_size);
// Codec, block length (1..0x7FFFFFF) and sector size together: checked
// first, nothing changes when it refuses.  0 or -1.
int zvz_set_pack_info(zvz_ctx *ctx, uint32_t pack_type, uint32_t sector_size, uint32_t block_len);
// 5 (fixed) when sealed by a short last block, else 2.
uint32_t zvz_raw_type(const zvz_ctx *ctx);
int zvz_is_sealed(const zvz_ctx *ctx);
// 1 when a read-only open found whole records past the header's file_len
// (its writer did not finish): zvz_size counts them.
int zvz_is_unfinished(const zvz_ctx *ctx);
int zvz_pack_init(zvz_ctx *ctx);

// Offset index, trailer and side file.
// 0; -2 when the trailer that off_cache names does not fit the container
// (damage; errp not filled); -1 with errp filled.
int zvz_off_cache_enable(zvz_ctx *ctx);
// Finishes a written container: the side file's checkpoints become the
// trailer and the side file is deleted.
int zvz_woff_cache_write_to_file(zvz_ctx *ctx);
int zvz_has_off_cache(const zvz_ctx *ctx);
int zvz_off_cache_verify(zvz_ctx *ctx);
int zvz_off_cache_fix_del(zvz_ctx *ctx);
int zvz_off_cache_from_index(zvz_ctx *ctx);
// Reads the block of every filled checkpoint; the last block's result.
int zvz_off_cache_test(zvz_ctx *ctx);
