// zvi images: a write cache over a source, named by a ".zvi" descriptor or
// by a source path with the query key "wcache".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_abort.h"
#include "roreri/comm/verr.h"

struct zvi_open_param;

// One image type.
struct zvi_type {
    const char *name;
    void *(*open)(const zvi_open_param *param);
    int (*close)(void *inst);
    uint64_t (*get_size)(void *inst);
    uint32_t (*get_sector_size)(void *inst);
    int64_t (*pread)(void *inst, void *buf, uint32_t len, uint64_t off);
    int64_t (*pwrite)(void *inst, const void *buf, uint32_t len, uint64_t off);
    int (*sync)(void *inst);
};

// The "cache_wfile" type.
const zvi_type *libfcache_type();

// Write caches nested deeper than this on one thread are refused: a
// source that is itself a write cache opens the next level on the same,
// small thread stack.
#define ZVI_MAX_DEPTH 3

void zvi_init();
// The query keys of a write-cache path: the cache file, and read caching.
inline constexpr const char *k_zvi_query_keys[] = {"wcache", "wcache_max_size", "wcache_read", nullptr};
// A handle, or NULL with errp filled; given is the caller's path.
void *zvi_open(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp, const char *given);
// The files a write-cache path stands for, as its open would find them:
// the source path (URL_BUF_SIZE bytes) and the cache file's path ("" for a
// cache in memory).  0, or -1 when the path names no readable descriptor.
int zvi_paths(const char *path, char *source, char *cache, size_t cache_size);
int zvi_close(void *h);
int64_t zvi_size(void *h);
int32_t zvi_sector_size(void *h);
int64_t zvi_pread(void *h, void *buf, uint32_t len, uint64_t off);
int64_t zvi_pwrite(void *h, const void *buf, uint32_t len, uint64_t off);
int zvi_sync(void *h);
