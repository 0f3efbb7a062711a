// The write cache "cache_wfile": writes over a source that is never
// written, kept in whole 1 MiB block copies in a cache file (or in memory
// for the cache name "memory").
//
// Cache file ("ZVI0" little-endian, "ZVI1" big-endian; "ZVI0" is made):
//   0 magic, 4 u16 major 1, 6 u16 minor 0, 8 u32 sector_size,
//   12 u32 block_size (0x100000), 16 u64 raw_size,
//   24 u64 table[ceil(raw_size / block_size)]: file offset of block j's
//   copy, 0 when not written; then the copies, in first-write order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_abort.h"
#include "roreri/comm/verr.h"

struct fcache_ctx;

#define ZVI_HEAD_SIZE 24
#define ZVI_BLOCK_SIZE 0x100000u

// What an open of a write cache receives.
struct zvi_open_param {
    const char *raw_path;    // the source path (descriptor form: raw_file)
    const char *given_path;  // the path as the caller gave it
    const char *cache_name;  // cache file name, "memory", or empty for the default
    const char *desc_path;   // the descriptor; NULL for the "wcache" form
    const char *desc_query;  // query text of the descriptor path (after '?')
    uint32_t oflag;
    uint64_t max_cache;      // "wcache_max_size": bytes read caching may add (0 no limit)
    int32_t cache_read;      // "wcache_read"
    net_abort *abort;
    pl_err *errp;
};

fcache_ctx *libfcache_open(const zvi_open_param *param);
int libfcache_close(fcache_ctx *ctx);
uint64_t libfcache_get_size(fcache_ctx *ctx);
uint32_t libfcache_get_sector_size(fcache_ctx *ctx);
// Bytes done, or -1 (-2 in errp for an unaligned or out-of-range request).
int64_t libfcache_pread(fcache_ctx *ctx, void *buf, uint32_t len, uint64_t off);
int64_t libfcache_pwrite(fcache_ctx *ctx, const void *buf, uint32_t len, uint64_t off);
int libfcache_sync(fcache_ctx *ctx);
// Bytes that read caching added in this open.
uint64_t libfcache_read_cached(const fcache_ctx *ctx);

// The source path of an open (URL_BUF_SIZE bytes) and its cache file's path
// ("" for the cache name "memory"), without opening either; 0 or -1.
int libfcache_paths(const zvi_open_param *param, char *source, char *cache, size_t cache_size);
// "%x.cache" of the CRC-32 of path into buf; 0, or -1 when it does not fit.
int libfcache_default_name(const char *path, char *buf, size_t size);
// Writes a descriptor naming raw_path and cache_path (the cache's bare name
// when it lies in the descriptor's directory); 0 or -1.
int libfcache_write_desc(const char *desc_path, const char *raw_path, const char *cache_path);
